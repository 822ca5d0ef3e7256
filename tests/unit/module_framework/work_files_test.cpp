/*
 * Checks how a module names, packs and unpacks its work files and how it picks and holds a restore
 * directory, using real directories, tar archives and captured log output. Each test sets options_
 * on a TestModule first and then calls the framework method, because paths are derived from the
 * options. The snapshot tests share a fixture that builds a .snap file for a second module to
 * unpack. The restore tests run several modules against one directory in a fixed order, since the
 * result depends on which of them holds it at that moment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/utils/command_runner.h"
#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

namespace fs = std::filesystem;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::TestModule;
using qv_test::write_file;

TEST(WorkFiles, NamesFollowTheCurrentOptions) {
  // Autonomous mode changes just the archive name, which gains .qvfd. The third row shows plain
  // joining: "/w/" and "a" give "/w//a", with the double slash kept.
  const struct {
    const char* dir;
    bool autonomous;
    const char* archive;
    const char* snapshot;
    const char* snap_dir;
    const char* leveldb;
    const char* meta;
  } cases[] = {
      {"/w", false, "/w/a", "/w/a.snap", "/w/a.snap_dir", "/w/a.snap_dir/leveldb",
       "/w/a.snap_dir/a.meta"},
      {"/w", true, "/w/a.qvfd", "/w/a.snap", "/w/a.snap_dir", "/w/a.snap_dir/leveldb",
       "/w/a.snap_dir/a.meta"},
      {"/w/", false, "/w//a", "/w//a.snap", "/w//a.snap_dir", "/w//a.snap_dir/leveldb",
       "/w//a.snap_dir/a.meta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    TestModule m;
    // The options change after construction, so a name computed and stored in the constructor
    // would fail here.
    m.options_.tmp_operation_directory = c.dir;
    m.options_.archive_name = "a";
    m.options_.autonomous = c.autonomous;
    EXPECT_EQ(m.archive_filename(), c.archive);
    EXPECT_EQ(m.snapshot_filename(), c.snapshot);
    EXPECT_EQ(m.snapshot_directory_path(), c.snap_dir);
    EXPECT_EQ(m.leveldb_directory_path(), c.leveldb);
    EXPECT_EQ(m.meta_filename(), c.meta);
  }
}

TEST(WorkFiles, MetaFileIsTakenAsItIsAndOtherExtensionsAreRefused) {
  TestModule m;
  m.options_.tmp_operation_directory = "/nonexistent/w";
  // Neither /x/base.meta nor the work directory exists, yet the result is 0: a .meta path is
  // stored without being opened, and no snapshot directory is set.
  EXPECT_EQ(m.unpack_snapshot_file("/x/base.meta"), 0);
  EXPECT_EQ(m.options_.resolved_meta_file, "/x/base.meta");
  EXPECT_EQ(m.reference_snapshot_directory_path(), "");

  // The extension must be exactly ".snap" at the very end: upper case, no extension, ".snap" in a
  // parent directory and a trailing slash each give 12.
  for (const char* file : {"/x/base.SNAP", "/x/base", "/x.snap/base", "/x/base.snap/"}) {
    SCOPED_TRACE(file);
    TestModule other;
    other.options_.tmp_operation_directory = "/nonexistent/w";
    testing::internal::CaptureStdout();
    EXPECT_EQ(other.unpack_snapshot_file(file), 12);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: Invalid snapshot file extension: \"" + std::string(file) + "\"\n"),
              std::string::npos)
        << out;
    // A refused name leaves both results empty, so later steps can't pick up a half-set path.
    EXPECT_EQ(other.options_.resolved_meta_file, "");
    EXPECT_EQ(other.reference_snapshot_directory, "");
  }
}

// A work directory whose name needs quoting in a shell command.
class SnapshotFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The apostrophe would end a single-quoted shell word early, so pack and unpack commands work
    // here just when they quote their paths.
    work = tmp.path() + "/it's a work dir";
    elsewhere = tmp.path() + "/elsewhere";
    fs::create_directories(work);
    fs::create_directories(elsewhere);
  }

  // Packs a snapshot directory holding `files` into <work>/a.snap.
  void pack(const std::vector<std::string>& files) {
    // Uses its own module, so the one under test starts without any state from packing. Each file
    // holds "content of " plus its name, which lets a test recognise it after unpacking.
    TestModule m;
    m.options_.tmp_operation_directory = work;
    m.options_.archive_name = "a";
    fs::create_directories(m.snapshot_directory_path());
    for (const auto& f : files) write_file(m.snapshot_directory_path() + "/" + f, "content of " + f);
    ASSERT_EQ(m.pack_snapshot_file(), 0);
    // Removes the packed source, so files found after unpacking must come from the archive and not
    // be left over from here.
    fs::remove_all(m.snapshot_directory_path());
    ASSERT_TRUE(fs::is_regular_file(work + "/a.snap"));
  }

  TempDir tmp;
  std::string work;
  std::string elsewhere;
};

TEST_F(SnapshotFiles, PackAndUnpackRoundTrip) {
  pack({"a.meta", "vms_disks.json"});
  const std::string given = elsewhere + "/base.snap";
  // Moving and renaming the file separates the names involved: the target directory follows the
  // given file name but lies in the work directory, giving <work>/base.snap_dir, not
  // <elsewhere>/base.snap_dir or <work>/a.snap_dir.
  fs::rename(work + "/a.snap", given);
  fs::create_directories(work + "/base.snap_dir/stale");  // from an earlier run

  TestModule m;
  m.options_.tmp_operation_directory = work;
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.unpack_snapshot_file(given), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string dir = work + "/base.snap_dir";
  EXPECT_NE(out.find("Warning: int QvModuleUniversal::unpack_snapshot_file(const string&): Removing "
                     "already existing directory " + dir),
            std::string::npos)
      << out;
  EXPECT_EQ(m.reference_snapshot_directory_path(), dir);
  // The metafile is found by searching the unpacked content: it is still a.meta although the
  // snapshot is now called base.snap.
  EXPECT_EQ(m.options_.resolved_meta_file, dir + "/a.meta");
  EXPECT_EQ(read_file(dir + "/vms_disks.json"), "content of vms_disks.json");
  // An existing target is removed as a whole before unpacking. Without that, files of an earlier
  // snapshot would mix with the new ones.
  EXPECT_FALSE(fs::exists(dir + "/stale"));
  EXPECT_FALSE(fs::exists(given)) << "the obsolete snapshot file stays";
}

TEST_F(SnapshotFiles, AutonomousUnpackKeepsTheGivenFile) {
  pack({"a.meta"});
  TestModule m;
  m.options_.tmp_operation_directory = work;
  // This option decides whether the snapshot file survives a successful unpack; in the round trip
  // above it is removed.
  m.options_.autonomous = true;
  EXPECT_EQ(m.unpack_snapshot_file(work + "/a.snap"), 0);
  EXPECT_EQ(m.options_.resolved_meta_file, work + "/a.snap_dir/a.meta");
  EXPECT_TRUE(fs::exists(work + "/a.snap"));
}

TEST_F(SnapshotFiles, SnapshotWithoutMetaFileFails) {
  pack({"vms_disks.json"});
  TestModule m;
  m.options_.tmp_operation_directory = work;
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.unpack_snapshot_file(work + "/a.snap"), 12);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: int QvModuleUniversal::unpack_snapshot_file(const string&)Snapshot "
                     "doesn't contain any metafile!\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(m.options_.resolved_meta_file, "");
  // The unpacked files stay in place after this failure, so they can still be looked at.
  EXPECT_TRUE(fs::exists(work + "/a.snap_dir/vms_disks.json"));
  EXPECT_FALSE(fs::exists(work + "/a.snap"));  // removed before the search
}

TEST_F(SnapshotFiles, BrokenSnapshotFailsAndStays) {
  const std::string given = elsewhere + "/base.snap";
  write_file(given, "not a gzip tar archive");
  TestModule m;
  m.options_.tmp_operation_directory = work;
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.unpack_snapshot_file(given), 12);
  const std::string out = testing::internal::GetCapturedStdout();
  // Two kinds of quote meet here: the first opens the log's quoting of the whole command, the next
  // one the shell quoting of the path. The file lies in elsewhere, whose path has no apostrophe of
  // its own, so it appears unchanged.
  EXPECT_NE(out.find("unpack_snapshot_file(const string&): command: '/bin/tar tzvf '" + given + "' "),
            std::string::npos)
      << out;
  // tar exits with 2 on a fatal error. The failing command is the listing (t), which runs before
  // anything is extracted.
  EXPECT_NE(out.find("' returned code: 2 result: "), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(given));
  // The directory is already named and created when the listing fails, so it is left empty, while
  // the given file is kept.
  EXPECT_EQ(m.reference_snapshot_directory, work + "/base.snap_dir");
  EXPECT_TRUE(fs::is_empty(work + "/base.snap_dir"));
}

// A snapshot comes from outside and is unpacked by root: as data. Each
// snapshot holds a.meta and the member of its case, all recorded as owned by
// 1234:1234, the top directory "./" with mode 7777.
TEST_F(SnapshotFiles, SnapshotIsUnpackedAsData) {
  using Add = std::function<void(const std::string& staging)>;
  const struct Case {
    const char* what;
    Add add;
    char refused_type;  // the listed type of the refused member; 0: unpacked
  } cases[] = {
      {"set-id and sticky bits",
       [](const std::string& staging) {
         write_file(staging + "/tool", "#!/bin/sh\n");
         // 06755 is set-uid (04000) plus set-gid (02000) plus 0755.
         fs::permissions(staging + "/tool", static_cast<fs::perms>(06755));
         fs::create_directory(staging + "/shared");
         // 03777 is set-gid (02000) plus sticky (01000) plus 0777, here on a directory.
         fs::permissions(staging + "/shared", static_cast<fs::perms>(03777));
       },
       0},
      {"FIFO", [](const std::string& staging) { ASSERT_EQ(mkfifo((staging + "/pipe").c_str(), 0644), 0); },
       'p'},
      // Its name would start a log line of its own if written as it is.
      {"symbolic link",
       [](const std::string& staging) {
         fs::create_symlink("/etc/passwd", staging + "/link\nInfo: forged line");
       },
       'l'},
      {"hard link",
       [](const std::string& staging) {
         write_file(staging + "/data", "data");
         // Both names share one inode, so tar stores the first it meets as a file and the other as
         // a link to it. Either order yields one member listed as 'h'.
         fs::create_hard_link(staging + "/data", staging + "/again");
       },
       'h'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string staging = tmp.path() + "/staging";
    const std::string given = elsewhere + "/base.snap";
    const std::string dir = work + "/base.snap_dir";
    // All cases use the same paths, so leftovers of the previous case must go first. A base.snap
    // kept by a refused case is overwritten by tar below.
    fs::remove_all(staging);
    fs::remove_all(dir);
    fs::create_directory(staging);
    write_file(staging + "/a.meta", "meta");
    c.add(staging);
    // Packing "." makes the top directory a member too, so its mode would be applied to the target
    // directory itself if tar restored modes.
    fs::permissions(staging, static_cast<fs::perms>(07777));
    std::string output;
    // Run by root, tar restores recorded owners and modes by default. The made-up id 1234 shows
    // whether that happened.
    ASSERT_EQ(qv_utils_common::execute_command(
                  "cd " + qv_utils_common::quote_string(staging) + " && /bin/tar czf " +
                      qv_utils_common::quote_string(given) + " --owner=1234 --group=1234 --numeric-owner .",
                  output),
              0)
        << output;

    TestModule m;
    m.options_.tmp_operation_directory = work;
    testing::internal::CaptureStdout();
    const int result = m.unpack_snapshot_file(given);
    const std::string out = testing::internal::GetCapturedStdout();

    if (c.refused_type == 0) {
      ASSERT_EQ(result, 0) << out;
      EXPECT_EQ(m.options_.resolved_meta_file, dir + "/a.meta");
      EXPECT_TRUE(fs::is_regular_file(dir + "/tool"));
      EXPECT_TRUE(fs::is_directory(dir + "/shared"));
      // The recursive iterator doesn't yield its starting directory, so dir is added by hand; it
      // is the entry that could take the mode of "./".
      std::vector<std::string> paths{dir};
      for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.push_back(entry.path());
      for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // The mask 07000 covers the set-uid, set-gid and sticky bits together.
        EXPECT_EQ(st.st_mode & 07000, 0u);
        EXPECT_NE(st.st_uid, 1234u);
        EXPECT_NE(st.st_gid, 1234u);
      }
    } else {
      EXPECT_EQ(result, 12);
      // One refused member rejects the whole snapshot: a.meta, a regular file, isn't extracted
      // either.
      EXPECT_TRUE(fs::is_empty(dir)) << "nothing is extracted";
      EXPECT_TRUE(fs::exists(given)) << "the snapshot file stays";
      EXPECT_EQ(m.options_.resolved_meta_file, "");
      // The message ends with the type letter that starts tar's listing line, for example 'p' for
      // the FIFO.
      const std::string error =
          "Error: int QvModuleUniversal::unpack_snapshot_file(const string&): snapshot file " + given +
          " is not unpacked: it may hold only regular files and directories, its listing shows: " +
          c.refused_type;
      EXPECT_NE(out.find(error), std::string::npos) << out;
      // A raw newline in the member name would put "Info: forged line" at the start of a line; the
      // log must hold it in escaped form.
      EXPECT_EQ(out.find("\nInfo: forged"), std::string::npos) << out;
    }
  }
}

TEST_F(SnapshotFiles, PackingAMissingDirectoryFails) {
  TestModule m;
  m.options_.tmp_operation_directory = work;
  m.options_.archive_name = "none";
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.pack_snapshot_file(), 12);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: Unable to pack snapshot file: "), std::string::npos) << out;
  EXPECT_NE(out.find("none.snap_dir"), std::string::npos) << out;  // the shell's message
  // A failed pack must leave no partial .snap behind that could later be taken for a usable one.
  EXPECT_FALSE(fs::exists(work + "/none.snap"));
}

TEST(RestoreDirectory, NamesAndResults) {
  // An autonomous record is an archive path: directory and extension are dropped, and so is the
  // text up to "_full_", matched in any letter case. "VM_FULL_a_full_b.qvfd" gives "a", the part
  // between the first and second marker. Without a marker the whole stem counts, as in "plain". A
  // non-empty archive_to_patch replaces the record in both modes, and its directory must already
  // exist: "12" gives 1 without it and 0 with it.
  const struct {
    bool autonomous;
    const char* record;
    const char* archive_to_patch;
    bool precreate;  // the resulting directory exists beforehand
    int result;
    const char* suffix;  // appended to the work directory
  } cases[] = {
      {false, "77", "", false, 0, "/77.rest"},
      {false, "77", "", true, 0, "/77.rest"},
      {true, "/arch/vm_full_x1.qvfd", "", false, 0, "/x1.rest"},
      {true, "/arch/VM_FULL_a_full_b.qvfd", "", false, 0, "/a.rest"},
      {true, "/arch/plain.qvfd", "", false, 0, "/plain.rest"},
      {true, "/arch/vm_full_.qvfd", "", false, 0, "/.rest"},
      {false, "77", "12", false, 1, "/12.rest"},
      {false, "77", "12", true, 0, "/12.rest"},
      {true, "/arch/vm_full_x1.qvfd", "12", true, 0, "/12.rest"},
      // A record or archive that is not a plain name would lead the restore
      // directory, which is removed after the restore, out of the work directory.
      {false, "../../victim", "", false, 1, ""},
      {false, "77", "../victim", false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " / " + c.archive_to_patch);
    TempDir tmp;
    const std::string work = tmp.path() + "/w";
    // Without precreate even the work directory is missing, so the method has to create the
    // parents as well.
    if (c.precreate) fs::create_directories(work + c.suffix);
    TestModule m;
    m.options_.tmp_operation_directory = work;
    m.options_.autonomous = c.autonomous;
    m.options_.record_id = c.record;
    m.options_.archive_to_patch = c.archive_to_patch;
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.define_restore_directory(), c.result);
    testing::internal::GetCapturedStdout();
    // The method redirects tmp_operation_directory itself to the restore directory. With a missing
    // "/12.rest" the option has changed although the call fails, whereas a refused name leaves it
    // at the work directory.
    EXPECT_EQ(m.options_.tmp_operation_directory, work + c.suffix);
    // The flag tells the rest of the run whether the directory is its own, so it must be set on
    // success alone.
    EXPECT_EQ(m.restore_directory_defined.load(), c.result == 0);
    if (c.result == 0) {
      EXPECT_TRUE(fs::is_directory(work + c.suffix));
    }
  }
  // Seen from <tmp>/w, "../../victim.rest" lies beside the test's own directory, so it is looked
  // for in the system's temporary directory.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "victim.rest"));
}

TEST(RestoreDirectory, ExistingDirectoryIsKept) {
  TempDir tmp;
  fs::create_directories(tmp.path() + "/77.rest");
  write_file(tmp.path() + "/77.rest/kept", "x");
  TestModule m;
  m.options_.tmp_operation_directory = tmp.path();
  m.options_.record_id = "77";
  EXPECT_EQ(m.define_restore_directory(), 0);
  // Taking over an existing directory succeeds without emptying it.
  EXPECT_EQ(read_file(tmp.path() + "/77.rest/kept"), "x");
}

// Two runs can come to one restore directory (archives a_full_X and
// b_full_X both restore into X.rest). The second one stops; neither its
// failure nor its shutdown touches the first one's files.
TEST(RestoreDirectory, DirectoryHeldByAnotherRunIsRefusedAndLeftAlone) {
  // Each row reaches 77.rest by another way: the plain record, the "77" after "_full_", and
  // archive_to_patch overriding record 78.
  const struct {
    const char* name;
    bool autonomous;
    const char* record;
    const char* archive_to_patch;
  } second_runs[] = {
      {"same record", false, "77", ""},
      {"autonomous archive of another VM", true, "/arch/b_full_77.qvfd", ""},
      {"archive to patch", false, "78", "77"},
  };
  TempDir tmp;
  const std::string work = tmp.path() + "/w";
  const std::string restore_dir = work + "/77.rest";
  // Held by pointer so that its hold can be ended in the middle of the test, while the directory
  // stays.
  auto first = std::make_unique<TestModule>();
  first->options_.tmp_operation_directory = work;
  first->options_.autonomous = true;
  first->options_.record_id = "/arch/a_full_77.qvfd";
  ASSERT_EQ(first->define_restore_directory(), 0);
  write_file(restore_dir + "/vm.config", "first");

  for (const auto& c : second_runs) {
    SCOPED_TRACE(c.name);
    TestModule second;
    // Restore mode with last set is the combination under which close_restore() removes the
    // directory in the test further down. The shutdown below thus runs with settings that ask for
    // removal, and must still spare a directory this module failed to take.
    second.options_.mode = QvModuleMode::Restore;
    second.options_.tmp_operation_directory = work;
    second.options_.autonomous = c.autonomous;
    second.options_.record_id = c.record;
    second.options_.archive_to_patch = c.archive_to_patch;
    second.last = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(second.define_restore_directory(), 1);
    // Called after the failed attempt, when the options may already name the first run's
    // directory.
    second.handle_shutdown_signal();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Error: virtual int QvModuleUniversal::define_restore_directory(): "
                       "restore directory is in use by another run: " +
                       restore_dir + "\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(second.restore_directory_defined.load());
    EXPECT_EQ(read_file(restore_dir + "/vm.config"), "first");
  }

  // Its holder gone (at any end of the process), the next run takes it.
  first.reset();
  TestModule next;
  next.options_.tmp_operation_directory = work;
  next.options_.record_id = "77";
  EXPECT_EQ(next.define_restore_directory(), 0);
  EXPECT_EQ(read_file(restore_dir + "/vm.config"), "first");
}

// A run removes its restore directory at its end, and the next run may make
// it anew at once: a shutdown of the first run after its removal must leave
// the name alone.
TEST(RestoreDirectory, ShutdownAfterTheRemovalLeavesTheNextRunsDirectory) {
  TempDir tmp;
  TestModule first;
  first.options_.mode = QvModuleMode::Restore;
  first.options_.tmp_operation_directory = tmp.path();
  first.options_.record_id = "77";
  first.last = true;
  testing::internal::CaptureStdout();
  ASSERT_EQ(first.define_restore_directory(), 0);
  // Removes the directory and must also give up the claim to it, as the options of this module may
  // go on naming the same path.
  first.close_restore();
  ASSERT_FALSE(fs::exists(tmp.path() + "/77.rest"));

  TestModule next;
  next.options_.tmp_operation_directory = tmp.path();
  next.options_.record_id = "77";
  // The next run has to own the new directory before the first one gets its shutdown; in the
  // reverse order there would be nothing to delete by mistake.
  ASSERT_EQ(next.define_restore_directory(), 0);
  write_file(tmp.path() + "/77.rest/vm.config", "next");
  first.handle_shutdown_signal();
  testing::internal::GetCapturedStdout();
  // The file written by the next run survives only if the late shutdown goes by what the first run
  // still holds, not by the path alone.
  EXPECT_EQ(read_file(tmp.path() + "/77.rest/vm.config"), "next");
}

}  // namespace
