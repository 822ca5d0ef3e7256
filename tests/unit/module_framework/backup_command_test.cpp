/*
 * Runs make_backup() and close_backup() of a module object against the scripted qvfd and checks
 * the shell command, the arguments that arrived, the printed lines and the files left behind. The
 * fixture builds one module with default options, which a test or a table row changes before the
 * call; backup() and close() capture standard output around it, and the log is read from there.
 * Expected texts hold $R and $W, which x() replaces by the installation root and the work
 * directory. The tests also change process-wide state, the file-creation mask and two QVFD_TEST_
 * variables, which TearDown() puts back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/module_framework/qvfd_test_helpers.h"
#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

namespace fs = std::filesystem;
using qv_test::expand;
using qv_test::read_file;
using qv_test::read_lines;
using qv_test::TestModule;
using qv_test::write_file;

// An installation root with the scripted qvfd, a work directory and a module
// set up for a full backup of archive "a" to media server "ms", task 7. The
// file-creation mask is put back after each test.
class BackupCommand : public qv_test::ScratchRootTest {
 public:
  void SetUp() override {
    qv_test::install_script_qvfd(root_.path());
    work = scratch_.path() + "/work";
    fs::create_directories(work);
    // umask() can't read the mask without setting one: the first call returns the old value, the
    // second puts it back at once.
    saved_mask = umask(022);
    umask(saved_mask);
    fresh_module();
  }

  // A new module object for a full backup of archive "a".
  void fresh_module() {
    // Replacing the pointer destroys the previous module, so options set by one table row don't
    // reach the next. Files in the work directory stay. backup_type isn't set here; the full
    // backup comes from its default.
    m = std::make_unique<TestModule>();
    m->options_.mode = QvModuleMode::Backup;
    m->options_.resource = "vm-1";
    m->options_.tmp_operation_directory = work;
    m->options_.archive_name = "a";
    m->options_.media_server = "ms";
    m->options_.task_id = "7";
    m->options_.resource_list_file = work + "/a.qvfd.list";
    // make_backup() refuses a list file that is missing or a directory, so a regular file must be
    // there before the call.
    write_file(m->options_.resource_list_file, "QVFD file list:\n");
  }
  // The variables go whether or not the test set them; left behind, they would make the scripted
  // qvfd fail in later tests of this process.
  void TearDown() override {
    umask(saved_mask);
    unsetenv("QVFD_TEST_EXIT");
    unsetenv("QVFD_TEST_LIST_EXIT");
  }

  // Runs make_backup(); returns what it printed (log lines and echoed lines).
  std::string backup(bool& ok) {
    // googletest allows one capture of standard output at a time, so the start here must be paired
    // with the Get call. Callers preset ok to the opposite of what they expect, so a result that
    // was not written would show.
    testing::internal::CaptureStdout();
    ok = m->make_backup();
    return testing::internal::GetCapturedStdout();
  }

  // Lets expected texts be constants although both directories change: '$W/a.qvfd.list' becomes
  // work + "/a.qvfd.list" in quotes.
  std::string x(const std::string& text) const { return expand(text, root_.path(), work); }

  // Given to the module as its tmp_operation_directory; the list, key and restriction files of the
  // rows lie here too.
  std::string work;
  std::unique_ptr<TestModule> m;
  mode_t saved_mask = 022;
};

// Each row gives the whole command line, so a changed order of options fails as well as a changed
// value. The command is checked twice: as logged text with its shell quoting, and as the arguments
// that came out of the shell.
TEST_F(BackupCommand, CommandFollowsTheOptions) {
  const struct {
    const char* name;
    std::function<void(BackupCommand&)> set;
    const char* expected;
  } cases[] = {
      {"defaults", [](BackupCommand&) {},
       "cd / && $R/bin/qvfd -a 'sha2' -2 -b 16384 -c '$W/a.qvfd.list' "
       "-x '$R/keys/master-key,$R/keys/secret-key.pem' -z None -M 'ms' -N 'a' -T '7' "
       "-s '$R/var/tasks//task_secret_7' -m '$W/a.snap_dir/a.meta' 2>&1"},
      {"hash, parallelism, owner, incremental, compression, memory",
       [](BackupCommand& t) {
         // The length selects a one-digit flag: 512 gives -5, while the untouched default gives
         // -2.
         t.m->qvd_hash_length = 512;
         t.m->qvd_hash_algorithm = "sha3";
         t.m->qvd_block_size = 4096;
         // Zero is a value of its own: this row expects -p 0, while the defaults row, which leaves
         // parallelism alone, has no -p.
         t.m->options_.parallelism = 0;
         t.m->numeric_owner = true;
         t.m->options_.backup_type = 2;
         // Type 2 needs this reference, which is passed on with -S; without it the backup is
         // refused before qvfd starts.
         t.m->options_.resolved_meta_file = "/ref/b.meta";
         // 4 is printed as -z best, 2 in a later row as -z fast, and the default as -z None.
         t.m->options_.compress_type = 4;
         t.m->options_.memory_threshold = 100;
       },
       "cd / && $R/bin/qvfd -a 'sha3' -5 -b 4096 -c '$W/a.qvfd.list' -p 0 "
       "-x '$R/keys/master-key,$R/keys/secret-key.pem' --numeric-owner -S '/ref/b.meta' -z best "
       "--memory-threshold 100 -M 'ms' -N 'a' -T '7' -s '$R/var/tasks//task_secret_7' "
       "-m '$W/a.snap_dir/a.meta' 2>&1"},
      {"autonomous, signed, encrypted, restricted",
       [](BackupCommand& t) {
         // The archive then goes to a file named with -n. Media server and task id are still set
         // by fresh_module(), but -M, -N, -T and -s are gone from the command.
         t.m->options_.autonomous = true;
         t.m->options_.dgst = true;
         t.m->options_.crypto = "gost";
         t.m->options_.key_file = t.work + "/key";
         write_file(t.work + "/key", "k");
         t.m->options_.local_restrictions = true;
         t.m->options_.restriction_list_path = t.work + "/restricted";
         // The file is used twice: its path follows -X, and its lines a and b are appended to the
         // -x list after the two key files.
         write_file(t.work + "/restricted", "a\nb\n");
         t.m->options_.parallelism = 3;
       },
       "cd / && $R/bin/qvfd -a 'sha2' -2 -b 16384 -c '$W/a.qvfd.list' -p 3 "
       "-x '$R/keys/master-key,$R/keys/secret-key.pem,a,b' -z None -n '$W/a.qvfd' "
       "-m '$W/a.snap_dir/a.meta' -g '$W/a.qvfd.signature' --passin $R/keys/master-key "
       "--sign $R/keys/secret-key.pem -X '$W/restricted' -C 'gost' -k '$W/key' 2>&1"},
      {"restrictions asked for without a restriction file",
       [](BackupCommand& t) {
         t.m->options_.local_restrictions = true;
         // No file is created at this path. Both -X and the extra -x entries are then left out and
         // the backup goes on, unlike a missing list or key file, which stops it.
         t.m->options_.restriction_list_path = t.work + "/none";
       },
       "cd / && $R/bin/qvfd -a 'sha2' -2 -b 16384 -c '$W/a.qvfd.list' "
       "-x '$R/keys/master-key,$R/keys/secret-key.pem' -z None -M 'ms' -N 'a' -T '7' "
       "-s '$R/var/tasks//task_secret_7' -m '$W/a.snap_dir/a.meta' 2>&1"},
      {"directory resource, differential without reference",
       [](BackupCommand& t) {
         // Without a list file the argument of -c comes from the resource: a dot for a directory,
         // otherwise the resource's own text, as the last row shows.
         t.m->options_.resource_list_file.clear();
         t.m->options_.resource = t.work;
         t.m->options_.backup_type = 3;
         // With this flag, type 3 runs although resolved_meta_file is empty, and the command has
         // no -S.
         t.m->skip_reference_snapshot = true;
         t.m->options_.compress_type = 2;
       },
       "cd / && $R/bin/qvfd -a 'sha2' -2 -b 16384 -c . "
       "-x '$R/keys/master-key,$R/keys/secret-key.pem' -z fast -M 'ms' -N 'a' -T '7' "
       "-s '$R/var/tasks//task_secret_7' -m '$W/a.snap_dir/a.meta' 2>&1"},
      {"values with blanks and quotes",
       [](BackupCommand& t) {
         t.m->options_.resource_list_file.clear();
         // A single quote can't stand inside a single-quoted shell word. It is written by closing
         // the word, adding an escaped quote and opening the word again, so it's becomes
         // 'it'\''s'. The backslash is doubled in the C++ text below.
         t.m->options_.resource = "/data/it's a file";
         t.m->options_.media_server = "m s";
         t.m->options_.task_id = "t'1";
       },
       "cd / && $R/bin/qvfd -a 'sha2' -2 -b 16384 -c '/data/it'\\''s a file' "
       "-x '$R/keys/master-key,$R/keys/secret-key.pem' -z None -M 'm s' -N 'a' -T 't'\\''1' "
       "-s '$R/var/tasks//task_secret_t'\\''1' -m '$W/a.snap_dir/a.meta' 2>&1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_module();
    c.set(*this);
    bool ok = false;
    const std::string log = backup(ok);
    EXPECT_TRUE(ok) << log;
    EXPECT_TRUE(m->backup_succeeded);
    EXPECT_EQ(qv_test::logged_qvfd_command(log), x(c.expected));
    // The arguments that reached qvfd are the values themselves.
    const std::vector<std::string> argv = read_lines(root_.path() + "/argv");
    // argv[6] is read further down, so a shorter list has to end the test here.
    ASSERT_GE(argv.size(), 7u);
    const auto after = [&argv](const std::string& flag) {
      for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == flag) return argv[i + 1];
      }
      return std::string("<none>");
    };
    if (!m->options_.autonomous) {
      EXPECT_EQ(after("-M"), m->options_.media_server);
      EXPECT_EQ(after("-T"), m->options_.task_id);
    }
    // The file starts with the first argument, not the program name. -a, the algorithm, the length
    // flag, -b, the block size and -c take places 0 to 5 in every row, which puts the source at 6.
    EXPECT_EQ(argv[6], m->options_.resource_list_file.empty()
                           ? (fs::is_directory(m->options_.resource) ? "." : m->options_.resource)
                           : m->options_.resource_list_file);
    // qvfd runs with mask 022; afterwards the process keeps 077.
    EXPECT_EQ(read_file(root_.path() + "/umask"), "0022\n");
    // umask() returns the mask it replaces, so this call reads what make_backup() left.
    const mode_t now = umask(077);
    EXPECT_EQ(now, 077);
    // The next row has to start from the original mask again, not from 077.
    umask(saved_mask);
  }
}

// Each row breaks one precondition of the command. Besides the message, the test asks that nothing
// happened yet: no argv file, which the scripted qvfd would have written, and no change of the
// mask.
TEST_F(BackupCommand, InvalidInputFailsBeforeQvfdStarts) {
  const struct {
    const char* name;
    std::function<void(BackupCommand&)> set;
    const char* error;
  } cases[] = {
      {"incremental without reference meta file",
       [](BackupCommand& t) { t.m->options_.backup_type = 2; },
       "Error: bool QvModuleUniversal::make_backup_cmd_common(std::string&): you must define "
       "reference snapshot name (-s option)\n"},
      {"unknown backup type", [](BackupCommand& t) { t.m->options_.backup_type = 5; },
       "Error: bool QvModuleUniversal::make_backup_cmd_common(std::string&): wrong backup type: 5\n"},
      {"missing list file",
       [](BackupCommand& t) { t.m->options_.resource_list_file = t.work + "/none"; },
       "Error: bool QvModuleUniversal::make_backup_cmd_common(std::string&): resource list file "
       "doesn't exist: $W/none\n"},
      {"list file is a directory",
       [](BackupCommand& t) { t.m->options_.resource_list_file = t.work; },
       "Error: bool QvModuleUniversal::make_backup_cmd_common(std::string&): resource list file is "
       "not a regular file: $W\n"},
      {"encryption without key file", [](BackupCommand& t) { t.m->options_.crypto = "gost"; },
       "Error: you must define key file\n"},
      {"encryption with a missing key file",
       [](BackupCommand& t) {
         t.m->options_.crypto = "gost";
         // A key file that is named but absent has its own message, apart from the one for an
         // empty key_file in the row before.
         t.m->options_.key_file = "/nonexistent/key";
       },
       "Error: there is no key file: /nonexistent/key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_module();
    c.set(*this);
    // 027 is neither the 022 that qvfd runs with nor the 077 that a started backup leaves, so
    // finding it again below proves that make_backup() set no mask.
    umask(027);
    bool ok = true;
    const std::string log = backup(ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(m->backup_succeeded);
    EXPECT_NE(log.find(x(c.error)), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root_.path() + "/argv")) << "qvfd was started";
    EXPECT_EQ(umask(027), 027) << "the file-creation mask was touched";
  }
}

TEST_F(BackupCommand, FailingQvfdIsReportedWithItsOutput) {
  setenv("QVFD_TEST_EXIT", "2", 1);
  // Preset to true to show that a failed run clears the flag, and does not just leave it unset.
  m->backup_succeeded = true;
  bool ok = true;
  const std::string log = backup(ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(m->backup_succeeded);
  // The command is taken from the log, not spelled out, because this test is about the report: the
  // same text must come again in the error line.
  const std::string command = qv_test::logged_qvfd_command(log);
  EXPECT_NE(log.find("Error: bool QvModuleUniversal::make_backup_locally(): " + command + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error: qvfd out: qvfd: error: boom\n"), std::string::npos) << log;
  // A failed run leaves mask 077 too, as a successful one does.
  EXPECT_EQ(umask(022), 077);
}

// A work directory after qvfd: the snapshot directory with its leveldb
// directory and the meta file, and an unpacked reference snapshot.
class CloseBackup : public BackupCommand {
 public:
  // The base part must run first, since it makes the module and the work directory that the paths
  // below are built from. The leveldb directory lies inside the snapshot directory, so creating it
  // makes both, and the meta file can then be written.
  void SetUp() override {
    BackupCommand::SetUp();
    fs::create_directories(m->leveldb_directory_path());
    write_file(m->leveldb_directory_path() + "/LOG", "x");
    write_file(m->meta_filename(), "{}");
    m->reference_snapshot_directory = work + "/base.snap_dir";
    fs::create_directories(m->reference_snapshot_directory);
  }

  std::string close(bool replica, bool& ok) {
    testing::internal::CaptureStdout();
    ok = m->close_backup(replica);
    return testing::internal::GetCapturedStdout();
  }
};

// A listing is expected only where file_list is set and replica is not. The backup type shows in
// the closing message: 1 is "a full", 2 "an incremental" and 3 "a differential".
TEST_F(CloseBackup, AnnouncesFilesListsArchiveAndCleansUp) {
  const struct {
    const char* name;
    bool autonomous;
    bool replica;
    bool file_list;
    std::uint32_t backup_type;
    const char* lines;
    const char* kind;
  } cases[] = {
      {"plain", false, false, false, 1,
       "MAIN ARCHIVE FILENAME:$W/a.snap\nMAIN SNAPSHOT FILENAME:$W/a.snap\n"
       "MAIN ARCHIVE SIGN FILENAME:$W/a.signature\n",
       "a full"},
      {"with listing", false, false, true, 2,
       "MAIN ARCHIVE FILENAME:$W/a.snap\nMAIN SNAPSHOT FILENAME:$W/a.snap\n"
       "MAIN ARCHIVE SIGN FILENAME:$W/a.signature\nFILE LISTING START:\n"
       "listing of $W/a.snap_dir/a.meta\nFILE LISTING END\n",
       "an incremental"},
      {"autonomous with listing", true, false, true, 3,
       "MAIN ARCHIVE FILENAME:$W/a.qvfd\nMAIN SNAPSHOT FILENAME:$W/a.snap\n"
       "MAIN ARCHIVE SIGN FILENAME:$W/a.qvfd.signature\nFILE LISTING START:\n"
       "listing of $W/a.snap_dir/a.meta\nFILE LISTING END\n",
       "a differential"},
      {"replica never lists", false, true, true, 1,
       "MAIN ARCHIVE FILENAME:$W/a.snap\nMAIN SNAPSHOT FILENAME:$W/a.snap\n"
       "MAIN ARCHIVE SIGN FILENAME:$W/a.signature\n",
       "a full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful close_backup() removes the snapshot and reference directories, so they are
    // built again for each row, along with a new module.
    SetUp();
    m->options_.autonomous = c.autonomous;
    m->options_.backup_type = c.backup_type;
    m->file_list = c.file_list;
    // Only in autonomous mode is the main archive a file apart from the snapshot; in the other
    // rows a.snap is announced under both names.
    if (c.autonomous) write_file(work + "/a.qvfd", "archive");
    bool ok = false;
    const std::string out = close(c.replica, ok);
    EXPECT_TRUE(ok) << out;
    std::string client;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // Log lines start with '[', the lines meant for the client don't. Empty lines are dropped
      // because the closing message ends in two line ends. What is left must match exactly, so a
      // surplus or misplaced client line fails.
      if (!line.empty() && line[0] != '[') client += line + "\n";
    }
    EXPECT_EQ(client, x(c.lines));
    EXPECT_NE(out.find(std::string("Info: The task to make ") + c.kind +
                       " backup of resource 'vm-1' completed successfully\n\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(x("Info: Remove obsolete file: $W/base.snap_dir\n")), std::string::npos);
    EXPECT_FALSE(fs::exists(m->snapshot_directory_path()));
    EXPECT_FALSE(fs::exists(work + "/base.snap_dir"));
    // The snapshot archive holds the meta file, not the leveldb directory.
    std::string members;
    ASSERT_EQ(system(("tar tzf " + work + "/a.snap > " + work + "/members").c_str()), 0);
    members = read_file(work + "/members");
    EXPECT_NE(members.find("./a.meta"), std::string::npos) << members;
    EXPECT_EQ(members.find("leveldb"), std::string::npos) << members;
    // If it stayed, the tar check of the next row could pass on this row's archive.
    fs::remove(work + "/a.snap");
  }
}

TEST_F(CloseBackup, FailedListingLeavesTheSnapshotDirectory) {
  setenv("QVFD_TEST_LIST_EXIT", "1", 1);
  m->file_list = true;
  bool ok = true;
  const std::string out = close(false, ok);
  EXPECT_FALSE(ok);
  // Packing and announcing come before the listing, so the file names are already out when the
  // listing fails.
  EXPECT_NE(out.find("MAIN ARCHIVE SIGN FILENAME:" + work + "/a.signature\n"), std::string::npos);
  EXPECT_NE(out.find(x("Error: bool QvModuleUniversal::close_backup(const bool&): command produced "
                       "error: $R/bin/qvfd -l '$W/a.snap_dir/a.meta' -v 1\n")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(x("Error: listing of $W/a.snap_dir/a.meta\n")), std::string::npos) << out;
  // The start mark is printed only once the listing has succeeded, so a client sees no listing
  // that was begun and broken off.
  EXPECT_EQ(out.find("FILE LISTING START:"), std::string::npos);
  // The clean-up comes after the listing; a failure there keeps both directories.
  EXPECT_TRUE(fs::exists(m->snapshot_directory_path()));
  EXPECT_TRUE(fs::exists(work + "/base.snap_dir"));
}

TEST_F(CloseBackup, MissingSnapshotDirectoryCannotBePacked) {
  fs::remove_all(m->snapshot_directory_path());
  bool ok = true;
  const std::string out = close(false, ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("Error: bool QvModuleUniversal::close_backup(const bool&): can't create the "
                     "main snapshot file: \n"),
            std::string::npos)
      << out;
  // Nothing is announced for a snapshot file that could not be made.
  EXPECT_EQ(out.find("MAIN ARCHIVE FILENAME:"), std::string::npos);
}

TEST(BackupNames, SignatureFileAndTaskSecret) {
  qv_test::ScopedInstallRoot root;
  TestModule m;
  m.options_.tmp_operation_directory = "/w";
  m.options_.archive_name = "a";
  m.options_.task_id = "7";
  EXPECT_EQ(m.archive_sign_filename(), "/w/a.signature");
  // The double slash is part of the expected text: a path lookup takes it as one, a string
  // comparison does not. The -s argument of the backup command holds the same text.
  EXPECT_EQ(m.get_task_secret(), root.path() + "/var/tasks//task_secret_7");
  m.options_.autonomous = true;
  EXPECT_EQ(m.archive_sign_filename(), "/w/a.qvfd.signature");

  // The root is looked up at each call: the same module object, asked again without the variable,
  // answers with the fixed default directory.
  unsetenv("QORVANE_ROOT");
  EXPECT_EQ(m.get_task_secret(), "/opt/qorvane/var/tasks//task_secret_7");
}

}  // namespace
