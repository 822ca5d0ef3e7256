// The signal handling of one module object: SIGINT, SIGTERM and SIGSEGV shut
// the process down (exit status 17), SIGTSTP and SIGCONT pause and resume the
// module and the running qvfd, SIGPIPE is caught and does nothing.
//
// Thread-safety: constructed and destroyed on the main thread; the handlers
// run on the main thread, the work they record runs on the signal thread.
#pragma once

#include <memory>

class QvModuleUniversal;

class QvModuleSignalHandler {
 public:
  // Creates the handler object for `module` (the handlers are in force once
  // it exists).
  static std::unique_ptr<QvModuleSignalHandler> init(QvModuleUniversal* module);

  explicit QvModuleSignalHandler(QvModuleUniversal* module);
  QvModuleSignalHandler(const QvModuleSignalHandler&) = delete;
  QvModuleSignalHandler& operator=(const QvModuleSignalHandler&) = delete;
  // Puts the six handled signals back to their default actions.
  ~QvModuleSignalHandler();

  static void shutdown_handler(int sig);
  static void pause_handler(int sig);
  static void continue_handler(int sig);
  static void sigpipe_handler(int sig);

 private:
  static QvModuleUniversal* module_ptr_;
};
