/*
 * Tests the shell runner, the quoting, the signal and termination helpers and the sparse-file
 * check against real shells, processes and files instead of mocks. Helpers fork children that idle
 * until signalled, read their state from /proc, and capture what a call prints, since the printed
 * text is part of what is checked. Tests that fork must reap their children, because an unreaped
 * one stays as a zombie that still has a pid. The grace wait of a termination is passed in as a
 * function, except in the one test that times the real wait.
 */
#include "common/utils/command_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using qv_utils_common::execute_command;
using qv_utils_common::quote_string;

namespace {

[[noreturn]] void idle() {
  // pause returns after a handled signal, so the loop puts the process back to sleep.
  for (;;) pause();
}

// Forks a child that runs `body` and never returns into the test.
pid_t spawn(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit skips the exit handlers and the stdio flush inherited from the test process, so its
    // buffered output is not written a second time.
    _exit(0);
  }
  return pid;
}

// A pid that no longer names a process: a child that has exited and been reaped.
pid_t vanished_pid() {
  const pid_t pid = spawn([] {});
  // Reaping removes the process entry; without it the pid would still name a zombie and a probe
  // would find it.
  waitpid(pid, nullptr, 0);
  return pid;
}

// 'R', 'S', 'Z', ... from /proc/<pid>/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The program name stands in parentheses and may itself hold blanks or ')', so the last ')' is
  // the one to find. In "12 (a) b) S 1" the state 'S' is two characters after it.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool ended(pid_t pid) {
  const char s = process_state(pid);
  // A killed child that nobody has reaped still has its /proc entry, so a zombie counts as ended
  // too.
  return s == 0 || s == 'Z';
}

// A killed process needs a moment to die: waits up to five seconds.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 5000 && !ended(pid); ++i) usleep(1000);
  return ended(pid);
}

struct Captured {
  std::string out, err;
};

// gtest redirects the file descriptors themselves, so output written by child processes during the
// action is captured as well.
Captured capture(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  action();
  Captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / fs::unique_path("qv-run-%%%%-%%%%")) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(ExecuteCommand, OutputAndExitStatus) {
  struct Case {
    std::string command, before, output;
    int status;
  };
  // `before` is the string's content on entry, and the expected output starts with it, so the call
  // must append. The other rows show that stderr lands in the same string, that a shell killed by
  // a signal gives -1, and that neither a zero byte nor 5000 bytes cut the output short. The
  // explicit length 5 is needed because a plain literal would end at its zero byte.
  const Case cases[] = {
      {"printf 'hi\\n'", "pre:", "pre:hi\n", 0},
      {"true", "kept", "kept", 0},
      {"sh -c 'echo oops >&2'", "", "oops\n", 0},
      {"echo partial; exit 3", "", "partial\n", 3},
      {"kill -9 $$", "", "", -1},
      {"printf 'a\\0b\\nc'", "", std::string("a\0b\nc", 5), 0},
      {"head -c 5000 /dev/zero | tr '\\0' x", "", std::string(5000, 'x'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string output = c.before;
    EXPECT_EQ(execute_command(c.command, output), c.status);
    EXPECT_EQ(output, c.output);
  }
}

TEST(ExecuteCommandDeathTest, ShellThatCannotBeStartedIsReportedWithStatus1) {
  // A child without room for one more process of its user: the shell's start
  // fails for real. Root is exempt from the limit, so a root child becomes an
  // ordinary user first.
  const auto run_without_processes = [] {
    // Groups go first: once setuid has given up root, the process may no longer change them.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      std::_Exit(20);
    }
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(21);
    std::string output = "kept";
    const int result = execute_command("echo started", output);
    // Separate exit codes tell a failed setup (20, 21) from a wrong result (22). The string must
    // still be "kept", so a failed start adds nothing to it.
    std::_Exit(result == 1 && output == "kept" ? 0 : 22);
  };
  // The statement runs in a child of its own, so the lowered limit and changed user do not reach
  // later tests. The pattern is matched against that child's stderr and shows the command with its
  // redirection appended.
  EXPECT_EXIT(run_without_processes(), testing::ExitedWithCode(0),
              "^Couldn't start OS command: echo started 2>&1\n$");
}

TEST(ExecuteCommand, MissingProgramGivesTheShellsStatusAndMessage) {
  std::string output;
  // 127 is the shell's status for a command it cannot find. The shell itself did start, so this is
  // not the start failure of the test above.
  EXPECT_EQ(execute_command("qv-no-such-program-here --x", output), 127);
  EXPECT_NE(output.find("qv-no-such-program-here"), std::string::npos) << output;
  EXPECT_NE(output.find("not found"), std::string::npos) << output;
}

TEST(QuoteString, FixedForms) {
  EXPECT_EQ(quote_string(""), "''");
  EXPECT_EQ(quote_string("a b"), "'a b'");
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added, and the quoting reopened.
  EXPECT_EQ(quote_string("it's"), "'it'\\''s'");
}

TEST(QuoteString, ShellSeesExactlyOneUnchangedWord) {
  TempDir dir;
  // A file that the touch commands in the inputs would create if the shell ran them; its absence
  // at the end proves that none was executed.
  const std::string mark = dir / "mark";
  const std::string inputs[] = {
      "",
      "plain",
      "two  words",
      "it's",
      "'",
      "''",
      "\\'",
      "line1\nline2\n",
      "$(touch " + mark + ")",
      "`touch " + mark + "`",
      "; touch " + mark,
      "back\\slash\\",
      "$HOME ${PATH} $1 $#",
      "*",
      "-n",
      "\t lead and trail \t",
      "a\"b\"'c'",
      "!history & | < > ~",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    std::string output;
    // The brackets make blanks and line breaks at the ends visible. printf repeats its format for
    // each extra argument, so a text split into two words would print "[a][b]".
    ASSERT_EQ(execute_command("printf '[%s]' " + quote_string(input), output), 0);
    EXPECT_EQ(output, "[" + input + "]");
  }
  EXPECT_FALSE(fs::exists(mark));
}

TEST(SendSignal, NoProcessMissingProcessDeliveryAndRefusal) {
  bool result = false;
  // Pid 0 given to kill would signal the whole process group, this test included. The call must
  // return true without sending anything.
  Captured c = capture([&] { result = qv_utils_common::send_signal(0, SIGTERM); });
  EXPECT_TRUE(result);
  EXPECT_EQ(c.out + c.err, "");

  const pid_t gone = vanished_pid();
  c = capture([&] { result = qv_utils_common::send_signal(gone, SIGTERM); });
  EXPECT_FALSE(result);
  EXPECT_EQ(c.out + c.err, "");

  const pid_t child = spawn(idle);
  c = capture([&] { result = qv_utils_common::send_signal(child, SIGTERM); });
  EXPECT_TRUE(result);
  EXPECT_EQ(c.out, "sent signal 15 to the process: " + std::to_string(child) + "\n");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // The probe finds the process, the sending itself is refused: a signal
  // number the system does not know.
  const pid_t alive = spawn(idle);
  // On most Linux architectures signal numbers end at 64, so 65 is the first one refused.
  c = capture([&] { result = qv_utils_common::send_signal(alive, 65); });
  EXPECT_FALSE(result);
  EXPECT_EQ(c.out, "No permissions to send signal 65 the process: " + std::to_string(alive) + "\n");
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(ended(alive));
  kill(alive, SIGKILL);
  waitpid(alive, nullptr, 0);
}

class SynchronousTerminate : public ::testing::Test {
 protected:
  // A counting grace wait that also runs `during_grace`.
  std::function<void()> grace(std::function<void()> during_grace = {}) {
    // The lambda copies during_grace but holds the fixture by pointer, so it must not outlive the
    // test.
    return [this, during_grace] {
      ++grace_calls;
      if (during_grace) during_grace();
    };
  }
  int grace_calls = 0;
};

TEST_F(SynchronousTerminate, ProcessIgnoringSigtermIsKilledAfterOneSecondOfGrace) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = spawn([&] {
    // The byte is written only after SIGTERM is ignored. Without this handshake the signal could
    // arrive first and end the child, and SIGKILL would never be needed.
    signal(SIGTERM, SIG_IGN);
    (void)!write(ready[1], "r", 1);
    idle();
  });
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);

  // The real grace wait, not a seam: SIGKILL comes only after a second.
  bool result = false;
  const auto start = std::chrono::steady_clock::now();
  const Captured c = capture([&] { result = qv_utils_common::synchronous_terminate(child); });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result);
  // Only a lower bound is checked, as a loaded machine may take longer.
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_EQ(c.out + c.err, "");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(SynchronousTerminate, ProcessReapedDuringTheGraceCountsAsTerminated) {
  const pid_t child = spawn(idle);
  int status = 0;
  bool result = false;
  const Captured c = capture([&] {
    // The callback blocks until SIGTERM has ended the child and then reaps it, so the probe after
    // the grace finds no process. An unreaped zombie would still be found. The status kept here
    // proves that SIGTERM was enough.
    result = qv_utils_common::synchronous_terminate(child, grace([&] { waitpid(child, &status, 0); }));
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(grace_calls, 1);
  EXPECT_EQ(c.err, "Process with pid:" + std::to_string(child) + " exited\n");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(SynchronousTerminate, NoProcessOrMissingProcessIsNotTerminated) {
  // Starts as true so that the false below must come from the call.
  bool result = true;
  Captured c = capture([&] { result = qv_utils_common::synchronous_terminate(0, grace()); });
  EXPECT_FALSE(result);
  EXPECT_EQ(c.out + c.err, "");

  const pid_t gone = vanished_pid();
  c = capture([&] { result = qv_utils_common::synchronous_terminate(gone, grace()); });
  EXPECT_FALSE(result);
  EXPECT_EQ(c.err, "Process with pid:" + std::to_string(gone) + " does not exist\n");
  // Covers both calls above: with nothing to signal, the grace wait is not entered.
  EXPECT_EQ(grace_calls, 0);
}

// Stands in for the real grace, which would cost these tests a second or more.
const std::function<void()> kNoGrace = [] {};

TEST(KillChilds, EndsTheLeavesOfATreeOfDepthThreeDepthFirst) {
  // Become the reaper of orphans so that the cleanup can wait for everyone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // Each record is far smaller than PIPE_BUF, so the writes are atomic and records of different
  // processes cannot mix. The reader below relies on this when it takes one whole record per read.
  auto announce = [&](char role) {
    const struct {
      char role;
      pid_t pid;
    } record{role, getpid()};
    (void)!write(report[1], &record, sizeof record);
  };
  // root -> inner -> {leaf_a, leaf_b}; root -> leaf_c. Inner nodes do not
  // reap, so ended leaves stay visible as zombies.
  const pid_t root = spawn([&] {
    spawn([&] {
      spawn([&] { announce('a'); idle(); });
      spawn([&] { announce('b'); idle(); });
      announce('i');
      idle();
    });
    spawn([&] { announce('c'); idle(); });
    idle();
  });
  pid_t inner = 0, leaf_c = 0;
  std::vector<pid_t> deep;
  // Four records arrive in any order: a, b, i and c. The root's pid is known from spawn. Waiting
  // for all of them also ensures that the tree is complete before it is visited.
  for (int i = 0; i < 4; ++i) {
    struct {
      char role;
      pid_t pid;
    } record;
    ASSERT_EQ(read(report[0], &record, sizeof record), static_cast<ssize_t>(sizeof record));
    if (record.role == 'i') inner = record.pid;
    else if (record.role == 'c') leaf_c = record.pid;
    else deep.push_back(record.pid);
  }
  close(report[0]);
  close(report[1]);
  // The two deep leaves announce themselves in either order, while the expected output lists them
  // by ascending pid.
  std::sort(deep.begin(), deep.end());
  ASSERT_LT(inner, leaf_c);  // the listing order of root's children

  const Captured c = capture([&] { qv_utils_common::kill_childs(root, kNoGrace); });
  // The leaves under inner come before leaf_c, although leaf_c is nearer to the root, and neither
  // inner nor root is reported.
  EXPECT_EQ(c.out, "PID was terminated: " + std::to_string(deep[0]) + "\n" +
                       "PID was terminated: " + std::to_string(deep[1]) + "\n" +
                       "PID was terminated: " + std::to_string(leaf_c) + "\n");
  EXPECT_EQ(c.err, "");
  for (pid_t leaf : {deep[0], deep[1], leaf_c}) EXPECT_TRUE(ends_soon(leaf)) << leaf;
  for (pid_t alive : {root, inner}) EXPECT_FALSE(ended(alive)) << alive;

  for (pid_t pid : {root, inner}) kill(pid, SIGKILL);
  // Parents are waited for before their children: a process passes to this one only when its
  // parent has ended, and waitpid fails for a process that is not its child.
  for (pid_t pid : {root, inner, deep[0], deep[1], leaf_c}) waitpid(pid, nullptr, 0);
  // The flag belongs to the whole process, so it is reset for the tests that follow.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(KillChilds, ChildlessProcessIsEndedItself) {
  const pid_t child = spawn(idle);
  const Captured c = capture([&] { qv_utils_common::kill_childs(child, kNoGrace); });
  EXPECT_EQ(c.out, "PID was terminated: " + std::to_string(child) + "\n");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(KillChilds, OwnProcessOnlyMeetsTheListingsProcess) {
  // The only child of this process during the call is the listing itself;
  // it is gone when visited, and this process is not signalled.
  const Captured c = capture([&] { qv_utils_common::kill_childs(getpid(), kNoGrace); });
  const std::string prefix = "Error terminate PID: ";
  ASSERT_EQ(c.out.rfind(prefix, 0), 0u) << c.out;
  // The listing's pid cannot be known beforehand, so it is cut out of the output without the
  // prefix and the final line break. The stderr message must then name the same pid.
  const std::string pid = c.out.substr(prefix.size(), c.out.size() - prefix.size() - 1);
  EXPECT_EQ(c.out, prefix + pid + "\n");
  EXPECT_EQ(c.err, "Process with pid:" + pid + " does not exist\n");
}

TEST(IsSparseFile, DenseSparseAndMissing) {
  TempDir dir;
  const std::string dense = dir / "dense", sparse_path = dir / "sparse";
  std::ofstream(dense, std::ios::binary) << std::string(1 << 20, 'd');
  {
    const int fd = open(sparse_path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Seeking 1 MiB ahead and writing one byte leaves a hole, so the file's size is 1048577 bytes
    // while few blocks are allocated.
    ASSERT_EQ(lseek(fd, 1 << 20, SEEK_SET), 1 << 20);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
  }
  // Starts as the opposite of the first expected answer, so the call must really set it.
  bool sparse = true;
  std::string error = "untouched";
  EXPECT_TRUE(qv_utils_common::is_sparse_file(dense, sparse, error));
  EXPECT_FALSE(sparse);
  EXPECT_TRUE(qv_utils_common::is_sparse_file(sparse_path, sparse, error));
  EXPECT_TRUE(sparse);
  EXPECT_EQ(error, "untouched");

  EXPECT_FALSE(qv_utils_common::is_sparse_file(dir / "missing", sparse, error));
  EXPECT_TRUE(sparse);  // not touched on failure
  EXPECT_EQ(error, std::strerror(ENOENT));
}

}  // namespace
