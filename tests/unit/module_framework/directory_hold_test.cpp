#include "module_framework/directory_hold.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include <boost/filesystem/exception.hpp>

#include "common/utils/signal_guard.h"
#include "tests/unit/common/scratch_root_helpers.h"

namespace {

namespace fs = std::filesystem;
using qv_test::TempDir;
using R = qv_directory_hold::result;

// Whether some other descriptor holds `path` now (a fresh hold is refused).
bool held_elsewhere(const std::string& path) {
  qv_directory_hold probe;
  std::string reason;
  return probe.take(path, false, reason) == R::held_by_other;
}

TEST(DirectoryHold, OneHolderAtATimeUntilItsDescriptorCloses) {
  TempDir tmp;
  const std::string path = tmp.path() + "/w/x.rest";
  std::string reason;
  {
    qv_directory_hold first;
    ASSERT_EQ(first.take(path, true, reason), R::held);
    EXPECT_TRUE(fs::is_directory(path));
    qv_directory_hold second;
    EXPECT_EQ(second.take(path, true, reason), R::held_by_other);
    EXPECT_EQ(second.take(path, false, reason), R::held_by_other);
    EXPECT_FALSE(second.held());
  }
  qv_directory_hold after;
  EXPECT_EQ(after.take(path, false, reason), R::held);
  EXPECT_EQ(qv_directory_hold().take(tmp.path() + "/none", false, reason), R::missing);
  EXPECT_FALSE(fs::exists(tmp.path() + "/none"));
}

// A run opens the directory just as its holder removes it at its end (and
// a third run may make it anew): the lock then lies on a directory that the
// name no longer leads to, and only the directory under the name counts.
TEST(DirectoryHold, DirectoryReplacedBetweenOpenAndLockIsTakenAgain) {
  const struct {
    const char* name;
    bool create;
    bool made_anew;  // another run makes the directory again at once
    R result;
  } cases[] = {
      {"removed, made by this run", true, false, R::held},
      {"removed and made anew by another run", true, true, R::held},
      {"removed, not to be made", false, false, R::missing},
      {"made anew by another run, not to be made", false, true, R::held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.path() + "/x.rest";
    fs::create_directories(path);
    int opens = 0;
    const auto replace = [&] {
      if (++opens > 1) return;
      fs::remove_all(path);
      if (c.made_anew) fs::create_directories(path);
    };
    qv_directory_hold hold;
    std::string reason;
    ASSERT_EQ(hold.take(path, c.create, reason, replace), c.result);
    if (c.result == R::held) {
      EXPECT_EQ(opens, 2);
      EXPECT_TRUE(held_elsewhere(path)) << "the hold lies on the directory under the name";
    }
  }
}

TEST(DirectoryHold, OnlyAChildGivenTheDescriptorKeepsTheHoldAfterItsTaker) {
  // qvfd is given the hold of the directory it writes into; other children
  // of the process are not.
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "given" : "not given");
    TempDir tmp;
    const std::string path = tmp.path() + "/x.rest";
    std::string reason;
    pid_t child = 0;
    FILE* out = nullptr;
    {
      qv_directory_hold hold;
      ASSERT_EQ(hold.take(path, true, reason), R::held);
      out = qv_utils_common::spawn_shell_command("exec sleep 60", child,
                                                 given ? hold.descriptor() : -1);
      ASSERT_NE(out, nullptr);
    }
    // The taker's descriptor is closed; the child still runs.
    EXPECT_EQ(held_elsewhere(path), given);
    kill(child, SIGKILL);
    qv_utils_common::finish_shell_command(out, child);
    EXPECT_FALSE(held_elsewhere(path));
  }
}

TEST(DirectoryHold, PathThatIsNoDirectoryIsAFileSystemError) {
  TempDir tmp;
  const std::string file = tmp.path() + "/x.rest";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::string reason;
  for (const bool create : {true, false}) {
    qv_directory_hold hold;
    EXPECT_THROW(hold.take(file, create, reason), boost::filesystem::filesystem_error);
    EXPECT_FALSE(hold.held());
  }
}

}  // namespace
