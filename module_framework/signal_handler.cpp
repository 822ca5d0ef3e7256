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
#include "common/utils/signal_safe_points.h"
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
// The grace for the clean-up's platform waits and the margin after it.
std::atomic<int> g_shutdown_grace{QvModuleSignalHandler::kShutdownGraceSeconds};
std::atomic<int> g_shutdown_margin{QvModuleSignalHandler::kShutdownMarginSeconds};
// Monotonic nanosecond at which the first shutdown signal was noted; 0: none.
std::atomic<long long> g_signal_noted_ns{0};
static_assert(std::atomic<long long>::is_always_lock_free);
// A shutdown handler has begun: a pause must no longer hold the main flow.
std::atomic<bool> g_shutdown_handling{false};
static_assert(std::atomic<bool>::is_always_lock_free);

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Nanoseconds since the noted shutdown signal (0 when none). Async-signal-safe.
long long ns_since_signal() {
  const long long noted = g_signal_noted_ns.load();
  return noted == 0 ? 0 : monotonic_ns() - noted;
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
// The signal thread, while it runs; 0 otherwise.
std::atomic<pid_t> g_signal_thread{0};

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

// The shutdown handlers run with SIGTSTP held off. Several signals that a
// guard held off come in together when it ends, the lowest first: a pause
// let in at the first instruction of the shutdown handler, before the
// shutdown is noted, would wait for a SIGCONT that may never come, with the
// shutdown not yet recorded. Held off, a pause never runs inside a shutdown
// handler; when that handler leaves the flow for a safe point, the pause
// comes in afterwards and finds the shutdown under way.
void block_pause_during(struct sigaction& action, int sig) {
  if (sig == SIGINT || sig == SIGTERM || sig == SIGSEGV) sigaddset(&action.sa_mask, SIGTSTP);
}

void install(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  block_pause_during(action, sig);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

// SIGSEGV comes with its origin: one sent by another process (or raised) is
// a request to shut down like SIGTERM and is passed to the main thread when
// another thread took it; a real fault belongs to the thread that made it.
void segv_action(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code <= 0) {
    SavedErrno saved;
    if (passed_to_main_thread(sig)) return;
  }
  QvModuleSignalHandler::shutdown_handler(sig);
}

void install_segv() {
  struct sigaction action {};
  action.sa_sigaction = segv_action;
  sigemptyset(&action.sa_mask);
  block_pause_during(action, SIGSEGV);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(SIGSEGV, &action, nullptr);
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

  // The signal thread starts with every signal blocked but a fault, so the
  // handlers run on the main thread; a real fault of its own still reaches
  // the shutdown handler.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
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

  qv_utils_common::set_safe_point_action(&act_at_safe_point);
  g_pipe_write.store(pipe_write_);
  g_main_thread.store(gettid());
  install(SIGINT, shutdown_handler);
  install(SIGTERM, shutdown_handler);
  install_segv();
  install(SIGTSTP, pause_handler);
  install(SIGCONT, continue_handler);
  install(SIGPIPE, sigpipe_handler);
}

QvModuleSignalHandler::~QvModuleSignalHandler() {
  for (int sig : kHandledSignals) signal(sig, SIG_DFL);
  qv_utils_common::set_safe_point_action(nullptr);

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
  g_signal_thread.store(0);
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

void QvModuleSignalHandler::note_shutdown_signal() noexcept {
  long long none = 0;
  g_signal_noted_ns.compare_exchange_strong(none, monotonic_ns());
}

std::chrono::steady_clock::duration QvModuleSignalHandler::since_shutdown_signal() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(ns_since_signal()));
}

int QvModuleSignalHandler::shutdown_bound_seconds() {
  return g_shutdown_grace.load() + g_shutdown_margin.load();
}

void QvModuleSignalHandler::set_shutdown_margin(int seconds) {
  g_shutdown_margin.store(std::clamp(seconds, 0, kShutdownMarginSeconds));
}

void QvModuleSignalHandler::set_shutdown_grace(int seconds) {
  g_shutdown_grace.store(std::clamp(seconds, 0, kShutdownGraceSeconds));
}

int QvModuleSignalHandler::shutdown_grace_seconds() { return g_shutdown_grace.load(); }

namespace {

// The end when the clean-up cannot finish: only async-signal-safe calls,
// since the signal thread is stuck, possibly on a lock that the interrupted
// thread holds. The running qvfd goes, the lock's name goes, the process
// ends with 17.
[[noreturn]] void end_at_once(pid_t qvfd) {
  if (qvfd > 0) kill(qvfd, SIGKILL);
  qv_resource_lock::remove_held_lock();
  _exit(ExitTerminated);
}

}  // namespace

// Holds the calling (main) flow until the signal thread has ended the
// process; ends it here if that does not happen within the bound, counted
// from the signal. Async-signal-safe.
void QvModuleSignalHandler::hold_until_the_end() {
  const long long bound_ns = static_cast<long long>(shutdown_bound_seconds()) * 1'000'000'000LL;
  while (ns_since_signal() < bound_ns) sleep(1);
  QvModuleUniversal* module = module_ptr_;
  end_at_once(module != nullptr ? module->qvfd_pid.load() : 0);
}

// A safe point of the main flow (signal_safe_points.h) with a signal left
// for it: a shutdown holds the flow until the end, a pause until the resume
// (a shutdown signal meanwhile is let in, as in the pause handler).
void QvModuleSignalHandler::act_at_safe_point() {
  if (g_shutdown_handling.load()) hold_until_the_end();
  QvModuleUniversal* module = module_ptr_;
  if (module == nullptr || !module->paused.load()) return;
  sigset_t shutdown;
  sigset_t previous;
  sigemptyset(&shutdown);
  sigaddset(&shutdown, SIGINT);
  sigaddset(&shutdown, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &shutdown, &previous);
  while (module->paused.load() && !g_shutdown_handling.load()) sleep(1);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (g_shutdown_handling.load()) hold_until_the_end();
}

void QvModuleSignalHandler::shutdown_handler(int sig) {
  if (sig != SIGINT && sig != SIGTERM && sig != SIGSEGV) return;
  SavedErrno saved;
  // A fault is the faulting thread's own: it cannot be passed on (a sent
  // SIGSEGV was passed on before, by segv_action).
  if (sig != SIGSEGV && passed_to_main_thread(sig)) return;
  note_shutdown_signal();
  g_shutdown_handling.store(true);
  // A fault on the signal thread: the clean-up it was carrying out cannot go
  // on, and nothing else would end the process.
  QvModuleUniversal* module = module_ptr_;
  if (sig == SIGSEGV && gettid() == g_signal_thread.load()) {
    end_at_once(module != nullptr ? module->qvfd_pid.load() : 0);
  }
  record(sig);
  // A fault on a library's helper thread: the main flow must be held during
  // the clean-up all the same.
  if (sig == SIGSEGV) {
    const pid_t main_thread = g_main_thread.load();
    if (main_thread != 0 && gettid() != main_thread) tgkill(getpid(), main_thread, SIGTERM);
  }
  // Inside a library call that may hold a lock the clean-up needs, the flow
  // goes on to the call's next safe point and is held there.
  if (sig != SIGSEGV && qv_utils_common::in_safe_point_zone()) {
    qv_utils_common::leave_signal_for_safe_point();
    return;
  }
  // Hold the interrupted flow until the signal thread has ended the process.
  hold_until_the_end();
}

void QvModuleSignalHandler::pause_handler(int sig) {
  if (sig != SIGTSTP) return;
  // During a shutdown a pause would hold the shutdown handler's bound.
  if (g_shutdown_handling.load()) return;
  SavedErrno saved;
  if (passed_to_main_thread(sig)) return;
  QvModuleUniversal* module = module_ptr_;
  if (module == nullptr) return;
  // Inside a library call the flow pauses at the call's next safe point.
  if (qv_utils_common::in_safe_point_zone()) {
    module->paused = true;
    record(sig);
    qv_utils_common::leave_signal_for_safe_point();
    return;
  }
  // A pause never holds off a cancel: a shutdown signal that waits behind
  // the interrupted flow's mask comes in right here, one that comes later
  // ends the pause. (The guards of the main flow hold SIGTSTP off with the
  // shutdown signals, so that this matters only for a mask that holds the
  // shutdown signals alone.) The mask of the interrupted flow comes back
  // when the handler returns.
  sigset_t shutdown;
  sigemptyset(&shutdown);
  sigaddset(&shutdown, SIGINT);
  sigaddset(&shutdown, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &shutdown, nullptr);
  module->paused = true;
  record(sig);
  while (module->paused.load()) sleep(1);
}

void QvModuleSignalHandler::continue_handler(int sig) {
  if (sig != SIGCONT) return;
  SavedErrno saved;
  // The held flow goes on whichever thread took the signal.
  QvModuleUniversal* module = module_ptr_;
  if (module != nullptr) module->paused = false;
  if (passed_to_main_thread(sig)) return;
  record(sig);
}

void QvModuleSignalHandler::sigpipe_handler(int) {}

void QvModuleSignalHandler::signal_loop(int read_fd) {
  if (read_fd < 0) return;
  g_signal_thread.store(gettid());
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
