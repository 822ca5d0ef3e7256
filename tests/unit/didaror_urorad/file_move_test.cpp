/*
 * Runs the file moves of shared_dir_move on real files, through move_file and through
 * copy_then_remove called directly. The fixture gives each test its own empty directory under the
 * system's temporary directory and deletes it afterwards. The tests look at both ends of a move:
 * after success the source is gone and the target holds its bytes, after failure an existing
 * source is still there and the target directory is empty.
 */
#include "didaror_urorad/file_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

class FileMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs from sharing a directory.
    dir_ = fs::temp_directory_path() /
           ("file_move_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileMoveTest, CopyRoadKeepsContentReplacesTargetAndLeavesNoTemporary) {
  // Three MiB and 17 bytes: the odd tail shows up a copy that handles only full blocks.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 gen(7);
  for (char& c : content) c = static_cast<char>(gen());
  write_file(dir_ / "src", content);
  fs::create_directory(dir_ / "out");
  write_file(dir_ / "out" / "dst", "old content");

  std::string error;
  ASSERT_TRUE(shared_dir_move::copy_then_remove((dir_ / "src").string(), (dir_ / "out" / "dst").string(), error))
      << error;
  EXPECT_FALSE(fs::exists(dir_ / "src"));
  EXPECT_EQ(read_file(dir_ / "out" / "dst"), content);
  // dst must be the only entry; a leftover temporary file would raise the count to 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1);
}

TEST_F(FileMoveTest, FailuresKeepTheSourceAndLeaveNothingAtTheTarget) {
  struct Case {
    const char* name;
    bool source_exists;
    bool target_dir_exists;
  };
  const Case cases[] = {
      {"missing source", false, true},
      {"missing target directory", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.source_exists) write_file(dir_ / "src", "payload");
    if (c.target_dir_exists) fs::create_directory(dir_ / "out");
    for (bool copy_road : {false, true}) {
      SCOPED_TRACE(copy_road ? "copy road" : "rename road");
      std::string error;
      const std::string from = (dir_ / "src").string(), to = (dir_ / "out" / "dst").string();
      const bool ok = copy_road ? shared_dir_move::copy_then_remove(from, to, error)
                                : shared_dir_move::move_file(from, to, error);
      EXPECT_FALSE(ok);
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(fs::exists(dir_ / "src"), c.source_exists);
      // is_empty throws on a path that does not exist, so this is checked only where out was made.
      if (c.target_dir_exists) {
        EXPECT_TRUE(fs::is_empty(dir_ / "out"));
      }
    }
  }
}

TEST_F(FileMoveTest, SourceThatCannotBeRemovedIsNotDuplicated) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove from a read-only directory";
  fs::create_directory(dir_ / "ro");
  write_file(dir_ / "ro" / "src", "payload");
  fs::create_directory(dir_ / "out");
  // Removing a file needs write permission on its directory, so src can still be read and copied
  // but not removed.
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  std::string error;
  EXPECT_FALSE(shared_dir_move::copy_then_remove((dir_ / "ro" / "src").string(),
                                                 (dir_ / "out" / "dst").string(), error));
  // Write permission comes back here because TearDown must delete ro and its file.
  fs::permissions(dir_ / "ro", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(dir_ / "ro" / "src"));
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

}  // namespace
