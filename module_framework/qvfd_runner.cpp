// Running qvfd and writing its list file.

#include "module_framework/qvfd_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "common/logger/log_stream.h"
#include "common/utils/command_runner.h"
#include "module_framework/module_universal.h"

extern char** environ;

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

// The running shell: its pid and the read end of its output pipe.
struct ShellChild {
  pid_t pid = -1;
  int out_fd = -1;
};

// Starts "/bin/sh -c command" with its standard output on a pipe. The child
// starts with an empty signal mask and the default actions of the signals the
// module handles, whatever the calling thread blocks or ignores, so that qvfd
// can be stopped, continued and ended. false when it cannot be started.
bool start_shell(const std::string& command, ShellChild& child) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 onto descriptor 1 clears its close-on-exec flag; both pipe ends
  // themselves are closed on exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv),
                             environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  child.pid = pid;
  child.out_fd = fds[0];
  return true;
}

// Closes the pipe and waits for the shell. true when it exited with status 0.
bool finish_shell(ShellChild& child) {
  if (child.out_fd >= 0) {
    close(child.out_fd);
    child.out_fd = -1;
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child.pid, &status, 0);
  } while (waited == -1 && errno == EINTR);
  if (waited != child.pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

}  // namespace qv_qvfd_command

bool QvModuleUniversal::run_qvfd_command(const std::string& command, std::string& out,
                                         std::atomic<pid_t>& pid, std::string& info) {
  QvLogStream(QvLogLvl::Info) << kRunQvfdCommand << ":qvfd command: " << command << std::endl;

  ShellChild child;
  if (!start_shell(command, child)) {
    QvLogStream(QvLogLvl::Error) << kRunQvfdCommand << ": couldn't start OS command: " << command
                                 << std::endl;
    return false;
  }

  try {
    qv_qvfd_command::QvfdOutputReader reader(pid, out, info, std::cout);
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(child.out_fd, buffer, sizeof buffer);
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
    finish_shell(child);
    pid = 0;
    return false;
  }

  const bool ok = finish_shell(child);
  pid = 0;
  return ok;
}

bool QvModuleUniversal::add_to_qvfd_list_file(const std::string& path,
                                              const std::map<std::string, std::string>& files,
                                              bool append) {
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
