/*
 * Checks the file log, its rotation by size, and the holding back of signals during a write.
 * Callers use write_log, which calls the write_log_impl of the destination with the chosen signals
 * blocked; a probe class takes the place of the file to look at the mask from inside. The file
 * tests use real files in a fresh directory and mask the time stamps before comparing. The blocked
 * set is shared by separate logger objects, so the signal test must empty it again.
 */
#include "common/logger/log_destinations.h"
#include "tests/unit/common/log_line_helpers.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace {


std::string read_file(const fs::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// localtime_r fills a caller's structure and so does not share the static buffer of localtime.
std::tm local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

class FileLoggerTest : public ::testing::Test {
 protected:
  // The random part of the name keeps test runs at the same time out of each other's directories.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("qv-dest-%%%%-%%%%");
    fs::create_directories(dir_);
    log_ = (dir_ / "module.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void make_log_of_size(std::uintmax_t size) {
    std::ofstream(log_, std::ios::binary) << std::string(size, 'x');
  }
  // Every file in the directory except the log itself.
  std::vector<std::string> rotated_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().string() != log_) names.push_back(e.path().string());
    }
    return names;
  }

  fs::path dir_;
  std::string log_;
};

TEST_F(FileLoggerTest, CreatesAppendsAndPrefixesEachLineUnchanged) {
  auto logger = QvDestination::File(log_);
  EXPECT_FALSE(fs::exists(log_));  // the factory does not touch the file
  EXPECT_EQ(logger->write_log("Info: first\n"), 0);
  EXPECT_EQ(logger->write_log("Error: no line end"), 0);
  // The stamp belongs to the call and not to the line, so text that continues an open line gets
  // one in the middle.
  EXPECT_EQ(logger->write_log(" then more\n"), 0);

  EXPECT_EQ(qv_test::mask_stamps(read_file(log_)),
            "[T] Info: first\n[T] Error: no line end[T]  then more\n");
}

// The size is compared before the new line is added, and the limit itself is still allowed. A file
// of 1000000 bytes therefore grows past the limit and would be rotated only by the next write.
TEST_F(FileLoggerTest, RotatesOnlyWhenLargerThanOneMillionBytes) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  for (const Case c : {Case{1000000, false}, Case{1000001, true}, Case{2500000, true}}) {
    SCOPED_TRACE(c.size);
    make_log_of_size(c.size);
    QvDestination::FileLogger logger(log_);
    // The rotated name holds the time to the second. The clock may tick during the write, so each
    // second from before to after gives an acceptable name.
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(logger.write_log("Info: line\n"), 0);
    const std::time_t after = std::time(nullptr);

    const auto rotated = rotated_files();
    if (!c.rotates) {
      EXPECT_TRUE(rotated.empty());
      EXPECT_GT(fs::file_size(log_), c.size);
      continue;
    }
    ASSERT_EQ(rotated.size(), 1u);
    std::set<std::string> expected;
    for (std::time_t t = before; t <= after; ++t) {
      expected.insert(QvDestination::rotated_log_name(log_, local(t)));
    }
    EXPECT_TRUE(expected.count(rotated[0])) << rotated[0];
    // The old content moves as a whole, and the new log begins with the line that caused the
    // rotation.
    EXPECT_EQ(fs::file_size(rotated[0]), c.size);
    EXPECT_EQ(qv_test::mask_stamps(read_file(log_)), "[T] Info: line\n");
    // The next case expects exactly one rotated file, so this one must go.
    fs::remove(rotated[0]);
  }
}

TEST(RotatedLogName, PlainDecimalWithoutLeadingZeros) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* suffix;
  };
  const Case cases[] = {
      {2024, 3, 5, 7, 8, 9, ".2024-3-5H7-8-9"},
      {2024, 12, 31, 23, 59, 58, ".2024-12-31H23-59-58"},
      {2030, 1, 10, 0, 0, 0, ".2030-1-10H0-0-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    EXPECT_EQ(QvDestination::rotated_log_name("/x/module.log", tm),
              std::string("/x/module.log") + c.suffix);
  }
}

TEST_F(FileLoggerTest, FailedRotationLosesTheLineAndKeepsTheFile) {
  make_log_of_size(1000001);
  // Occupy every name the rotation can pick in the next seconds with a
  // non-empty directory, so that the rename fails.
  const std::time_t now = std::time(nullptr);
  // This covers six seconds, the current one included; a write after that would find a free name
  // and succeed.
  for (std::time_t t = now; t <= now + 5; ++t) {
    const fs::path blocker = QvDestination::rotated_log_name(log_, local(t));
    fs::create_directories(blocker / "keep");
  }
  QvDestination::FileLogger logger(log_);
  EXPECT_NE(logger.write_log("Info: lost\n"), 0);
  // The unchanged size shows that the line was not added to the oversized file either.
  EXPECT_EQ(fs::file_size(log_), 1000001u);
}

TEST_F(FileLoggerTest, MissingDirectoryLosesTheLine) {
  const std::string path = (dir_ / "absent" / "module.log").string();
  QvDestination::FileLogger logger(path);
  EXPECT_EQ(logger.write_log("Info: lost\n"), 1);
  // The logger reports the failure and does not create the directory.
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(FileLoggerTest, ConcurrentWritersProduceWholeLines) {
  QvDestination::FileLogger logger(log_);
  const std::string payload(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The other
    // captures outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.write_log("T" + std::to_string(t) + payload + "\n");
    });
  }
  for (auto& th : threads) th.join();

  std::ifstream in(log_);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const std::string masked = qv_test::mask_stamps(line);
    // The masked line is "[T] " with 4 characters, "T" and one digit, then the payload of 200, so
    // 206 in all. Mixed output from two threads would break the length or the text.
    ASSERT_EQ(masked.size(), 4 + 2 + payload.size()) << line;
    ASSERT_EQ(masked.substr(0, 5), "[T] T") << line;
    ASSERT_EQ(masked.substr(6), payload) << line;
  }
  EXPECT_EQ(count, 800);
}

// Records what the signal mask looked like inside the write and whether a
// signal raised there was delivered before the write ended.
volatile sig_atomic_t g_usr1_delivered = 0;
// The handler only sets a flag of type volatile sig_atomic_t, which a signal handler may write.
void on_usr1(int) { g_usr1_delivered = 1; }

class MaskProbe : public QvDestination::QvLogger {
 public:
  int write_log_impl(const std::string&) override {
    sigset_t current;
    // With a null new set the call changes nothing and only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    usr1_blocked = sigismember(&current, SIGUSR1) == 1;
    // raise sends the signal to the calling thread, and an unblocked one is handled before raise
    // returns. The flag read next therefore tells whether it was held.
    raise(SIGUSR1);
    delivered_inside = g_usr1_delivered != 0;
    return 0;
  }
  bool usr1_blocked = false;
  bool delivered_inside = false;
};

TEST(BlockedSignals, HeldDuringTheWriteAndDeliveredAfterwards) {
  struct sigaction action {}, old {};
  action.sa_handler = on_usr1;
  sigemptyset(&action.sa_mask);
  // The handler must be in place before the probe runs, because the default action of SIGUSR1 ends
  // the process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  QvDestination::set_blocked_signals(set);

  MaskProbe probe;
  g_usr1_delivered = 0;
  EXPECT_EQ(probe.write_log("x\n"), 0);
  EXPECT_TRUE(probe.usr1_blocked);
  EXPECT_FALSE(probe.delivered_inside);
  EXPECT_EQ(g_usr1_delivered, 1);  // pending signal arrives once unblocked
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  // The mask must return to what it was before the write, not simply to an empty one.
  EXPECT_EQ(sigismember(&after, SIGUSR1), sigismember(&before, SIGUSR1));
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));

  // The default again: nothing blocked.
  sigemptyset(&set);
  // This also keeps the setting from reaching loggers in later tests.
  QvDestination::set_blocked_signals(set);
  MaskProbe unblocked;
  g_usr1_delivered = 0;
  unblocked.write_log("x\n");
  EXPECT_FALSE(unblocked.usr1_blocked);
  EXPECT_TRUE(unblocked.delivered_inside);

  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
