// The signal handling of one module object: SIGINT, SIGTERM and SIGSEGV shut
// the process down (exit status 17), SIGTSTP and SIGCONT pause and resume the
// module and the running qvfd, SIGPIPE is caught and does nothing.
//
// The handlers only record the signal on a self-pipe and, for a pause or a
// shutdown, hold the main flow; one signal thread reads the pipe and does the
// work in ordinary context (forwarding to qvfd, logging, ending the child
// processes, the module's clean-up, the exit). So that the signal thread never
// waits for a lock the held main flow owns, the handling guards the main
// flow's log writes, standard output and standard error writes and child
// starts against the signals whose handlers hold it (signal_guard.h).
//
// Thread-safety: constructed and destroyed on the main thread; the handlers
// run on the main thread (every signal is blocked in the signal thread), the
// work they record runs on the signal thread.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <thread>

#include "common/utils/signal_guard.h"

class QvModuleUniversal;

class QvModuleSignalHandler {
 public:
  // Creates the handler object for `module` (the handlers are in force once
  // it exists).
  static std::unique_ptr<QvModuleSignalHandler> init(QvModuleUniversal* module);

  // Registers `module`, starts the signal thread and the guards, then installs
  // the handlers of SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT and SIGPIPE.
  explicit QvModuleSignalHandler(QvModuleUniversal* module);
  QvModuleSignalHandler(const QvModuleSignalHandler&) = delete;
  QvModuleSignalHandler& operator=(const QvModuleSignalHandler&) = delete;
  // Puts the six handled signals back to their default actions, then stops
  // and joins the signal thread and drops the guards.
  ~QvModuleSignalHandler();

  // The handlers; each acts only on its own signal numbers.
  static void shutdown_handler(int sig);  // SIGINT, SIGTERM, SIGSEGV: never returns
  static void pause_handler(int sig);     // SIGTSTP: returns once SIGCONT came
  static void continue_handler(int sig);  // SIGCONT
  static void sigpipe_handler(int sig);   // SIGPIPE: nothing

  // How long the shutdown's clean-up may wait for the platform (a task this
  // run started, its own requests), counted from the shutdown signal.
  static constexpr int kShutdownGraceSeconds = 20;
  // How long a shutdown handler holds the main flow beyond the grace before
  // it ends the process itself with 17, in case the signal thread cannot
  // finish (a fault inside a lock the clean-up needs, a clean-up stuck on the
  // file system): the margin for ending the child processes, removing files
  // and logging. When the bound is reached, the handler ends the running
  // qvfd and removes the resource lock's name before it ends the process.
  static constexpr int kShutdownMarginSeconds = 10;

  // Notes that a shutdown signal has come, now, unless one was noted before.
  // Async-signal-safe. The handler notes it on entry; code that holds the
  // shutdown signals off for a while (a platform request whose answer the
  // clean-up needs) notes a pending one as soon as it sees it, so that the
  // grace is counted from the signal, not from the end of the hold.
  static void note_shutdown_signal() noexcept;
  // How long ago the first shutdown signal was noted; zero when none was.
  static std::chrono::steady_clock::duration since_shutdown_signal();
  // Seconds from the signal to the end of the handler's bound: the grace
  // plus the margin.
  static int shutdown_bound_seconds();
  // Replace the margin and the grace (at most their defaults); tests shorten them.
  static void set_shutdown_margin(int seconds);
  static void set_shutdown_grace(int seconds);
  // The grace now in force.
  static int shutdown_grace_seconds();

 private:
  void signal_loop(int read_fd);
  void shutdown();
  // Holds the calling (main) flow until the signal thread has ended the
  // process; ends it itself at the bound. Async-signal-safe.
  [[noreturn]] static void hold_until_the_end();
  // A safe point of the main flow with a signal left for it
  // (signal_safe_points.h).
  static void act_at_safe_point();

  static QvModuleUniversal* module_ptr_;

  int pipe_read_ = -1;
  int pipe_write_ = -1;
  std::thread thread_;
  std::unique_ptr<qv_utils_common::GuardedStreamBuf> guarded_out_;
  std::unique_ptr<qv_utils_common::GuardedStreamBuf> guarded_err_;
};
