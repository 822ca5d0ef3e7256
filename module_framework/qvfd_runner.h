// Helpers shared by the qvfd command lines of the framework (backup, restore,
// file listing), and the reader of qvfd's output that run_qvfd_command uses.
//
// Thread-safety: fixed_path_word has no shared data; any thread may call it.
// A QvfdOutputReader belongs to the thread that feeds it; only the pid it
// writes is an atomic that other threads may read.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <ostream>
#include <string>

namespace qv_qvfd_command {

// A fixed path of the installation (the qvfd program, a key file) as a word
// of a shell command: written bare when it holds only characters the shell
// takes literally, as with the default installation root; otherwise quoted
// with quote_string, so that an installation root holding blanks or shell
// characters still names exactly that path.
std::string fixed_path_word(const std::string& path);

// The installation's key files handed to qvfd for signing.
std::string master_key_path();
std::string secret_key_path();

// " -g '<signature file>' --passin <master key> --sign <secret key>": the
// words that make qvfd sign the archive.
std::string sign_words(const std::string& signature_file);

// " -C '<crypto>' -k '<key file>'" when `crypto` is not "nocrypt", else
// empty. false, after an Error line, when encryption is asked for and the key
// file is not given or does not exist.
bool crypto_words(const std::string& crypto, const std::string& key_file, std::string& words);

// Splits qvfd's output into lines and handles each finished one. A line ends
// at a line feed or a carriage return (so CR LF gives the line and then an
// empty line); a last piece that no line end closes is never handled.
//   "QVFD PID: " + number   `pid` = the number (leading blanks allowed,
//                           trailing text ignored), then the line is echoed;
//   "Packed: ", "Unpacked: ", "Transferred: " + text
//                           `info` = the text, then the line is echoed;
//   any other line          appended to `out` with a line feed.
// Echoed means written to `echo` with a line end and flushed at once.
class QvfdOutputReader {
 public:
  QvfdOutputReader(std::atomic<pid_t>& pid, std::string& out, std::string& info,
                   std::ostream& echo);

  // Handles the lines that `size` more bytes of output finish; the rest waits
  // for the next call. Throws std::invalid_argument or std::out_of_range when
  // a "QVFD PID: " line holds no positive process id that fits; that line is
  // then consumed and neither echoed nor collected, and the lines before it
  // stay handled.
  void feed(const char* data, std::size_t size);

 private:
  void handle_line();

  std::atomic<pid_t>& pid_;
  std::string& out_;
  std::string& info_;
  std::ostream& echo_;
  std::string line_;
};

}  // namespace qv_qvfd_command
