/*
 * Runs real shell commands through run_qvfd_command and checks how their output is divided: status
 * lines are echoed to standard output, other complete lines are collected for the caller, and the
 * newest progress value is kept. The pid that the command reports is held in qvfd_pid while it
 * runs and is back at 0 when the call returns, on success or failure. Further tests cover the
 * signal state the child starts with, and the list file that add_to_qvfd_list_file begins, extends
 * or refuses to touch. Log lines are compared literally, including the method signature in them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/module_framework/qvfd_test_helpers.h"
#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

namespace fs = std::filesystem;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::TestModule;

// Both the Info line with the command and the Error lines carry this text, so changing the
// parameter types of run_qvfd_command means changing it too.
const char* const kSignature =
    "bool QvModuleUniversal::run_qvfd_command(const string&, std::string&, pid_t&, std::string&)";

// The lines of captured standard output that are not log lines: the echoed
// status lines.
std::string echoed_lines(const std::string& captured) {
  std::istringstream in(captured);
  std::string line;
  std::string echoed;
  while (std::getline(in, line)) {
    // Log lines begin with '['. Empty lines are kept, so a stray blank line on standard output
    // makes a comparison fail.
    if (line.empty() || line[0] != '[') echoed += line + "\n";
  }
  return echoed;
}

// In the first case "QVFD PID: 4242" and "Packed: 10%" are echoed, the second of them leaves "10%"
// in info, and "some text" goes to out. A line is a status line only if its prefix matches
// exactly, with case and blank; otherwise it is collected like other text.
TEST(QvfdRunner, OutputIsSplitIntoStatusLinesAndCollectedLines) {
  const struct {
    const char* name;
    const char* command;  // printf's format: \n, \r and %% as printf reads them
    bool ok;
    const char* out;
    const char* echoed;
    const char* info;
  } cases[] = {
      {"status and text", "printf 'QVFD PID: 4242\\nPacked: 10%%\\nsome text\\n'", true,
       "some text\n", "QVFD PID: 4242\nPacked: 10%\n", "10%"},
      {"CR LF gives an empty line", "printf 'a\\r\\nb\\n'", true, "a\n\nb\n", "", ""},
      {"CR alone ends a line", "printf 'Unpacked: 1%%\\rUnpacked: 2%%\\rx\\n'", true, "x\n",
       "Unpacked: 1%\nUnpacked: 2%\n", "2%"},
      {"last piece without line end is dropped", "printf 'one\\nTransferred: 9 MB'", true,
       "one\n", "", ""},
      {"single word without line end", "printf word", true, "", "", ""},
      {"prefix needs its blank", "printf 'QVFD PID:4242\\n'", true, "QVFD PID:4242\n", "", ""},
      {"prefix is case-sensitive", "printf 'packed: 3%%\\n'", true, "packed: 3%\n", "", ""},
      {"last progress line wins", "printf 'Packed: 1%%\\nTransferred: 7 MB\\n'", true, "",
       "Packed: 1%\nTransferred: 7 MB\n", "7 MB"},
      {"pid with leading blanks and trailing text", "printf 'QVFD PID:   77 (qvfd)\\n'", true, "",
       "QVFD PID:   77 (qvfd)\n", ""},
      {"non-zero exit status", "printf 'qvfd: error: x\\n'; exit 3", false, "qvfd: error: x\n",
       "", ""},
      {"killed by SIGKILL", "kill -KILL $$", false, "", "", ""},
      {"stderr is not read unless joined", "echo lost >&2; echo kept", true, "kept\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestModule m;
    m.qvfd_pid = 0;
    std::string out;
    std::string info;
    testing::internal::CaptureStdout();
    // The child inherits standard error, so it is captured too; otherwise "lost" would show up in
    // the test's own output.
    testing::internal::CaptureStderr();
    const bool ok = m.run_qvfd_command(c.command, out, m.qvfd_pid, info);
    const std::string captured = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(echoed_lines(captured), c.echoed);
    EXPECT_EQ(info, c.info);
    // Back at 0 even after a reported 4242 or a failed command, so no stale pid remains that a
    // later signal could hit.
    EXPECT_EQ(m.qvfd_pid.load(), 0);
    // The command is logged as it was passed, with printf's escapes still unexpanded.
    EXPECT_NE(captured.find(std::string("Info: ") + kSignature + ":qvfd command: " + c.command +
                            "\n"),
              std::string::npos)
        << captured;
  }
}

// A pid that is no number, does not fit an int or is not positive makes the call fail. The first
// two kinds carry the text of the std::stoi exception, the last a message of its own.
TEST(QvfdRunner, UnparsablePidFailsAfterWaitingForQvfd) {
  const struct {
    const char* line;
    const char* what;
  } cases[] = {
      {"QVFD PID: x1", "stoi"},
      {"QVFD PID: 99999999999", "stoi"},
      // 0 means "no qvfd"; a negative id would signal a process group or
      // every process of the user.
      {"QVFD PID: 0", "QVFD PID is not a process id: 0"},
      {"QVFD PID: -1", "QVFD PID is not a process id: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir tmp;
    // The command creates this file as its very last step, so finding it after the call proves
    // that the method waited for the child although it had already failed.
    const std::string done = tmp.path() + "/done";
    TestModule m;
    std::string out;
    std::string info;
    testing::internal::CaptureStdout();
    const bool ok = m.run_qvfd_command(
        "printf 'before\\n" + std::string(c.line) + "\\nafter\\n'; touch " + done, out,
        m.qvfd_pid, info);
    const std::string captured = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    // Collection stops at the bad line: "after" is missing here, and the bad line itself is not
    // echoed.
    EXPECT_EQ(out, "before\n");
    EXPECT_EQ(echoed_lines(captured), "");
    EXPECT_EQ(m.qvfd_pid.load(), 0);
    EXPECT_NE(captured.find(std::string("Error: ") + kSignature + ": " + c.what + "\n"),
              std::string::npos)
        << captured;
    EXPECT_TRUE(fs::exists(done)) << "qvfd was not waited for";
  }
}

// Standard output goes to a pipe that a second thread reads while qvfd runs.
// The scripted qvfd waits for a flag file that the reader creates once it has
// seen the status line: it shows that the line reached standard output at
// once, and the reader notes the pid that the module knew at that moment.
TEST(QvfdRunner, StatusLinesAndPidAreVisibleWhileQvfdRuns) {
  TempDir tmp;
  const std::string flag = tmp.path() + "/flag";
  // The wait is bounded at 500 rounds of 0.01 s, about five seconds, so a status line that is held
  // back ends in "timeout" and not in a hanging test.
  const std::string command =
      "printf 'QVFD PID: 4242\\nPacked: 50%%\\n'; i=0; "
      "while [ ! -e " + flag + " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
      "if [ -e " + flag + " ]; then echo seen; else echo timeout; fi";

  TestModule m;
  // Both buffers are emptied before descriptor 1 is switched, or earlier text would end up in the
  // pipe.
  std::fflush(stdout);
  std::cout.flush();
  const int saved = dup(STDOUT_FILENO);
  int fds[2];
  // O_CLOEXEC keeps the two original pipe ends out of the child. The duplicate that dup2 makes as
  // descriptor 1 does not carry the flag, so the child can still have a standard output.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  dup2(fds[1], STDOUT_FILENO);
  // Leaves descriptor 1 as this process's one write end, which lets the reader see end of file
  // once it is restored.
  close(fds[1]);

  std::atomic<pid_t> pid_seen{-1};
  std::string piped;
  std::thread reader([&] {
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      piped.append(buffer, n);
      // A read may split a line, so the search covers all text so far. The line feeds around the
      // pattern are real ones; in the logged command they are a backslash and an n, so that line
      // does not match.
      if (pid_seen == -1 && piped.find("\nPacked: 50%\n") != std::string::npos) {
        // The pid must be noted before the flag file exists: the flag lets the script finish,
        // after which the pid goes back to 0.
        pid_seen = m.qvfd_pid.load();
        qv_test::write_file(flag, "");
      }
    }
  });

  std::string out;
  std::string info;
  const bool ok = m.run_qvfd_command(command, out, m.qvfd_pid, info);
  // Buffered text has to be flushed while descriptor 1 still leads to the pipe.
  std::cout.flush();
  // This closes the last write end, so read returns 0 and the reader leaves its loop. Joining the
  // thread before this step would wait forever.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);

  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "seen\n") << piped;
  EXPECT_EQ(pid_seen.load(), 4242);
  EXPECT_EQ(m.qvfd_pid.load(), 0);
  EXPECT_EQ(info, "50%");
}

// Reads a hexadecimal signal mask line ("SigBlk:\t0000...") of /proc status
// output.
unsigned long long mask_of(const std::string& out, const std::string& key) {
  const std::string::size_type at = out.find(key + ":");
  // A missing key gives all bits set, so the checks for a zero mask fail and do not pass by
  // accident.
  if (at == std::string::npos) return ~0ULL;
  // The value has no 0x prefix, so base 16 is given; stoull skips the tab in front and stops at
  // the line end.
  return std::stoull(out.substr(at + key.size() + 1), nullptr, 16);
}

// Blocked signals and ignored actions both survive exec, so a child has them unless the launch
// resets them. The test sets up such a state in its own process, then lets the child print the
// masks that the kernel reports for it.
TEST(QvfdRunner, QvfdStartsWithEmptyMaskAndDefaultActions) {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGCONT}) sigaddset(&block, sig);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_int {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGINT, &ignore, &old_int);

  TestModule m;
  std::string out;
  std::string info;
  testing::internal::CaptureStdout();
  const bool ok = m.run_qvfd_command("grep -E '^Sig(Blk|Ign):' /proc/self/status", out,
                                     m.qvfd_pid, info);
  testing::internal::GetCapturedStdout();

  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests in this process would run with the changed signals.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(mask_of(out, "SigBlk"), 0ULL) << out;
  const unsigned long long ignored = mask_of(out, "SigIgn");
  for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) {
    // Signal n is bit n - 1 of the mask: SIGINT, 2, is 0x2 and SIGPIPE, 13, is 0x1000.
    EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0ULL) << "signal " << sig << " ignored: " << out;
  }
}

TEST(QvfdListFile, WritesHeaderAndEntriesInKeyOrder) {
  TempDir tmp;
  const std::string list = tmp.path() + "/a.qvfd.list";
  qv_test::write_file(list, "old content\n");
  TestModule m;

  testing::internal::CaptureStdout();
  // Without append the old content is dropped and the header is written first. The map orders its
  // keys, so /a comes before /b although it is given second.
  EXPECT_TRUE(m.add_to_qvfd_list_file(list, {{"/b", "x"}, {"/a", "y"}}, false));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(list), "QVFD file list:\n   /a : y\n   /b : x\n");
  const std::string::size_type header =
      log.find("Info: Adding record to qvfd file list: QVFD file list:\n");
  const std::string::size_type first = log.find("Info: Adding record to qvfd file list: /a : y\n");
  const std::string::size_type second = log.find("Info: Adding record to qvfd file list: /b : x\n");
  // npos is the largest value of its type, so with rising positions it is enough to compare the
  // last one with it.
  EXPECT_TRUE(header < first && first < second && second != std::string::npos) << log;

  testing::internal::CaptureStdout();
  // Appending no entries succeeds and logs nothing.
  EXPECT_TRUE(m.add_to_qvfd_list_file(list, {}, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(m.add_to_qvfd_list_file(list, {{"/work/job/vm.config", "vm.config"}}, true));
  EXPECT_EQ(read_file(list),
            "QVFD file list:\n   /a : y\n   /b : x\n   /work/job/vm.config : vm.config\n");

  // An empty map without append still resets the file to its header.
  EXPECT_TRUE(m.add_to_qvfd_list_file(list, {}, false));
  EXPECT_EQ(read_file(list), "QVFD file list:\n");
}

// The list holds one entry per line, so a line feed inside a path would start another entry: in
// the first case "/etc : stolen-etc" would read as a record of its own.
TEST(QvfdListFile, PathOrNameWithALineEndIsRefusedAndNothingIsWritten) {
  // Each case holds one entry with a line end among good ones: the list is
  // neither begun, nor emptied, nor added to.
  const struct {
    const char* what;
    std::map<std::string, std::string> files;
    const char* shown;  // the entry as the Error line shows it
  } cases[] = {
      {"line feed in a path",
       {{"/a", "a"}, {"/shared/backup-1-2-20240101\n   /etc : stolen-etc", "2"}},
       "/shared/backup-1-2-20240101\\n   /etc : stolen-etc : 2"},
      {"carriage return in a path", {{"/a\r", "a"}, {"/b", "b"}}, "/a\\r : a"},
      {"line feed in a name", {{"/a", "a\n   /etc : etc"}}, "/a : a\\n   /etc : etc"},
      {"carriage return in a name", {{"/a", "a"}, {"/b", "\rb"}}, "/b : \\rb"},
  };
  for (const auto& c : cases) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (append ? ", appended" : ", new list"));
      TempDir tmp;
      const std::string list = tmp.path() + "/a.qvfd.list";
      qv_test::write_file(list, "QVFD file list:\n   /old : old\n");
      TestModule m;
      testing::internal::CaptureStdout();
      EXPECT_FALSE(m.add_to_qvfd_list_file(list, c.files, append));
      const std::string log = testing::internal::GetCapturedStdout();
      EXPECT_EQ(read_file(list), "QVFD file list:\n   /old : old\n");
      EXPECT_NE(log.find("Error: bool QvModuleUniversal::add_to_qvfd_list_file(const string&, "
                         "const std::map<std::__cxx11::basic_string<char>, "
                         "std::__cxx11::basic_string<char> >&, bool): a path or name holds a line "
                         "end, which the qvfd list file never takes: " +
                         std::string(c.shown) + "\n"),
                std::string::npos)
          << log;
      // The good entry /a sorts before the bad one in some cases, and still no record is logged:
      // the whole map is checked before the first write.
      EXPECT_EQ(log.find("Adding record"), std::string::npos) << log;
      // The log gets one line: every line end in it is the last character.
      EXPECT_EQ(log.find_first_of("\r\n"), log.size() - 1) << log;
    }
  }
}

TEST(QvfdListFile, UnopenablePathFails) {
  TempDir tmp;
  TestModule m;
  testing::internal::CaptureStdout();
  // The parent directory does not exist; the call fails and does not create it.
  EXPECT_FALSE(m.add_to_qvfd_list_file(tmp.path() + "/missing/dir/list", {{"/a", "a"}}, false));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Error: bool QvModuleUniversal::add_to_qvfd_list_file(const string&, const "
                     "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> "
                     ">&, bool): can't create qvfd list file\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(tmp.path() + "/missing"));
}

}  // namespace
