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

  // How long a shutdown handler holds the main flow before it ends the
  // process itself with 17, in case the signal thread cannot finish (after a
  // SIGSEGV inside a lock the clean-up needs): this margin for ending the
  // child processes, removing files and logging, plus the time the module's
  // clean-up may spend in its requests (set_cleanup_allowance). When the
  // bound is reached, the handler removes the resource lock's name and ends
  // the running qvfd before it ends the process.
  static constexpr int kShutdownMarginSeconds = 60;

  // The longest time, in seconds, that the module's shutdown clean-up may
  // spend waiting for the platform (its requests times the configured
  // request time-out); 0 until the module sets it. Any thread.
  static void set_cleanup_allowance(int seconds);
  // The margin + the clean-up allowance.
  static int shutdown_bound_seconds();
  // The clean-up is making progress and may take `seconds` more from now
  // (one more request, one more wait): the bound moves to at least now +
  // the margin + `seconds`. Any thread; no effect on a bound already reached.
  static void extend_shutdown_bound(int seconds);
  // Replaces the margin (kShutdownMarginSeconds); tests shorten it.
  static void set_shutdown_margin(int seconds);

 private:
  void signal_loop(int read_fd);
  void shutdown();

  static QvModuleUniversal* module_ptr_;

  int pipe_read_ = -1;
  int pipe_write_ = -1;
  std::thread thread_;
  std::unique_ptr<qv_utils_common::GuardedStreamBuf> guarded_out_;
  std::unique_ptr<qv_utils_common::GuardedStreamBuf> guarded_err_;
};
