#include "module_framework/signal_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>

#include <boost/filesystem/operations.hpp>

#include "common/logger/log_destinations.h"
#include "common/logger/log_stream.h"
#include "common/utils/command_runner.h"
#include "module_framework/module_universal.h"
#include "module_framework/resource_lock.h"

QvModuleUniversal* QvModuleSignalHandler::module_ptr_ = nullptr;

namespace {

// Write end of the self-pipe of the handler object now in force; -1 when none.
std::atomic<int> g_pipe_write{-1};
// A shutdown is carried out once, whatever arrives afterwards.
std::atomic<bool> g_shutdown_started{false};
// Counts the recorded signals. The handler raises it (release) before it
// writes to the pipe and the signal thread reads it (acquire) after each read,
// so everything the main flow did before it was interrupted (the stored lock
// handle, the list of disk files) is visible to the signal thread's work.
std::atomic<unsigned> g_recorded{0};
// Seconds the module's clean-up may spend on its requests, and the margin
// for the rest of the shutdown.
std::atomic<int> g_cleanup_allowance{0};
std::atomic<int> g_shutdown_margin{QvModuleSignalHandler::kShutdownMarginSeconds};
// Monotonic second until which a clean-up that reported progress may go on
// (extend_shutdown_bound); 0: none reported.
std::atomic<long> g_extended_until{0};
static_assert(std::atomic<long>::is_always_lock_free);

long monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constexpr unsigned char kStopThread = 0;

// The signals whose handlers hold the main flow; SIGSEGV cannot be held off
// and is covered by the bounded wait of the shutdown handler instead.
sigset_t holding_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGTSTP);
  return set;
}

// The thread whose flow a handler holds: the one that made the handler
// object (the main thread). 0 until then.
std::atomic<pid_t> g_main_thread{0};

// A process-wide signal goes to the main thread unless that thread holds it
// off (signal_guard.h); then the kernel may hand it to another thread that
// lets it in, such as a library's helper thread (libcurl's name resolver).
// Such a thread passes the signal on to the main thread, where it waits until
// the guard ends, and goes on: holding it would leave the main flow running
// during a pause or a shutdown. Async-signal-safe.
bool passed_to_main_thread(int sig) {
  const pid_t main_thread = g_main_thread.load();
  if (main_thread == 0 || gettid() == main_thread) return false;
  tgkill(getpid(), main_thread, sig);
  return true;
}

// Keeps the interrupted thread's error number across a handler.
class SavedErrno {
 public:
  SavedErrno() : saved_(errno) {}
  ~SavedErrno() { errno = saved_; }
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int saved_;
};

// Async-signal-safe: one byte on the self-pipe, errno kept.
void record(int sig) {
  const int saved = errno;
  g_recorded.fetch_add(1, std::memory_order_release);
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

}  // namespace

std::unique_ptr<QvModuleSignalHandler> QvModuleSignalHandler::init(QvModuleUniversal* module) {
  return std::make_unique<QvModuleSignalHandler>(module);
}

QvModuleSignalHandler::QvModuleSignalHandler(QvModuleUniversal* module) {
  module_ptr_ = module;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    pipe_read_ = fds[0];
    pipe_write_ = fds[1];
    fcntl(pipe_write_, F_SETFL, fcntl(pipe_write_, F_GETFL) | O_NONBLOCK);
  }

  // The signal thread starts with every signal blocked, so the handlers
  // always run on the main thread.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread(&QvModuleSignalHandler::signal_loop, this, pipe_read_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // The main flow never holds a lock the signal thread needs while a handler
  // holds it: log writes, the standard streams and child starts block the
  // holding signals.
  const sigset_t holding = holding_signals();
  QvDestination::set_blocked_signals(holding);
  qv_utils_common::set_guarded_signals(holding);
  guarded_out_ = std::make_unique<qv_utils_common::GuardedStreamBuf>(std::cout.rdbuf());
  guarded_err_ = std::make_unique<qv_utils_common::GuardedStreamBuf>(std::cerr.rdbuf());
  std::cout.rdbuf(guarded_out_.get());
  std::cerr.rdbuf(guarded_err_.get());

  g_pipe_write.store(pipe_write_);
  g_main_thread.store(gettid());
  install(SIGINT, shutdown_handler);
  install(SIGTERM, shutdown_handler);
  install(SIGSEGV, shutdown_handler);
  install(SIGTSTP, pause_handler);
  install(SIGCONT, continue_handler);
  install(SIGPIPE, sigpipe_handler);
}

QvModuleSignalHandler::~QvModuleSignalHandler() {
  for (int sig : kHandledSignals) signal(sig, SIG_DFL);

  int expected = pipe_write_;
  if (g_pipe_write.compare_exchange_strong(expected, -1)) g_main_thread.store(0);
  if (pipe_write_ >= 0) {
    const unsigned char stop = kStopThread;
    // The write end is non-blocking: on a full pipe wait for the thread to
    // read some of it.
    while (write(pipe_write_, &stop, 1) == -1 && (errno == EINTR || errno == EAGAIN)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (thread_.joinable()) thread_.join();
  if (pipe_read_ >= 0) close(pipe_read_);
  if (pipe_write_ >= 0) close(pipe_write_);

  if (std::cout.rdbuf() == guarded_out_.get()) std::cout.rdbuf(guarded_out_->target());
  if (std::cerr.rdbuf() == guarded_err_.get()) std::cerr.rdbuf(guarded_err_->target());
  sigset_t none;
  sigemptyset(&none);
  QvDestination::set_blocked_signals(none);
  qv_utils_common::set_guarded_signals(none);
  // Forget the module unless a newer handler object serves it now.
  if (module_ptr_ != nullptr &&
      (module_ptr_->signal_handler == nullptr || module_ptr_->signal_handler.get() == this)) {
    module_ptr_ = nullptr;
  }
}

void QvModuleSignalHandler::set_cleanup_allowance(int seconds) {
  constexpr int kMost = std::numeric_limits<int>::max() - kShutdownMarginSeconds;
  g_cleanup_allowance.store(seconds <= 0 ? 0 : std::min(seconds, kMost));
}

int QvModuleSignalHandler::shutdown_bound_seconds() {
  return g_shutdown_margin.load() + g_cleanup_allowance.load();
}

void QvModuleSignalHandler::extend_shutdown_bound(int seconds) {
  const long until = monotonic_seconds() + g_shutdown_margin.load() + std::max(seconds, 0);
  long previous = g_extended_until.load();
  while (previous < until && !g_extended_until.compare_exchange_weak(previous, until)) {
  }
}

void QvModuleSignalHandler::set_shutdown_margin(int seconds) {
  g_shutdown_margin.store(std::clamp(seconds, 0, kShutdownMarginSeconds));
}

void QvModuleSignalHandler::shutdown_handler(int sig) {
  if (sig != SIGINT && sig != SIGTERM && sig != SIGSEGV) return;
  SavedErrno saved;
  // A fault is the faulting thread's own: it cannot be passed on.
  if (sig != SIGSEGV && passed_to_main_thread(sig)) return;
  record(sig);
  // Hold the interrupted flow until the signal thread has ended the process;
  // end it here if that does not happen in time. The bound is read on every
  // step: the clean-up allowance may change until the shutdown starts, and a
  // clean-up that makes progress extends it.
  const long start = monotonic_seconds();
  for (;;) {
    sleep(1);
    const long now = monotonic_seconds();
    if (now - start >= shutdown_bound_seconds() && now >= g_extended_until.load()) break;
  }
  // Only async-signal-safe calls from here: the signal thread is stuck,
  // possibly on a lock that this thread holds.
  QvModuleUniversal* module = module_ptr_;
  if (module != nullptr) {
    const pid_t qvfd = module->qvfd_pid.load();
    if (qvfd > 0) kill(qvfd, SIGKILL);
  }
  qv_resource_lock::remove_held_lock();
  _exit(ExitTerminated);
}

void QvModuleSignalHandler::pause_handler(int sig) {
  if (sig != SIGTSTP) return;
  SavedErrno saved;
  if (passed_to_main_thread(sig)) return;
  QvModuleUniversal* module = module_ptr_;
  if (module == nullptr) return;
  module->paused = true;
  record(sig);
  while (module->paused.load()) sleep(1);
}

void QvModuleSignalHandler::continue_handler(int sig) {
  if (sig != SIGCONT) return;
  SavedErrno saved;
  if (passed_to_main_thread(sig)) return;
  QvModuleUniversal* module = module_ptr_;
  if (module != nullptr) module->paused = false;
  record(sig);
}

void QvModuleSignalHandler::sigpipe_handler(int) {}

void QvModuleSignalHandler::signal_loop(int read_fd) {
  if (read_fd < 0) return;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = read(read_fd, &byte, 1);
    if (n == -1 && errno == EINTR) continue;
    if (n != 1 || byte == kStopThread) return;
    g_recorded.load(std::memory_order_acquire);
    QvModuleUniversal* module = module_ptr_;
    switch (byte) {
      case SIGTSTP:
        if (module != nullptr) {
          module->send_signal_to_qvfd(SIGTSTP);
          module->set_to_pause();
        }
        break;
      case SIGCONT:
        if (module != nullptr) {
          module->continue_working();
          module->send_signal_to_qvfd(SIGCONT);
        }
        break;
      case SIGINT:
      case SIGTERM:
      case SIGSEGV:
        shutdown();
        break;
      default:
        break;
    }
  }
}

void QvModuleSignalHandler::shutdown() {
  if (g_shutdown_started.exchange(true)) return;
  const pid_t pid = getpid();
  qv_utils_common::kill_childs(pid);
  if (module_ptr_ != nullptr) {
    try {
      module_ptr_->handle_shutdown_signal();
    } catch (const std::exception& e) {
      QvLogStream(QvLogLvl::Error) << "Shutdown clean-up failed: " << e.what() << std::endl;
    } catch (...) {
      QvLogStream(QvLogLvl::Error) << "Shutdown clean-up failed" << std::endl;
    }
  }
  QvLogStream(QvLogLvl::Info) << "Module was terminated. PID: " << pid << std::endl;
  // The standard streams are flushed, then the process ends without running
  // exit handlers and static destructors: they would tear down objects and
  // libraries that the held main thread may be in the middle of using, and
  // exit() itself waits for the C library's stream list, which that thread
  // may hold.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(ExitTerminated);
}

// ---- The module's side of the signals ----

void QvModuleUniversal::handle_shutdown_signal() {
  shutdown_requested = true;
  switch (options_.mode) {
    case QvModuleMode::ApplyReplica:
      remove_reference_snapshot_directory();
      break;
    case QvModuleMode::Backup:
    case QvModuleMode::BackupList:
    case QvModuleMode::CreateReplica:
      release_resource_after_backup();
      break;
    case QvModuleMode::Restore:
      // Before define_restore_directory() the directory is still the client's
      // -d directory, which is not ours to remove.
      if (remove_restore_directory && restore_directory_defined.load()) {
        QvLogStream(QvLogLvl::Info) << "Remove temporary operation directory: "
                                    << options_.tmp_operation_directory << std::endl;
        boost::system::error_code ec;
        boost::filesystem::remove_all(options_.tmp_operation_directory, ec);
        if (ec) {
          QvLogStream(QvLogLvl::Error) << "Unable to remove temporary operation directory "
                                       << options_.tmp_operation_directory << ": " << ec.message()
                                       << std::endl;
        }
      }
      break;
    default:
      break;
  }
  unlock_resource_handling();
}

void QvModuleUniversal::send_signal_to_qvfd(int sig) {
  const pid_t pid = qvfd_pid.load();
  if (pid != 0) qv_utils_common::send_signal(pid, sig);
}

void QvModuleUniversal::set_to_pause() {
  QvLogStream(QvLogLvl::Info) << "Module pid: " << getpid() << " put on pause" << std::endl;
}

bool QvModuleUniversal::is_paused() { return paused.load(); }

void QvModuleUniversal::continue_working() {
  QvLogStream(QvLogLvl::Info) << "Module pid: " << getpid() << " continue working" << std::endl;
}
