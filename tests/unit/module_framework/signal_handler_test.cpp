#include "module_framework/signal_handler.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/logger/log_stream.h"
#include "common/utils/command_runner.h"
#include "common/utils/signal_guard.h"
#include "common/utils/signal_safe_points.h"
#include "module_framework/resource_lock.h"
#include "tests/unit/module_framework/test_module_helpers.h"

namespace fs = boost::filesystem;
using M = QvModuleMode;

namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A thread that runs `body` with every signal blocked, as the module's only
// other thread would.
std::thread quiet_thread(std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread t(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return t;
}

// Sends `sig` to this process after `delay`, from a thread that lets no
// signal in.
void signal_later(int sig, std::chrono::milliseconds delay) {
  quiet_thread([=] {
    std::this_thread::sleep_for(delay);
    kill(getpid(), sig);
  }).detach();
}

pid_t idle_child() {
  // The child stops on SIGTSTP even when the test runs in an orphaned process
  // group, where the default stop is discarded. The handler is in place
  // before fork, so a signal sent at once cannot find the default action.
  struct sigaction stop {}, previous {};
  stop.sa_handler = [](int) { raise(SIGSTOP); };
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &previous);
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  sigaction(SIGTSTP, &previous, nullptr);
  return pid;
}

// The lines of a pause and a resume of this process while `qvfd` runs, in
// their order: qvfd stopped, the pause, the resume, qvfd continued.
void expect_pause_and_resume_lines(const std::string& out, pid_t qvfd) {
  const std::string pid = std::to_string(getpid());
  const std::string child = std::to_string(qvfd);
  const auto stop_sent = out.find("sent signal 20 to the process: " + child + "\n");
  const auto paused = out.find("Info: Module pid: " + pid + " put on pause\n");
  const auto resumed = out.find("Info: Module pid: " + pid + " continue working\n");
  const auto cont_sent = out.find("sent signal 18 to the process: " + child + "\n");
  EXPECT_NE(stop_sent, std::string::npos) << out;
  EXPECT_NE(cont_sent, std::string::npos) << out;
  EXPECT_LT(stop_sent, paused) << out;
  EXPECT_LT(paused, resumed) << out;
  EXPECT_LT(resumed, cont_sent) << out;
}

// The test module with a release hook that leaves a trace in a file.
class ShutdownModule : public qv_test::TestModule {
 public:
  bool release_resource_after_backup() override {
    std::ofstream(trace, std::ios::app) << "release\n";
    std::this_thread::sleep_for(release_delay);
    return true;
  }
  std::string trace;
  std::chrono::milliseconds release_delay{0};
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(SignalHandler, InstallsSixHandlersAndRestoresTheDefaults) {
  {
    qv_test::TestModule module;
    module.signal_handler = QvModuleSignalHandler::init(&module);
    for (int sig : kHandled) {
      struct sigaction action {};
      sigaction(sig, nullptr, &action);
      EXPECT_NE(action.sa_handler, SIG_DFL) << sig;
      EXPECT_NE(action.sa_handler, SIG_IGN) << sig;
    }
    // SIGPIPE is caught, not fatal: the write fails with EPIPE instead.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
  }
  for (int sig : kHandled) {
    struct sigaction action {};
    sigaction(sig, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << sig;
  }
}

TEST(SignalHandler, PauseHoldsTheMainFlowAndStopsQvfdUntilSigcont) {
  qv_test::TestModule module;
  const pid_t qvfd = idle_child();
  module.qvfd_pid = qvfd;
  module.signal_handler = QvModuleSignalHandler::init(&module);

  testing::internal::CaptureStdout();
  char state_while_paused = 0;
  bool flag_while_paused = false;
  std::thread resumer = quiet_thread([&] {
    wait_for([&] { return process_state(qvfd) == 'T'; });
    state_while_paused = process_state(qvfd);
    flag_while_paused = module.is_paused();
    kill(getpid(), SIGCONT);
  });
  raise(SIGTSTP);  // returns only after the resume
  resumer.join();
  EXPECT_TRUE(wait_for([&] { return process_state(qvfd) != 'T'; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  module.signal_handler.reset();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(state_while_paused, 'T');
  EXPECT_TRUE(flag_while_paused);
  EXPECT_FALSE(module.is_paused());
  expect_pause_and_resume_lines(out, qvfd);

  kill(qvfd, SIGKILL);
  waitpid(qvfd, nullptr, 0);
}

TEST(SignalHandler, SigcontWithoutQvfdOnlyLogs) {
  qv_test::TestModule module;
  module.signal_handler = QvModuleSignalHandler::init(&module);
  testing::internal::CaptureStdout();
  raise(SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  module.signal_handler.reset();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("continue working\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("sent signal"), std::string::npos) << out;
}

TEST(SignalHandler, MainFlowWritesAndChildStartsAreGuarded) {
  // A stream buffer that notes whether SIGTSTP was blocked at each write.
  struct MaskProbe : std::streambuf {
    int writes = 0, unguarded = 0;
    void note() {
      sigset_t now;
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      ++writes;
      if (sigismember(&now, SIGTSTP) != 1 || sigismember(&now, SIGTERM) != 1) ++unguarded;
    }
    int_type overflow(int_type c) override { note(); return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { note(); return n; }
  } probe;

  std::streambuf* original = std::cout.rdbuf(&probe);
  {
    qv_test::TestModule module;
    module.signal_handler = QvModuleSignalHandler::init(&module);
    std::cout << "MODULE PID:" << 1 << std::endl;

    // The child starts with an empty signal mask even from a guarded thread.
    std::string status;
    ASSERT_EQ(qv_utils_common::execute_command("grep SigBlk /proc/self/status", status), 0);
    EXPECT_EQ(status, "SigBlk:\t0000000000000000\n");
  }
  EXPECT_EQ(std::cout.rdbuf(), &probe);
  std::cout.rdbuf(original);
  EXPECT_GE(probe.writes, 3);
  EXPECT_EQ(probe.unguarded, 0);
}

class SignalShutdown : public testing::Test {
 protected:
  // In a forked child: a module in `mode` with its handlers, then `signal`.
  void terminate(M mode, int sig, const std::function<void(ShutdownModule&)>& setup = {}) {
    ShutdownModule module;
    module.trace = dir_.path() + "/trace";
    module.options_.mode = mode;
    module.options_.program_name = "qv_signal_test";
    module.options_.tmp_operation_directory = dir_.path();
    QvLogStream::set_default_loggers(QvDestination::File(log_));
    if (setup) setup(module);
    module.signal_handler = QvModuleSignalHandler::init(&module);
    raise(sig);
    _exit(99);  // not reached: the shutdown ends the process
  }

  // In a forked child: a backup module with its handlers in force, then
  // `flow`, which must end in the shutdown. The alarm ends a child that
  // hangs, so that the test fails instead of waiting for ever.
  void run_with_handlers(const std::function<void()>& flow) {
    ShutdownModule module;
    module.trace = dir_.path() + "/trace";
    module.options_.mode = M::Backup;
    QvLogStream::set_default_loggers(QvDestination::File(log_));
    module.signal_handler = QvModuleSignalHandler::init(&module);
    alarm(30);
    flow();
    _exit(99);  // not reached: the shutdown ends the process
  }

  std::string log() const { return qv_test::read_file(log_); }
  std::string trace() const { return qv_test::read_file(dir_.path() + "/trace"); }

  qv_test::ScopedInstallRoot root_;
  qv_test::TempDir dir_;
  std::string log_ = dir_.path() + "/module.log";
};

TEST_F(SignalShutdown, BackupReleasesTheResourceAndTheLockThenExits17) {
  const std::string resource = "vm-sig-" + std::to_string(getpid());
  EXPECT_EXIT(terminate(M::Backup, SIGTERM,
                        [&](ShutdownModule& m) { ASSERT_TRUE(m.lock_resource_handling(resource)); }),
              testing::ExitedWithCode(17), "");
  EXPECT_EQ(trace(), "release\n");
  const std::string text = log();
  EXPECT_EQ(count(text, "Info: Module was terminated. PID: "), 1u) << text;
  EXPECT_EQ(text.substr(text.rfind('[')).find("Info: Module was terminated. PID: "), 22u) << text;
  // The lock's name is gone: the resource can be locked again.
  qv_test::TestModule again;
  again.options_.program_name = "qv_signal_test";
  EXPECT_TRUE(again.lock_resource_handling(resource));
}

TEST_F(SignalShutdown, SecondSignalDuringTheShutdownChangesNothing) {
  EXPECT_EXIT(terminate(M::CreateReplica, SIGINT,
                        [](ShutdownModule& m) {
                          m.release_delay = std::chrono::milliseconds(300);
                          signal_later(SIGTERM, std::chrono::milliseconds(100));
                        }),
              testing::ExitedWithCode(17), "");
  EXPECT_EQ(trace(), "release\n");
  EXPECT_EQ(count(log(), "Module was terminated. PID: "), 1u) << log();
}

TEST_F(SignalShutdown, QueryModeOnlyEndsTheChildren) {
  EXPECT_EXIT(terminate(M::ListAllResources, SIGINT), testing::ExitedWithCode(17), "");
  EXPECT_EQ(trace(), "");
  EXPECT_EQ(count(log(), "Module was terminated. PID: "), 1u);
}

TEST_F(SignalShutdown, RestoreRemovesOnlyItsOwnRestoreDirectory) {
  // Before the restore directory exists the client's -d directory stays.
  fs::create_directories(dir_.path() + "/keep");
  EXPECT_EXIT(terminate(M::Restore, SIGTERM), testing::ExitedWithCode(17), "");
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/keep"));
  EXPECT_EQ(log().find("Remove temporary operation directory"), std::string::npos);

  const std::string restore_dir = dir_.path() + "/rec1.rest";
  EXPECT_EXIT(terminate(M::Restore, SIGTERM,
                        [](ShutdownModule& m) {
                          m.options_.record_id = "rec1";
                          ASSERT_EQ(m.define_restore_directory(), 0);
                        }),
              testing::ExitedWithCode(17), "");
  EXPECT_FALSE(fs::exists(restore_dir));
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/keep"));
  EXPECT_NE(log().find("Info: Remove temporary operation directory: " + restore_dir + "\n"),
            std::string::npos)
      << log();
}

TEST_F(SignalShutdown, ShutdownWhilePaused) {
  EXPECT_EXIT(terminate(M::Backup, SIGTSTP,
                        [](ShutdownModule&) {
                          signal_later(SIGTERM, std::chrono::milliseconds(200));
                        }),
              testing::ExitedWithCode(17), "");
  EXPECT_EQ(trace(), "release\n");
  EXPECT_NE(log().find("put on pause"), std::string::npos);
}

TEST_F(SignalShutdown, SegmentationFaultIsAShutdownToo) {
  EXPECT_EXIT(terminate(M::Backup, SIGSEGV), testing::ExitedWithCode(17), "");
  EXPECT_EQ(trace(), "release\n");
}

TEST_F(SignalShutdown, BoundEndsAStuckCleanUpButNotOneStillWithinIt) {
  // The grace is cut to 3 s and the margin to 1 s: the bound is 4 s after
  // the signal.
  const struct {
    std::chrono::milliseconds release_delay;
    bool cut_short;
  } cases[] = {{std::chrono::milliseconds(1500), false}, {std::chrono::hours(1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut_short ? "stuck" : "slow");
    const std::string resource = "vm-bound-" + std::to_string(getpid());
    std::remove(log_.c_str());
    std::remove((dir_.path() + "/trace").c_str());
    EXPECT_EXIT(terminate(M::Backup, SIGTERM,
                          [&](ShutdownModule& m) {
                            QvModuleSignalHandler::set_shutdown_grace(3);
                            QvModuleSignalHandler::set_shutdown_margin(1);
                            m.release_delay = c.release_delay;
                            ASSERT_TRUE(m.lock_resource_handling(resource));
                          }),
                testing::ExitedWithCode(17), "");
    EXPECT_EQ(trace(), "release\n");
    EXPECT_EQ(count(log(), "Module was terminated. PID: "), c.cut_short ? 0u : 1u) << log();
    // Either way the lock's name is gone.
    qv_test::TestModule again;
    again.options_.program_name = "qv_signal_test";
    EXPECT_TRUE(again.lock_resource_handling(resource));
  }
}

TEST_F(SignalShutdown, PauseDuringAShutdownDoesNotHoldItsBound) {
  // The clean-up is stuck; a SIGTSTP comes while the shutdown handler holds
  // the main flow. The bound (2 s here) must still end the process: a pause
  // there would hold it until a SIGCONT that may never come. The alarm ends a
  // child that hangs, so the test fails instead of waiting for ever.
  EXPECT_EXIT(terminate(M::Backup, SIGTERM,
                        [](ShutdownModule& m) {
                          alarm(30);
                          QvModuleSignalHandler::set_shutdown_grace(1);
                          QvModuleSignalHandler::set_shutdown_margin(1);
                          m.release_delay = std::chrono::hours(1);
                          signal_later(SIGTSTP, std::chrono::milliseconds(300));
                        }),
              testing::ExitedWithCode(17), "");
  EXPECT_EQ(trace(), "release\n");
  EXPECT_EQ(log().find("put on pause"), std::string::npos) << log();
}

TEST_F(SignalShutdown, PauseAndCancelLetInTogetherEndWith17) {
  // Both wait behind a guard and come in together when it ends, the cancel
  // first: the pause must not run inside the shutdown handler before the
  // shutdown is recorded, where it would wait for a SIGCONT for ever.
  for (const int first : {SIGTSTP, SIGTERM}) {
    SCOPED_TRACE(first == SIGTSTP ? "pause first" : "cancel first");
    EXPECT_EXIT(run_with_handlers([first] {
                  qv_utils_common::SignalGuard guard;
                  raise(first);
                  raise(first == SIGTSTP ? SIGTERM : SIGTSTP);
                }),
                testing::ExitedWithCode(17), "");
    EXPECT_EQ(trace(), "release\n");
    std::remove((dir_.path() + "/trace").c_str());
  }
}

TEST_F(SignalShutdown, InsideALibraryCallTheFlowIsHeldAtItsSafePoint) {
  // A library call (a platform request) may hold a lock that the clean-up
  // needs: a pause or a shutdown that comes inside it lets the call go on to
  // its next safe point and holds the flow there, never inside the call.
  const std::string marks = dir_.path() + "/marks";
  const auto mark = [&marks](const char* text) { std::ofstream(marks, std::ios::app) << text; };
  EXPECT_EXIT(run_with_handlers([&] {
                {
                  qv_utils_common::SafePointZone zone;
                  raise(SIGTSTP);
                  mark("went-on ");
                  signal_later(SIGCONT, std::chrono::milliseconds(300));
                  qv_utils_common::safe_point();
                  mark("resumed ");
                  raise(SIGTERM);
                  mark("went-on ");
                }
                mark("not-held");
              }),
              testing::ExitedWithCode(17), "");
  EXPECT_EQ(qv_test::read_file(marks), "went-on resumed went-on ");
  const std::string text = log();
  EXPECT_NE(text.find(" put on pause"), std::string::npos) << text;
  EXPECT_NE(text.find(" continue working"), std::string::npos) << text;
  EXPECT_EQ(count(text, "Info: Module was terminated. PID: "), 1u) << text;
  EXPECT_EQ(trace(), "release\n");
}

TEST(SignalHandler, PauseAndResumeKeepTheErrorNumber) {
  qv_test::TestModule module;
  module.signal_handler = QvModuleSignalHandler::init(&module);
  testing::internal::CaptureStdout();
  std::thread resumer = quiet_thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), SIGCONT);  // interrupts the pause's sleep
  });
  errno = EDOM;
  raise(SIGTSTP);  // returns after the resume
  const int after = errno;
  resumer.join();
  module.signal_handler.reset();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(after, EDOM);
}

TEST_F(SignalShutdown, SignalCaughtByAnotherThreadIsPassedToTheMainThread) {
  // The main thread holds SIGTERM off, as it does while it writes; another
  // thread that lets signals in (a library's helper thread) takes it instead.
  // That thread must go on, and the shutdown must come once the main thread
  // lets the signal in.
  const std::string went_on = dir_.path() + "/helper";
  auto child = [&] {
    ShutdownModule module;
    module.trace = dir_.path() + "/trace";
    module.options_.mode = M::Backup;
    QvLogStream::set_default_loggers(QvDestination::File(log_));
    module.signal_handler = QvModuleSignalHandler::init(&module);
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    std::thread helper([&] {
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      kill(getpid(), SIGTERM);
      std::ofstream(went_on) << "went on\n";
    });
    helper.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(99);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(17), "");
  EXPECT_EQ(qv_test::read_file(went_on), "went on\n");
  EXPECT_EQ(trace(), "release\n");
}

namespace {

// Whether `sig` is pending for the thread `tid` of this process itself, not
// for the process as a whole.
bool pending_for_thread(pid_t tid, int sig) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigPnd:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u;
    }
  }
  return false;
}

}  // namespace

TEST(SignalHandler, PauseAndResumeCaughtByAnotherThreadHoldAndReleaseTheMainThread) {
  // The main thread holds SIGTSTP off, as it does while it writes, and a
  // thread that lets signals in (a library's helper thread) is the only one
  // that can take the process's SIGTSTP. That thread must pass it on and go
  // on itself; once the guard ends the main thread is held, and qvfd
  // stopped, until SIGCONT, taken by the helper thread too, releases it.
  qv_test::TestModule module;
  const pid_t qvfd = idle_child();
  module.qvfd_pid = qvfd;
  module.signal_handler = QvModuleSignalHandler::init(&module);
  const pid_t main_thread = gettid();

  std::atomic<pid_t> helper_thread{0};
  std::atomic<bool> stop_helper{false};
  std::atomic<unsigned long> helper_steps{0};
  std::thread helper([&] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    helper_thread = gettid();
    while (!stop_helper) {
      ++helper_steps;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(wait_for([&] { return helper_thread.load() != 0; }));

  testing::internal::CaptureStdout();
  std::atomic<bool> main_went_on{false};
  bool held = false, qvfd_stopped = false, helper_went_on = false, released = false;
  std::thread observer = quiet_thread([&] {
    held = wait_for([&] { return module.is_paused() && process_state(qvfd) == 'T'; });
    qvfd_stopped = process_state(qvfd) == 'T';
    const unsigned long steps = helper_steps.load();
    helper_went_on = wait_for([&] { return helper_steps.load() > steps + 10; });
    held = held && !main_went_on.load();
    tgkill(getpid(), helper_thread.load(), SIGCONT);
    released = wait_for([&] { return main_went_on.load(); });
    if (!released) module.paused = false;  // end the test with its failure, not a hang
  });

  bool passed_on = false;
  bool paused_in_guard = true;
  {
    qv_utils_common::SignalGuard guard;
    kill(getpid(), SIGTSTP);
    passed_on = wait_for([&] { return pending_for_thread(main_thread, SIGTSTP); });
    paused_in_guard = module.is_paused();
  }  // the passed-on SIGTSTP holds this thread here until the resume
  main_went_on = true;
  observer.join();
  stop_helper = true;
  helper.join();
  EXPECT_TRUE(wait_for([&] { return process_state(qvfd) != 'T'; }));
  module.signal_handler.reset();  // the signal thread finishes the recorded work first
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(passed_on) << "the helper thread did not pass SIGTSTP on to the main thread";
  EXPECT_FALSE(paused_in_guard);
  EXPECT_TRUE(held) << "the main thread went on during the pause";
  EXPECT_TRUE(qvfd_stopped);
  EXPECT_TRUE(helper_went_on) << "the helper thread was held";
  EXPECT_TRUE(released) << "SIGCONT did not release the main thread";
  EXPECT_FALSE(module.is_paused());
  expect_pause_and_resume_lines(out, qvfd);
  EXPECT_EQ(count(out, "put on pause"), 1u) << out;

  kill(qvfd, SIGKILL);
  waitpid(qvfd, nullptr, 0);
}
