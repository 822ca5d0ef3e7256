#include "common/utils/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/common/scratch_root_helpers.h"

namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(RegularFile, OpensOnlyARegularFileAtItsOwnName) {
  qv_test::TempDir dir;
  const std::string host = dir.path() + "/host-file";
  write_file(host, "host secret");
  struct Case {
    const char* what;
    void (*make)(const std::string& path, const std::string& host);
    const char* error;  // "" when it opens
    bool refused;
  };
  const Case cases[] = {
      {"regular file", [](const std::string& p, const std::string&) { write_file(p, "image"); }, "",
       false},
      {"link to a regular file",
       [](const std::string& p, const std::string& h) { fs::create_symlink(h, p); },
       " is a symbolic link", true},
      {"dangling link",
       [](const std::string& p, const std::string&) { fs::create_symlink("/nonexistent", p); },
       " is a symbolic link", true},
      // Opened without waiting for a writer: the test would hang otherwise.
      {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is a FIFO", true},
      {"directory", [](const std::string& p, const std::string&) { fs::create_directory(p); },
       " is a directory", true},
      // A second name of a host file reads that file as well as a link does.
      {"hard link to a host file",
       [](const std::string& p, const std::string& h) { fs::create_hard_link(h, p); },
       " has 2 names (hard links)", true},
      {"nothing", [](const std::string&, const std::string&) {}, ": No such file or directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/7";
    fs::remove_all(path);
    c.make(path, host);
    qv_utils_common::RegularFile file;
    const bool opened = file.open(path);
    EXPECT_EQ(opened, *c.error == '\0');
    EXPECT_EQ(file.refused(), c.refused);
    if (opened) {
      std::string content;
      ASSERT_TRUE(file.read_rest(content));
      EXPECT_EQ(content, "image");
      EXPECT_TRUE(S_ISREG(file.status().st_mode));
      continue;
    }
    EXPECT_EQ(file.descriptor(), -1);
    EXPECT_NE(file.error().find(path + c.error), std::string::npos) << file.error();
  }
  // A device is refused without being opened.
  qv_utils_common::RegularFile device;
  EXPECT_FALSE(device.open("/dev/null"));
  EXPECT_TRUE(device.refused());
  EXPECT_EQ(device.error(), "not a regular file: /dev/null is a character device");
}

TEST(RegularFile, KnowsWhetherANameStillShowsTheOpenFile) {
  // What a rename by name moved can be told from the descriptor: the open
  // file is at a name exactly while that name shows its device and inode.
  qv_test::TempDir dir;
  const std::string name = dir.path() + "/7";
  const std::string moved = dir.path() + "/moved";
  write_file(name, "image");
  qv_utils_common::RegularFile file;
  ASSERT_TRUE(file.open(name));
  EXPECT_TRUE(file.is_at(name));
  fs::rename(name, moved);
  EXPECT_FALSE(file.is_at(name));
  EXPECT_TRUE(file.is_at(moved));
  // Another entry given the name: neither a link to the file nor a copy of it is the file.
  fs::create_symlink(moved, name);
  EXPECT_FALSE(file.is_at(name));
  fs::remove(name);
  fs::copy_file(moved, name);
  EXPECT_FALSE(file.is_at(name));
  file.close();
  EXPECT_FALSE(file.is_at(moved));
}

}  // namespace
