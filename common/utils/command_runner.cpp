/*
 * Runs shell commands and ends processes or process trees through kill and ps. execute_command is
 * the base: it reads the child's output to the end, then collects its status. kill_childs uses it
 * to list children, recurses into each one and leaves the killing of leaves to
 * synchronous_terminate. Failures are reported through return values and console lines;
 * execute_command and kill_childs also catch standard exceptions.
 */
#include "common/utils/command_runner.h"
#include "common/utils/signal_guard.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

namespace qv_utils_common {

namespace {

constexpr std::size_t kReadPiece = 1023;

}  // namespace

int execute_command(std::string command, std::string& output, int inherited_fd) {
  FILE* pipe = nullptr;
  pid_t child = 0;
  try {
    const std::string full = command + " 2>&1";
    // Not popen: the child must start with the default signal mask, and the
    // start must not be interrupted by a handler that holds the thread.
    pipe = spawn_shell_command(full, child, inherited_fd);
    if (pipe == nullptr) {
      std::cerr << "Couldn't start OS command: " << full << std::endl;
      return 1;
    }
    // fread rather than fgets: a NUL byte in the output must not cut the
    // rest of its line away.
    char buffer[kReadPiece + 1];
    // The loop ends when fread returns 0, and appending by count keeps any NUL bytes.
    std::size_t n;
    while ((n = std::fread(buffer, 1, kReadPiece, pipe)) > 0) output.append(buffer, n);
    const int status = finish_shell_command(pipe, child);
    // The catch block finishes any pipe still set, so the pointer is cleared once this one is
    // done.
    pipe = nullptr;
    // WEXITSTATUS has a meaning only after a normal exit, so the WIFEXITED test must come first.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  } catch (const std::exception& e) {
    // Reached with the pipe still set when, for example, appending the output runs out of memory.
    if (pipe != nullptr) finish_shell_command(pipe, child);
    std::cerr << "qv_utils_common::execute_command: error: " << e.what() << std::endl;
    return -1;
  }
}

std::string quote_string(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
    // and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += '\'';
  return quoted;
}

bool send_signal(int pid, int signal) {
  // To kill, pid 0 means the caller's whole process group, so it must not get that far.
  if (pid == 0) return true;
  // Signal 0 delivers nothing; kill only checks that the process exists and may be signalled.
  if (kill(pid, 0) != 0) return false;
  if (kill(pid, signal) == 0) {
    std::cout << "sent signal " << signal << " to the process: " << pid << std::endl;
    return true;
  }
  std::cout << "No permissions to send signal " << signal << " the process: " << pid << std::endl;
  return false;
}

bool synchronous_terminate(const int& pid, const std::function<void()>& grace_wait) {
  if (pid == 0) return false;
  if (kill(pid, 0) != 0) {
    std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
    return false;
  }
  if (kill(pid, SIGTERM) != 0) {
    std::cerr << " Error send signal:" << strsignal(SIGTERM) << " to process with pid:" << pid
              << std::endl;
    return false;
  }
  // A process that has ended but is not yet reaped still answers signal 0, so it also goes through
  // the wait and SIGKILL.
  if (kill(pid, 0) == 0) {
    if (grace_wait) grace_wait();
    else boost::this_thread::sleep_for(boost::chrono::seconds(1));
    if (kill(pid, SIGKILL) == 0) return true;
    // Saved at once, because the stream output below may change errno.
    const int err = errno;
    if (err == ESRCH) {
      // It ended (and was reaped) during the grace second: terminated.
      std::cerr << "Process with pid:" << pid << " exited" << std::endl;
      return true;
    }
    std::cerr << "Error calling kill SIGKILL for process with pid:" << pid << ", :"
              << std::strerror(err) << std::endl;
    return false;
  }
  const int err = errno;
  if (err == ESRCH) {
    std::cerr << "Process with pid:" << pid << " exited" << std::endl;
    return true;
  }
  std::cerr << "Error calling kill for process with pid:" << pid << ", :" << std::strerror(err)
            << std::endl;
  return false;
}

void kill_childs(int pid, const std::function<void()>& grace_wait) {
  try {
    std::string listing;
    const int result =
        execute_command("ps -o pid= --ppid " + quote_string(std::to_string(pid)), listing);
    // ps exits with a non-zero status when it selects no process, so this branch handles a process
    // without children and ends the recursion.
    if (result != 0) {
      if (synchronous_terminate(pid, grace_wait)) {
        std::cout << "PID was terminated: " << pid << std::endl;
      } else {
        std::cout << "Error terminate PID: " << pid << std::endl;
      }
      return;
    }
    std::vector<std::string> lines;
    // The line end after the last pid yields an empty final element, which the loop below skips.
    boost::algorithm::split(lines, listing, boost::algorithm::is_any_of("\n"));
    std::vector<int> children;
    for (std::string& line : lines) {
      boost::algorithm::trim_all(line);
      if (line.empty()) continue;
      // The whole listing is converted before any child is visited, so a line that is not a number
      // throws before a process of this level is signalled.
      children.push_back(std::stoi(line));
    }
    for (int child : children) kill_childs(child, grace_wait);
  } catch (const std::exception& e) {
    std::cerr << "qv_utils_common::kill_childs: error: " << e.what() << std::endl;
  }
}

bool is_sparse_file(const std::string& path, bool& sparse, std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // st_blocks counts 512-byte units whatever the file system's block size. A 1,048,576-byte file
  // with 8 blocks has 4,096 bytes allocated and is sparse; a 100-byte file with 8 blocks is not.
  sparse = static_cast<std::int64_t>(st.st_blocks) * 512 < static_cast<std::int64_t>(st.st_size);
  return true;
}

}  // namespace qv_utils_common
