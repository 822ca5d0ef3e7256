// Running qvfd and writing its list file.

#include "module_framework/qvfd_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "common/logger/log_stream.h"
#include <boost/filesystem/operations.hpp>

#include "common/utils/command_runner.h"
#include "common/utils/install_root.h"
#include "common/utils/line_text.h"
#include "common/utils/signal_guard.h"
#include "module_framework/module_universal.h"


namespace {

const char* const kRunQvfdCommand =
    "bool QvModuleUniversal::run_qvfd_command(const string&, std::string&, pid_t&, std::string&)";
const char* const kAddToQvfdListFile =
    "bool QvModuleUniversal::add_to_qvfd_list_file(const string&, const "
    "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> >&, bool)";

const char* const kPidPrefix = "QVFD PID: ";
const char* const kProgressPrefixes[] = {"Packed: ", "Unpacked: ", "Transferred: "};
const char* const kListHeader = "QVFD file list:";
const char* const kListRecord = "Adding record to qvfd file list: ";

bool starts_with(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0;
}

// The process id of a "QVFD PID: " line: a decimal number after optional
// blanks, trailing text ignored. Throws std::invalid_argument or
// std::out_of_range when there is none. Only a positive id is taken: 0 means
// "no qvfd" and a negative one would make a forwarded signal reach a whole
// process group or every process.
pid_t parse_pid(const std::string& text) {
  const int value = std::stoi(text);
  if (value <= 0) throw std::out_of_range("QVFD PID is not a process id: " + text);
  return static_cast<pid_t>(value);
}

}  // namespace

namespace qv_qvfd_command {

std::string fixed_path_word(const std::string& path) {
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',';
    if (!plain) return qv_utils_common::quote_string(path);
  }
  return path.empty() ? qv_utils_common::quote_string(path) : path;
}

QvfdOutputReader::QvfdOutputReader(std::atomic<pid_t>& pid, std::string& out, std::string& info,
                                   std::ostream& echo)
    : pid_(pid), out_(out), info_(info), echo_(echo) {}

void QvfdOutputReader::feed(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c != '\n' && c != '\r') {
      line_ += c;
      continue;
    }
    // The line is consumed even when handling it throws.
    try {
      handle_line();
    } catch (...) {
      line_.clear();
      throw;
    }
    line_.clear();
  }
}

void QvfdOutputReader::handle_line() {
  if (starts_with(line_, kPidPrefix)) {
    pid_ = parse_pid(line_.substr(std::char_traits<char>::length(kPidPrefix)));
    echo_ << line_ << std::endl;
    return;
  }
  for (const char* prefix : kProgressPrefixes) {
    if (starts_with(line_, prefix)) {
      info_ = line_.substr(std::char_traits<char>::length(prefix));
      echo_ << line_ << std::endl;
      return;
    }
  }
  out_ += line_ + "\n";
}

std::string master_key_path() { return qv_install_root::keys_directory() + "master-key"; }

std::string secret_key_path() { return qv_install_root::keys_directory() + "secret-key.pem"; }

std::string sign_words(const std::string& signature_file) {
  return " -g " + qv_utils_common::quote_string(signature_file) + " --passin " +
         fixed_path_word(master_key_path()) + " --sign " + fixed_path_word(secret_key_path());
}

bool crypto_words(const std::string& crypto, const std::string& key_file, std::string& words) {
  words.clear();
  if (crypto == "nocrypt") return true;
  if (key_file.empty()) {
    QvLogStream(QvLogLvl::Error) << "you must define key file" << std::endl;
    return false;
  }
  if (!boost::filesystem::exists(key_file)) {
    QvLogStream(QvLogLvl::Error) << "there is no key file: " << key_file << std::endl;
    return false;
  }
  words = " -C " + qv_utils_common::quote_string(crypto) + " -k " +
          qv_utils_common::quote_string(key_file);
  return true;
}

}  // namespace qv_qvfd_command

bool QvModuleUniversal::run_qvfd_command(const std::string& command, std::string& out,
                                         std::atomic<pid_t>& pid, std::string& info) {
  QvLogStream(QvLogLvl::Info) << kRunQvfdCommand << ":qvfd command: " << command << std::endl;

  // qvfd starts with an empty signal mask and the default actions of the
  // handled signals, so that it can be stopped, continued and ended. It
  // inherits the hold of the restore directory that it writes into: a qvfd
  // that outlives a killed module (until its next write to the closed pipe,
  // or its end) keeps the directory from the next run.
  pid_t shell = 0;
  FILE* output = qv_utils_common::spawn_shell_command(command, shell,
                                                      restore_directory_hold.descriptor());
  if (output == nullptr) {
    QvLogStream(QvLogLvl::Error) << kRunQvfdCommand << ": couldn't start OS command: " << command
                                 << std::endl;
    return false;
  }
  // true when the shell exited with status 0.
  const auto finish = [&] {
    const int status = qv_utils_common::finish_shell_command(output, shell);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  try {
    qv_qvfd_command::QvfdOutputReader reader(pid, out, info, std::cout);
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fileno(output), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      reader.feed(buffer, static_cast<std::size_t>(n));
    }
    // A last piece without a line end is dropped.
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kRunQvfdCommand << ": " << e.what() << std::endl;
    finish();
    pid = 0;
    return false;
  }

  const bool ok = finish();
  pid = 0;
  return ok;
}

bool QvModuleUniversal::add_to_qvfd_list_file(const std::string& path,
                                              const std::map<std::string, std::string>& files,
                                              bool append) {
  // One line per file, unescaped: a line end in a path or a name would add a
  // line of its own to the list. Such a map is refused whole, before the file
  // is opened, so that no list is begun or emptied.
  for (const auto& [local, name] : files) {
    if (qv_utils_common::has_line_end(local) || qv_utils_common::has_line_end(name)) {
      QvLogStream(QvLogLvl::Error) << kAddToQvfdListFile << ": "
                                   << "a path or name holds a line end, which the qvfd list file "
                                      "never takes: "
                                   << qv_utils_common::one_line(local) << " : "
                                   << qv_utils_common::one_line(name) << std::endl;
      return false;
    }
  }
  qv_utils_common::SignalGuard guard;  // a file stream's open and close (signal_guard.h)
  std::ofstream list(path, append ? std::ios::app : std::ios::trunc);
  if (!list.is_open()) {
    QvLogStream(QvLogLvl::Error) << kAddToQvfdListFile << ": " << "can't create qvfd list file"
                                 << std::endl;
    return false;
  }
  if (!append) {
    QvLogStream(QvLogLvl::Info) << kListRecord << kListHeader << std::endl;
    list << kListHeader << "\n";
  }
  for (const auto& [local, name] : files) {
    QvLogStream(QvLogLvl::Info) << kListRecord << local << " : " << name << std::endl;
    list << "   " << local << " : " << name << "\n";
  }
  list.close();
  return true;
}
