// Keeping the main flow out of the signal thread's way.
//
// The module's signal handlers run on the main thread and may hold it (during
// a pause, and while a shutdown is carried out) at any instruction; the work
// of a signal then runs on a separate signal thread. That thread must never
// wait for a lock the held main thread owns: the standard streams' locks, the
// C library's locks around starting and reaping child processes, and its
// lock of the list of open streams, which every file stream takes while it is
// opened or closed (the main flow's file reads and writes open and close
// their streams under a SignalGuard; the clean-up writes the log file). This unit
// names the signals whose handlers hold the main flow (the guarded signals)
// and offers three ways to keep them out of such places:
//
//   SignalGuard         blocks the guarded signals in the calling thread for
//                       its lifetime; a signal that arrives meanwhile is
//                       delivered when the guard ends.
//   GuardedStreamBuf    forwards every write of a stream to another stream
//                       buffer under a SignalGuard (installed on std::cout and
//                       std::cerr by the signal handling).
//   spawn_shell_command starts /bin/sh -c under a SignalGuard, the child with
//                       the default signal mask and default dispositions of
//                       the guarded signals and of SIGINT, SIGTERM, SIGSEGV,
//                       SIGTSTP, SIGCONT and SIGPIPE, so it can be stopped,
//                       continued and ended.
//
// Thread-safety: the set is a lock-free atomic; any thread may set it or use
// the guards. Default: no signal is guarded (the guards do nothing).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <streambuf>
#include <string>

namespace qv_utils_common {

// Sets the guarded signals (1 to 64); an empty set guards none.
void set_guarded_signals(const sigset_t& signals);
// The guarded signals now in force.
sigset_t guarded_signals();

class SignalGuard {
 public:
  SignalGuard();
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  bool active_ = false;
  sigset_t previous_;
};

// An unbuffered stream buffer that hands every write and flush to `target`
// while the guarded signals are blocked. Holds no data of its own, so
// streams that share the target stay as thread-safe as the target.
class GuardedStreamBuf : public std::streambuf {
 public:
  explicit GuardedStreamBuf(std::streambuf* target) : target_(target) {}
  std::streambuf* target() const { return target_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::streambuf* target_;
};

// Runs `command` through /bin/sh -c with its standard output on a pipe
// (append " 2>&1" to the command for standard error as well). Returns the read end as a
// stream and the child's id in `pid`; nullptr (errno set) when the pipe or the
// child could not be made. The read end is closed on exec, so later children
// do not inherit it. `inherited_fd`, when not -1, is a descriptor of this
// process that the shell and the command inherit under the same number
// (even when it is closed on exec here), so that whatever the descriptor
// holds lasts as long as any of them runs.
FILE* spawn_shell_command(const std::string& command, pid_t& pid, int inherited_fd = -1);

// Closes the stream of spawn_shell_command and reaps the child. Returns the
// wait status, -1 when it cannot be obtained.
int finish_shell_command(FILE* stream, pid_t pid);

}  // namespace qv_utils_common
