/*
 * Checks the queries about the host: the log file path, free space, file sizes and the hardware
 * platform. Each test arranges real conditions, such as a file system without space, a sparse
 * file, symbolic links or a fake tool on PATH, and compares the result together with the text
 * written to the output streams. Most failures here are reported by a message and a plain return
 * value, while a missing configuration file ends the process.
 */
#include "common/utils/host_queries.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/unit/common/scratch_root_helpers.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory that is also the installation root for the test; its
// configuration file is each test's own.
class HostQueries : public qv_test::ScratchRootTest {
 protected:
  // Without this, a test that writes no configuration of its own would find the one from the
  // scratch root.
  void SetUp() override { fs::remove(root_.main_config_file()); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the code under test opens it. Existing content is replaced.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  fs::path dir_{root_.path()};
};

// The last matching line wins, the key is case-sensitive, a leading '#' disables a line, tabs may
// separate key and value, and a carriage return at the end is dropped.
TEST_F(HostQueries, LogfileFollowsTheConfigurationRules) {
  const struct {
    const char* text;
    const char* expected;  // nullptr: the default under the root
  } cases[] = {
      {"logfile /var/a.log\nlogfile /var/b.log\n", "/var/b.log"},
      {"#logfile /var/a.log\nLOGFILE /var/b.log\n", nullptr},
      {"logfile\t\t/var/t.log\r\n", "/var/t.log"},
      {"user backup\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("etc/config.file", c.text);
    EXPECT_EQ(qv_utils_common::get_logfile(),
              c.expected ? std::string(c.expected) : dir_.string() + "/log/Qorvane.log");
  }
}

TEST_F(HostQueries, LogfileEndsTheProcessWithoutConfigurationFile) {
  EXPECT_EXIT(qv_utils_common::get_logfile(), testing::ExitedWithCode(1),
              "^Can't open config file: " + path("etc/config.file") + "\n$");
}

TEST_F(HostQueries, FreeSpaceComparesWithTheSize) {
  // /proc offers no space at all, which makes the border exact.
  EXPECT_TRUE(qv_utils_common::check_free_space("/proc", 0ULL));
  EXPECT_FALSE(qv_utils_common::check_free_space("/proc", 1ULL));
  EXPECT_TRUE(qv_utils_common::check_free_space(dir_.string(), 1ULL));
  // No file system can offer the largest 64-bit size, so this fails on every machine.
  EXPECT_FALSE(qv_utils_common::check_free_space(dir_.string(), ULLONG_MAX));

  testing::internal::CaptureStderr();
  // Even a size of 0 gives false here: a failed query does not count as enough space.
  EXPECT_FALSE(qv_utils_common::check_free_space(path("missing"), 0ULL));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't call statfs for: " + path("missing") + ": No such file or directory\n");
}

TEST_F(HostQueries, FreeSpaceAgainstAFileSize) {
  write("empty", "");
  write("one", "x");
  // A sparse file a gigabyte larger than the free space.
  struct statfs st {};
  ASSERT_EQ(statfs(dir_.c_str(), &st), 0);
  // Available blocks times block size is the free space in bytes. The extra 2^30 bytes keep the
  // file too large even if some space is freed while the test runs.
  const off_t beyond = static_cast<off_t>(st.f_bavail * st.f_bsize) + (1LL << 30);
  { std::ofstream(path("huge")); }
  // truncate needs an existing file and changes only its length, so no disk space is used for the
  // gigabytes.
  ASSERT_EQ(truncate(path("huge").c_str(), beyond), 0);

  // An empty file fits even where no space is available, as 0 is not more than 0.
  EXPECT_TRUE(qv_utils_common::check_free_space("/proc", path("empty")));
  EXPECT_FALSE(qv_utils_common::check_free_space("/proc", path("one")));
  EXPECT_TRUE(qv_utils_common::check_free_space(dir_.string(), path("one")));
  EXPECT_FALSE(qv_utils_common::check_free_space(dir_.string(), path("huge")));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(qv_utils_common::check_free_space(dir_.string(), path("missing")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Can't open: " + path("missing") + ": No such file or directory\n");
}

TEST_F(HostQueries, FileSizes) {
  write("data", std::string(1000, 'z'));
  fs::create_symlink(path("data"), path("link"));
  fs::create_symlink("abcdef", path("dangling6"));
  fs::create_directory(path("dir"));

  EXPECT_EQ(qv_utils_common::get_file_size(path("data")), 1000u);
  EXPECT_EQ(qv_utils_common::get_file_size(path("link")), 1000u);
  // The size of a link is the length of the path stored in it, 6 for "abcdef", and the target need
  // not exist. get_file_size follows the link instead.
  EXPECT_EQ(qv_utils_common::get_symlink_size(path("dangling6")), 6u);
  EXPECT_EQ(qv_utils_common::get_symlink_size(path("link")), path("data").size());

  // Both queries have the same signature, so one table can hold them. They return 0 on failure,
  // which is also the size of an empty file, so the message is what tells the two apart.
  const struct {
    unsigned long long (*query)(const std::string&);
    std::string path;
    std::string message;
  } failures[] = {
      {qv_utils_common::get_file_size, path("dir"),
       "get_file_size: wrong input file type" + path("dir") + "\n"},
      {qv_utils_common::get_file_size, path("missing"),
       "get_file_size: open input_file: " + path("missing") + ": : No such file or directory\n"},
      {qv_utils_common::get_symlink_size, path("data"),
       "get_symlink_size: wrong input file type" + path("data") + " is not a link!\n"},
      {qv_utils_common::get_symlink_size, path("missing"),
       "get_symlink_size: wrong input file type" + path("missing") + " is not a link!\n"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.query(f.path), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), f.message);
  }
}

TEST_F(HostQueries, HardwarePlatformRunsTheFirmwareTableTool) {
  // A stand-in for the firmware table tool, found first on PATH.
  fs::create_directories(path("bin"));
  // The value is copied because a later setenv may change the text that getenv points to.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The old directories stay on PATH, because the command still needs the system's grep.
  setenv("PATH", (path("bin") + ":" + old_path).c_str(), 1);

  // The script exits with 2 unless it is called with "-t system", so the arguments are checked
  // too.
  write("bin/dmidecode",
        "#!/bin/sh\n[ \"$1 $2\" = \"-t system\" ] || exit 2\n"
        "printf 'System Information\\n\\tManufacturer: Acme\\n\\tProduct Name: Box 9\\n\\tVersion: 1\\n'\n");
  // A file made by a stream is not executable. The mode stays when the second script is written
  // over this one.
  chmod(path("bin/dmidecode").c_str(), 0755);
  std::string output = "before\n";
  EXPECT_TRUE(qv_utils_common::get_hw_platform(output));
  // The result is appended to the caller's text, and only the two lines that grep selects are
  // added.
  EXPECT_EQ(output, "before\n\tManufacturer: Acme\n\tProduct Name: Box 9\n");

  // Without privileges the tool prints nothing on standard output and grep fails.
  write("bin/dmidecode", "#!/bin/sh\necho '/dev/mem: Permission denied' >&2\nexit 1\n");
  output = "before\n";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qv_utils_common::get_hw_platform(output));
  const std::string log = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // On failure the caller's text stays as it was, and the log shows that text as the command
  // output.
  EXPECT_EQ(output, "before\n");
  EXPECT_NE(log.find("bool qv_utils_common::get_hw_platform(std::string&): the following command "
                     "produced an error: dmidecode -t system|grep 'Manufacturer\\|Product'\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("command output: before\n"), std::string::npos) << log;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << "the tool's own error is not captured";

  // The environment belongs to the whole process, so later tests would otherwise search the
  // scratch directory.
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
