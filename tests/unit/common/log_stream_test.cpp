/*
 * Drives the log stream with one-statement messages and checks which destinations get them, in
 * what order and in what form. Each message is a temporary, so it is complete when its statement
 * ends and the test can read the result straight away. Recording destinations append to one
 * journal per test, which makes the order across destinations visible; other tests capture
 * standard output or read a file back. The destination lists and the tag are static, so the
 * fixture clears them before and after each of its tests.
 */
#include "common/logger/log_stream.h"
#include "tests/unit/common/log_line_helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iomanip>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reaches the process-wide configuration so each test starts from scratch.
struct LogConfig : QvLogStream {
  static void reset() {
    log_level_mask_default_loggers_.clear();
    default_loggers_.clear();
    tag_.clear();
  }
  static void set_tag(const std::string& tag) { tag_ = tag; }
};

using Journal = std::shared_ptr<std::vector<std::string>>;

// Records "<name>|<line>" for every line it receives; the date-time prefix
// is checked and removed.
class Recorder : public QvDestination::QvLogger {
 public:
  // `destroyed` must outlive the recorder. One left in the static lists dies only in TearDown,
  // after the test's locals are gone, so tests pass the flag just to recorders that die inside the
  // test body.
  Recorder(std::string name, Journal journal, bool* destroyed = nullptr)
      : name_(std::move(name)), journal_(std::move(journal)), destroyed_(destroyed) {}
  ~Recorder() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  int write_log_impl(const std::string& line) override {
    const std::string masked = qv_test::mask_stamps(line);
    EXPECT_EQ(masked.rfind("[T] ", 0), 0u) << line;
    // Cuts the four characters of "[T] "; a line without the prefix has already failed the check
    // above and is recorded whole.
    journal_->push_back(name_ + "|" + masked.substr(masked.rfind("[T] ", 0) == 0 ? 4 : 0));
    return 1;  // a non-zero result must not stop the other destinations
  }

 private:
  std::string name_;
  Journal journal_;
  bool* destroyed_;
};

class Throwing : public QvDestination::QvLogger {
 public:
  int write_log_impl(const std::string&) override { throw std::runtime_error("disk gone"); }
};

std::unique_ptr<QvDestination::QvLogger> rec(const std::string& name, const Journal& j) {
  return std::make_unique<Recorder>(name, j);
}

// The list setter takes a Level, hence the cast. InfoMask is 7, the bits of Error (1), Warning (2)
// and Info (4) together.
QvLogLvl::Level mask(QvLogLvl::MaskLevel m) { return static_cast<QvLogLvl::Level>(m); }

class LogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { LogConfig::reset(); }
  void TearDown() override { LogConfig::reset(); }
  Journal j = std::make_shared<std::vector<std::string>>();
  using Lines = std::vector<std::string>;
};

TEST(LogLevels, NameTable) {
  EXPECT_EQ(QvLogLvl::log_levels_info_.size(), 22u);
  // 5 joins the bits of Error and Info but has no name of its own, so it is Unknown, as is 0; 3
  // and 7 do have mask names.
  const std::pair<unsigned, const char*> cases[] = {
      {1, "Error"},     {2, "Warning"},       {3, "WarningMask"}, {4, "Info"},
      {5, "Unknown"},   {7, "InfoMask"},      {255, "Debug4Mask"}, {0x800, "FuncAny"},
      {0xF00, "FuncAll"}, {0x20000, "SqlReq"}, {0, "Unknown"}};
  for (const auto& [value, name] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(QvLogLvl::to_string(static_cast<QvLogLvl::Level>(value)), name);
  }
}

TEST_F(LogStreamTest, MainConfigurationRoutesEachWrittenLevelOnce) {
  QvLogStream::set_default_loggers(rec("file", j), rec("out", j));
  QvLogStream::set_log_level_logger(QvLogLvl::Error, rec("efile", j), rec("eout", j));

  QvLogStream(QvLogLvl::Error) << "e " << 42 << std::endl;
  QvLogStream(QvLogLvl::Warning) << "w\n";
  QvLogStream(QvLogLvl::Info) << "i" << '\n';
  QvLogStream(QvLogLvl::Debug) << "d\n";
  QvLogStream(QvLogLvl::Debug4) << "d4\n";
  QvLogStream(QvLogLvl::Measure) << "m\n";

  // Error has a list of its own, so the default list does not get it too. The last three messages
  // reach nobody with these settings, and within a list the destinations are served in the order
  // they were passed.
  EXPECT_EQ(*j, (Lines{"efile|Error: e 42\n", "eout|Error: e 42\n", "file|Warning: w\n",
                       "out|Warning: w\n", "file|Info: i\n", "out|Info: i\n"}));
}

TEST_F(LogStreamTest, WithoutAnyDestinationStandardOutputGetsThePrefixedLine) {
  testing::internal::CaptureStdout();
  QvLogStream(QvLogLvl::Error) << "nowhere to go" << std::endl;
  QvLogStream(QvLogLvl::Debug) << "dropped" << std::endl;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(qv_test::mask_stamps(out), "[T] Error: nowhere to go\n") << out;
}

TEST_F(LogStreamTest, FirstMatchingEmptyEntrySelectsTheDefaultList) {
  QvLogStream::set_log_level_logger(QvLogLvl::Error);  // empty list
  QvLogStream::set_log_level_logger(mask(QvLogLvl::InfoMask), rec("info", j));
  QvLogStream::set_default_loggers(rec("default", j));
  // Error (1) also matches InfoMask (7), but the search stops at its own empty entry and falls
  // back to the default list, so `info` sees just the Info line.
  QvLogStream(QvLogLvl::Error) << "e\n";
  QvLogStream(QvLogLvl::Info) << "i\n";
  EXPECT_EQ(*j, (Lines{"default|Error: e\n", "info|Info: i\n"}));
}

TEST_F(LogStreamTest, EveryMatchingMaskListFromTheFirstMatchOn) {
  QvLogStream::set_log_level_logger(mask(QvLogLvl::InfoMask), rec("info", j));
  QvLogStream::set_log_level_logger(QvLogLvl::Error, rec("error", j));
  testing::internal::CaptureStdout();
  QvLogStream(QvLogLvl::Error) << "e\n";
  QvLogStream(QvLogLvl::Warning) << "w\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The order is not that of the calls: Error (1) comes before InfoMask (7) although it was set
  // second. Warning (2) shares a bit with 7 alone.
  EXPECT_EQ(*j, (Lines{"error|Error: e\n", "info|Error: e\n", "info|Warning: w\n"}));
}

TEST_F(LogStreamTest, OwnDestinationsAreTheOnlyOnesAndDieWithTheMessage) {
  QvLogStream::set_default_loggers(rec("default", j));
  bool destroyed = false;
  QvLogStream(QvLogLvl::Info, std::make_unique<Recorder>("own", j, &destroyed), rec("own2", j))
      << "x\n";
  // The temporary owns both destinations and is gone at the end of the statement above, so the
  // flag is already set.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(*j, (Lines{"own|Info: x\n", "own2|Info: x\n"}));
}

TEST_F(LogStreamTest, SettingAListAgainReplacesAndDestroysTheOldOne) {
  bool old_default = false, old_error = false;
  QvLogStream::set_default_loggers(std::make_unique<Recorder>("d1", j, &old_default));
  QvLogStream::set_log_level_logger(QvLogLvl::Error,
                                    std::make_unique<Recorder>("e1", j, &old_error));
  QvLogStream::set_default_loggers(rec("d2", j));
  QvLogStream::set_log_level_logger(QvLogLvl::Error, rec("e2", j));
  EXPECT_TRUE(old_default);
  EXPECT_TRUE(old_error);
  QvLogStream(QvLogLvl::Error) << "e\n";
  QvLogStream(QvLogLvl::Info) << "i\n";
  EXPECT_EQ(*j, (Lines{"e2|Error: e\n", "d2|Info: i\n"}));
}

TEST_F(LogStreamTest, AThrowingDestinationDoesNotStopTheOthers) {
  // The throwing destination stands first, so the recorder gets its line only if delivery goes on
  // after the exception.
  QvLogStream::set_default_loggers(std::make_unique<Throwing>(), rec("after", j));
  EXPECT_NO_THROW(QvLogStream(QvLogLvl::Warning) << "still here\n");
  EXPECT_EQ(*j, Lines{"after|Warning: still here\n"});
}

TEST_F(LogStreamTest, InsertionsUnknownLevelAndTag) {
  QvLogStream::set_default_loggers(rec("d", j));
  const std::string quoted_text = "a\"b\\c";
  // std::quoted puts a backslash before the inner quote and the backslash; the path gets its
  // quotes from Boost's own inserter.
  QvLogStream(static_cast<QvLogLvl::Level>(5))
      << std::quoted(quoted_text) << " " << boost::filesystem::path("/tmp/a b") << " " << 7u
      << " " << -3L << '\n';
  LogConfig::set_tag("tag");
  QvLogStream(QvLogLvl::Info) << "tagged\n";
  EXPECT_EQ(*j, (Lines{"d|Unknown: \"a\\\"b\\\\c\" \"/tmp/a b\" 7 -3\n",
                       "d|tag[" + std::to_string(getpid()) + "] Info: tagged\n"}));
}

TEST_F(LogStreamTest, OpenLineContinuesWithTheNextMessagesPrefix) {
  const auto dir = boost::filesystem::temp_directory_path() /
                   boost::filesystem::unique_path("qv-log-%%%%-%%%%");
  boost::filesystem::create_directories(dir);
  const std::string file = (dir / "module.log").string();
  QvLogStream::set_default_loggers(QvDestination::File(file), QvDestination::Stdout());

  testing::internal::CaptureStdout();
  QvLogStream(QvLogLvl::Info) << "open ";
  // No line end is added to the open message, so this prefix lands in the middle of the line and
  // masking has two stamps to replace.
  QvLogStream(QvLogLvl::Warning) << "closed\n";
  const std::string out = testing::internal::GetCapturedStdout();

  // The file is read while its destination is still installed, so the text must have reached it by
  // now without a close.
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  const std::string line = "[T] Info: open [T] Warning: closed\n";
  EXPECT_EQ(qv_test::mask_stamps(content), line) << content;
  EXPECT_EQ(qv_test::mask_stamps(out), line) << out;
  boost::filesystem::remove_all(dir);
}

}  // namespace
