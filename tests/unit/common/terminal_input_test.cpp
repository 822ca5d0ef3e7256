#include "common/utils/terminal_input.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

// Runs `child` with a pseudo-terminal as its standard streams. Once the
// terminal's local modes satisfy `ready`, `input` is typed into it. Returns
// everything the terminal showed, and the child's exit status.
struct PtyRun {
  std::string screen;
  int status = -1;
};

PtyRun run_on_pty(const std::function<int()>& child, const std::function<bool(tcflag_t)>& ready,
                  const std::string& input) {
  PtyRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  if (pid == 0) {
    const int code = child();
    std::fflush(stdout);
    _exit(code);
  }
  // Wait (bounded) until the child has switched the terminal's mode, so the
  // line discipline treats the typed text under the new mode.
  bool switched = false;
  for (int i = 0; i < 5000 && !switched; ++i) {
    termios t{};
    if (tcgetattr(master, &t) == 0 && ready(t.c_lflag)) {
      switched = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(switched) << "terminal mode was never changed";
  EXPECT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  char buf[256];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      run.screen.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the slave side
    }
  }
  waitpid(pid, &run.status, 0);
  close(master);
  return run;
}

bool terminal_is_cooked() {
  termios t{};
  return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
}

TEST(TerminalInput, SecretLineIsNotEchoedAndEchoComesBack) {
  const PtyRun run = run_on_pty(
      [] {
        std::string secret;
        qv_utils_common::get_client_secret_input(secret);
        std::printf("[%s]%s\n", secret.c_str(), terminal_is_cooked() ? "cooked" : "raw");
        return 0;
      },
      [](tcflag_t lflag) { return (lflag & ECHO) == 0; }, "s3cr3t-value\n");
  ASSERT_TRUE(WIFEXITED(run.status));
  // The only thing between the typed line and the report is the line end.
  EXPECT_EQ(run.screen, "\r\n[s3cr3t-value]cooked\r\n");
}

TEST(TerminalInput, GetkeyTakesOneKeyWithoutLineEnd) {
  const PtyRun run = run_on_pty(
      [] {
        const int key = qv_utils_common::getkey();
        std::printf("key=%d %s\n", key, terminal_is_cooked() ? "cooked" : "raw");
        return 0;
      },
      [](tcflag_t lflag) { return (lflag & ICANON) == 0; }, "x");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(run.screen, "key=120 cooked\r\n");
}

// Runs `body` in a child whose standard input is `file` (not a terminal).
int exit_code_with_stdin(const char* file, int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(file, "r", stdin) == nullptr) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TerminalInput, NonTerminalInputIsReadAllTheSame) {
  const std::string path = testing::TempDir() + "/terminal_input_test.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("first line\nsecond line\n", f);
  std::fclose(f);

  testing::internal::CaptureStdout();
  EXPECT_EQ(exit_code_with_stdin(path.c_str(),
                                 [] {
                                   std::string secret = "old";
                                   qv_utils_common::get_client_secret_input(secret);
                                   return secret == "first line" ? 0 : 1;
                                 }),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");

  EXPECT_EQ(exit_code_with_stdin(path.c_str(), [] { return qv_utils_common::getkey() == 'f' ? 0 : 1; }),
            0);
  EXPECT_EQ(exit_code_with_stdin("/dev/null", [] { return qv_utils_common::getkey() == EOF ? 0 : 1; }),
            0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(exit_code_with_stdin("/dev/null",
                                 [] {
                                   std::string secret = "old";
                                   qv_utils_common::get_client_secret_input(secret);
                                   return secret.empty() ? 0 : 1;
                                 }),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
  std::remove(path.c_str());
}

}  // namespace
