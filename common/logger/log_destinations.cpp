/*
 * Turns a finished message into a stamped line and writes it to standard output or to a log file
 * that is rotated by size. write_log blocks the configured signals, takes the destination's mutex,
 * builds the line and passes it to the subclass's write_log_impl. For a file, that step checks
 * existence and size, renames a full file away and then appends. The set of signals is one
 * process-wide atomic, filled by set_blocked_signals and read afresh at each write.
 */
#include "common/logger/log_destinations.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace QvDestination {

namespace {

constexpr std::uintmax_t kMaxLogFileSize = 1000000;
constexpr int kMaxRecordedSignal = 64;

// Signals 1..64 as bits 0..63. Lock-free, so a thread never waits here for a
// thread that a signal handler holds.
std::atomic<std::uint64_t> g_blocked_signals{0};

// localtime_r fills the caller's own struct, so threads logging through different destinations,
// each under its own mutex, do not share a result buffer.
std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Blocks the configured signals in the calling thread for its lifetime and
// restores the previous mask afterwards.
class SignalBlock {
 public:
  SignalBlock() {
    const std::uint64_t bits = g_blocked_signals.load(std::memory_order_acquire);
    if (bits == 0) return;
    sigset_t block;
    sigemptyset(&block);
    for (int sig = 1; sig <= kMaxRecordedSignal; ++sig) {
      // Signal n sits in bit n - 1, so signal 15 is tested with bit 14 and signal 64 with bit 63.
      if (bits & (std::uint64_t{1} << (sig - 1))) sigaddset(&block, sig);
    }
    // previous_ is filled only when the call succeeds; active_ records that, so the destructor
    // never restores an unset mask.
    active_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
  }
  ~SignalBlock() {
    if (active_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  bool active_ = false;
  sigset_t previous_;
};

}  // namespace

int QvLogger::write_log(const std::string& message) {
  SignalBlock blocked;  // declared first: outlives the lock
  std::lock_guard<std::mutex> lock(mutex_);
  std::string line;
  if (add_timestamp_) {
    const std::tm local = local_now();
    char stamp[64];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %X", &local);
    // The 3 counts the characters around the stamp: '[', ']' and the space.
    line.reserve(n + 3 + message.size());
    line += '[';
    line.append(stamp, n);
    line += "] ";
  }
  line += message;
  return write_log_impl(line);
}

int StdoutLogger::write_log_impl(const std::string& line) {
  std::cout << line;
  return 0;
}

FileLogger::FileLogger(const std::string& file_path) : file_path_(file_path) {}

int FileLogger::write_log_impl(const std::string& line) {
  bool is_new = !boost::filesystem::exists(file_path_);
  if (!is_new && is_file_max_size_reached()) {
    const int rotated = log_rotate();
    if (rotated != 0) return rotated;
    is_new = true;
  }
  std::ofstream file(file_path_, std::ios::out | std::ios::app | std::ios::binary);
  if (!file.is_open()) return 1;
  file.write(line.data(), static_cast<std::streamsize>(line.size()));
  file.close();
  return is_new ? change_file_access_mod() : 0;
}

bool FileLogger::is_file_max_size_reached() {
  boost::system::error_code ec;
  const std::uintmax_t size = boost::filesystem::file_size(file_path_, ec);
  // An unreadable size counts as full. If the file vanished after the existence test, the rename
  // fails too and its error number becomes the result of the write.
  if (ec) return true;
  return size > kMaxLogFileSize;
}

int FileLogger::log_rotate() {
  boost::system::error_code ec;
  boost::filesystem::rename(file_path_, rotated_log_name(file_path_, local_now()), ec);
  return ec.value();
}

int FileLogger::change_file_access_mod() { return 0; }

std::unique_ptr<QvLogger> Stdout() { return std::make_unique<StdoutLogger>(); }

std::unique_ptr<QvLogger> File(const std::string& file_path) {
  return std::make_unique<FileLogger>(file_path);
}

std::string rotated_log_name(const std::string& file_path, const std::tm& local) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024-3".
  return file_path + "." + std::to_string(local.tm_year + 1900) + "-" +
         std::to_string(local.tm_mon + 1) + "-" + std::to_string(local.tm_mday) + "H" +
         std::to_string(local.tm_hour) + "-" + std::to_string(local.tm_min) + "-" +
         std::to_string(local.tm_sec);
}

void set_blocked_signals(const sigset_t& signals) {
  std::uint64_t bits = 0;
  for (int sig = 1; sig <= kMaxRecordedSignal; ++sig) {
    // sigismember returns -1 for a number it rejects, hence the comparison with 1 rather than a
    // plain truth test.
    if (sigismember(&signals, sig) == 1) bits |= std::uint64_t{1} << (sig - 1);
  }
  g_blocked_signals.store(bits, std::memory_order_release);
}

}  // namespace QvDestination
