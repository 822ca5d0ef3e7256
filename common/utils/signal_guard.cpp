/*
 * Keeps the guarded signals in one process-wide bit mask, which a new SignalGuard turns into a
 * signal set and blocks in the calling thread. The stream buffer and the shell functions take such
 * guards around their own critical calls. A successful spawn_shell_command needs a matching
 * finish_shell_command, given the same stream and process id, to close the pipe and reap the
 * child.
 */
#include "common/utils/signal_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

extern char** environ;

namespace qv_utils_common {

namespace {

constexpr int kMaxSignal = 64;

// Signals 1..64 as bits 0..63.
std::atomic<std::uint64_t> g_guarded{0};

sigset_t to_set(std::uint64_t bits) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    // Signal numbers start at 1 and bits at 0, so signal 15 is bit 14.
    if (bits & (std::uint64_t{1} << (sig - 1))) sigaddset(&set, sig);
  }
  return set;
}

}  // namespace

void set_guarded_signals(const sigset_t& signals) {
  std::uint64_t bits = 0;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sigismember(&signals, sig) == 1) bits |= std::uint64_t{1} << (sig - 1);
  }
  g_guarded.store(bits, std::memory_order_release);
}

sigset_t guarded_signals() { return to_set(g_guarded.load(std::memory_order_acquire)); }

SignalGuard::SignalGuard() {
  const std::uint64_t bits = g_guarded.load(std::memory_order_acquire);
  if (bits == 0) return;
  const sigset_t block = to_set(bits);
  // previous_ holds a mask only if this call succeeds, so active_ tells the destructor whether
  // there is one to restore.
  active_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
}

SignalGuard::~SignalGuard() {
  // Restoring the saved mask, instead of unblocking the set, lets guards nest: when an inner guard
  // ends, the signals stay blocked until the outer one does.
  if (active_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

GuardedStreamBuf::int_type GuardedStreamBuf::overflow(int_type c) {
  // With no character to write there is nothing to forward; not_eof gives a value that means
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  SignalGuard guard;
  return target_->sputc(traits_type::to_char_type(c));
}

std::streamsize GuardedStreamBuf::xsputn(const char* s, std::streamsize n) {
  SignalGuard guard;
  return target_->sputn(s, n);
}

int GuardedStreamBuf::sync() {
  SignalGuard guard;
  return target_->pubsync();
}

FILE* spawn_shell_command(const std::string& command, pid_t& pid, int inherited_fd) {
  SignalGuard guard;
  pid = 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the child's copy.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // A dup2 onto the descriptor itself clears its close-on-exec flag in the
  // child only.
  if (inherited_fd >= 0) posix_spawn_file_actions_adddup2(&actions, inherited_fd, inherited_fd);

  sigset_t empty;
  sigemptyset(&empty);
  // The child would otherwise inherit the mask of this thread, in which the guard above has
  // blocked the guarded signals.
  posix_spawnattr_setsigmask(&attr, &empty);
  // The guarded signals and every signal a module handles start with their
  // default actions, also when this process was started with one ignored.
  sigset_t defaults = to_set(g_guarded.load(std::memory_order_acquire));
  for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string text = command;
  char* argv[] = {sh, dash_c, text.data(), nullptr};
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process holds a write end, the reader would not see the end of the output even
  // after the child is gone.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid = 0;
    // posix_spawn returns its error code, and close() may change errno, so it is set last.
    errno = rc;
    return nullptr;
  }
  FILE* stream = fdopen(fds[0], "r");
  if (stream == nullptr) {
    const int err = errno;
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    pid = 0;
    errno = err;
  }
  return stream;
}

int finish_shell_command(FILE* stream, pid_t pid) {
  {
    // The guard covers the close but not the wait, which can last as long as the command. Closing
    // first also keeps a child that is blocked on a full pipe from making the wait endless.
    SignalGuard guard;
    if (stream != nullptr) std::fclose(stream);
  }
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r == -1 && errno == EINTR);
  // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS, not the exit
  // code itself.
  return r == pid ? status : -1;
}

}  // namespace qv_utils_common
