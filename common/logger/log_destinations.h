// Log destinations: the objects that receive the finished text of one log
// message from QvLogStream and write it out, each line prefixed with
// "[" + local "%Y-%m-%d %X" + "] ".
//
//   StdoutLogger  writes to standard output (no flush of its own).
//   FileLogger    appends to a log file, opening and closing it for every
//                 line, and renames the file away first once it is larger
//                 than 1,000,000 bytes.
//
// Thread-safety: every destination has its own mutex, held for one whole
// write_log call, so lines from different threads reach it whole. The mutex
// is not re-entrant. Two FileLoggers for one path do not exclude each other;
// each line is appended by its own open, write and close.
//
// Signals: set_blocked_signals names signals that every write_log blocks in
// the calling thread (pthread_sigmask) before it takes the destination's lock
// and until it has released it; the thread's previous mask is restored
// afterwards and a signal that arrived meanwhile is delivered then. A signal
// handler that holds the main thread therefore never holds it inside a
// destination's lock, and another thread that logs meanwhile does not wait
// for that lock forever. Default: no signal is blocked.
#pragma once

#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace QvDestination {

// Abstract destination.
class QvLogger {
 public:
  QvLogger() = default;
  QvLogger(const QvLogger&) = delete;
  QvLogger& operator=(const QvLogger&) = delete;
  virtual ~QvLogger() = default;

  // Writes the date-time prefix (when add_timestamp_) and `message` unchanged
  // (the caller supplies the line end) through write_log_impl, under the
  // destination's lock. Returns write_log_impl's result, 0 for success. An
  // exception of write_log_impl leaves the call with the lock released and the
  // signal mask restored.
  int write_log(const std::string& message);

  // Writes one finished line; 0 for success.
  virtual int write_log_impl(const std::string& line) = 0;

 protected:
  std::mutex mutex_;
  bool add_timestamp_ = true;
};

class StdoutLogger : public QvLogger {
 public:
  // Writes the line to std::cout without flushing; always 0.
  int write_log_impl(const std::string& line) override;
};

class FileLogger : public QvLogger {
 public:
  // Stores the path; the file is not touched.
  explicit FileLogger(const std::string& file_path);

  // Appends the line to the file (binary, created when missing). When the
  // existing file is larger than 1,000,000 bytes it is rotated first.
  // Returns 0 on success, 1 when the file cannot be opened, or the error
  // value of a failed rotation (the line is then lost). Throws a
  // boost::filesystem error when existence cannot be tested.
  int write_log_impl(const std::string& line) override;

  // True when the file is larger than 1,000,000 bytes or its size cannot be
  // read. A file of exactly 1,000,000 bytes is not rotated.
  bool is_file_max_size_reached();

  // Renames the file to rotated_log_name(path, now). 0 on success, else the
  // system's error number of the failed rename. An earlier rotation of the
  // same second is replaced.
  int log_rotate();

  // Runs after a write that created the file; changes nothing (the file keeps
  // the permissions of the process's creation mask). Always 0.
  int change_file_access_mod();

 private:
  std::string file_path_;
};

// Factories of owning destination pointers, as the lists of QvLogStream hold
// them.
std::unique_ptr<QvLogger> Stdout();
std::unique_ptr<QvLogger> File(const std::string& file_path);

// The name a rotation at local time `local` gives the log file:
// file_path + ".Y-M-DHh-m-s", every number without leading zeros,
// e.g. "x.log.2024-3-5H7-8-9".
std::string rotated_log_name(const std::string& file_path, const std::tm& local);

// Sets the signals that every write_log blocks in its calling thread while it
// holds a destination's lock (see the top of this file); an empty set blocks
// none. Process-wide; may be called from any thread, takes effect for the
// writes that begin afterwards. Only signals 1 to 64 are recorded.
void set_blocked_signals(const sigset_t& signals);

}  // namespace QvDestination
