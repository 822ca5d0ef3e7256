#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/unit/module_framework/qvfd_test_helpers.h"
#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

namespace fs = std::filesystem;
using qv_test::expand;
using qv_test::read_file;
using qv_test::TestModule;
using qv_test::write_file;

// An installation root with the scripted qvfd and a module set up to restore
// record r1 of media server m, task t, into <work>/r1.rest.
class RestoreCommand : public qv_test::ScratchRootTest {
 public:
  void SetUp() override {
    qv_test::install_script_qvfd(root_.path());
    work = scratch_.path() + "/work";
    fs::create_directories(work);
    fresh_module();
  }
  void TearDown() override { unsetenv("QVFD_TEST_EXIT"); }

  // Replaces the module, so that options set for one table case cannot leak into the next. The
  // restore directory is only named here; a test that needs it on disk creates it.
  void fresh_module() {
    m = std::make_unique<TestModule>();
    m->options_.mode = QvModuleMode::Restore;
    m->options_.record_id = "r1";
    m->options_.media_server = "m";
    m->options_.task_id = "t";
    m->options_.resolved_meta_file = "/w/a.snap_dir/a.meta";
    m->options_.tmp_operation_directory = work + "/r1.rest";
  }

  // Returns the captured stdout and hands the result back through ok. The flag picks the entry
  // point, so both kinds of restore can share one table.
  std::string restore(bool replica, bool& ok) {
    testing::internal::CaptureStdout();
    ok = replica ? m->apply_replica() : m->make_restore(false);
    return testing::internal::GetCapturedStdout();
  }

  std::string x(const std::string& text) const { return expand(text, root_.path(), work); }

  std::string work;
  std::unique_ptr<TestModule> m;
};

// The whole command line is compared, so the order and quoting of the arguments count as much as
// their values. With no option set, the command carries -2 and -b 16384.
TEST_F(RestoreCommand, CommandFollowsTheOptions) {
  const struct {
    const char* name;
    bool replica;
    std::function<void(RestoreCommand&)> set;
    const char* expected;
  } cases[] = {
      {"defaults", false, [](RestoreCommand&) {},
       "$R/bin/qvfd -a 'sha2' -2 -b 16384 -R 'r1' -M 'm' -T 't' "
       "-s '$R/var/tasks//task_secret_t' -m '/w/a.snap_dir/a.meta' -d '$W/r1.rest' 2>&1"},
      {"autonomous", false, [](RestoreCommand& t) {
         // An autonomous restore takes the record id as the path of the archive: -r replaces -R,
         // and the -M, -T, -s and -m arguments drop out.
         t.m->options_.autonomous = true;
         t.m->options_.record_id = "/arch/vm_full_x1.qvfd";
       },
       "$R/bin/qvfd -a 'sha2' -2 -b 16384 -r '/arch/vm_full_x1.qvfd' -d '$W/r1.rest' 2>&1"},
      {"replica with everything", true, [](RestoreCommand& t) {
         t.m->qvd_hash_length = 512;
         t.m->qvd_block_size = 65536;
         t.m->options_.crypto = "gost";
         t.m->options_.key_file = t.work + "/key";
         // The key file has to exist, because a restore with a missing one ends before qvfd is
         // started.
         write_file(t.work + "/key", "k");
         t.m->options_.parallelism = 4;
         t.m->options_.granular_list = t.work + "/granular list";
         t.m->options_.set_to_numeric_supported = true;
       },
       "$R/bin/qvfd -a 'sha2' -5 -b 65536 -R 'r1' -M 'm' -T 't' "
       "-s '$R/var/tasks//task_secret_t' -m '/w/a.snap_dir/a.meta' -d '$W/r1.rest' "
       "-C 'gost' -k '$W/key' -E -p 4 -f '$W/granular list' --set-to-numeric 2>&1"},
      {"parallelism 0", false, [](RestoreCommand& t) { t.m->options_.parallelism = 0; },
       "$R/bin/qvfd -a 'sha2' -2 -b 16384 -R 'r1' -M 'm' -T 't' "
       "-s '$R/var/tasks//task_secret_t' -m '/w/a.snap_dir/a.meta' -d '$W/r1.rest' -p 0 2>&1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_module();
    c.set(*this);
    bool ok = false;
    const std::string log = restore(c.replica, ok);
    EXPECT_TRUE(ok) << log;
    EXPECT_EQ(qv_test::logged_qvfd_command(log), x(c.expected));
    const bool unpacked_line =
        log.find("Info: The archive '" + m->options_.record_id + "' has been unpacked successfully\n") !=
        std::string::npos;
    // make_restore() announces the unpacked archive by its record id, while apply_replica()
    // succeeds without that line.
    EXPECT_EQ(unpacked_line, !c.replica) << log;
  }
}

// A key problem is found before qvfd starts, a failing qvfd only afterwards. Either way the call
// returns false and the log carries the reason.
TEST_F(RestoreCommand, FailuresAreReportedAndNothingIsUnpacked) {
  const struct {
    const char* name;
    std::function<void(RestoreCommand&)> set;
    std::vector<std::string> errors;
    bool qvfd_started;
  } cases[] = {
      {"encryption without key file", [](RestoreCommand& t) { t.m->options_.crypto = "gost"; },
       {"Error: bool QvModuleUniversal::make_restore(const bool&): you must define key file\n"},
       false},
      {"encryption with a missing key file",
       [](RestoreCommand& t) {
         t.m->options_.crypto = "gost";
         t.m->options_.key_file = "/nonexistent/key";
       },
       {"Error: bool QvModuleUniversal::make_restore(const bool&): there is no key file: "
        "/nonexistent/key\n"},
       false},
      {"failing qvfd", [](RestoreCommand&) { setenv("QVFD_TEST_EXIT", "1", 1); },
       {"Error: bool QvModuleUniversal::make_restore(const bool&): $R/bin/qvfd -a 'sha2'",
        "Error: qvfd out: qvfd: error: boom\n"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_module();
    // The scripted qvfd leaves its arguments in this file, so its presence after the call tells
    // whether qvfd was started. A file from an earlier case would give a false answer.
    fs::remove(root_.path() + "/argv");
    c.set(*this);
    bool ok = true;
    const std::string log = restore(false, ok);
    // Unset at once, since the variable would make later qvfd starts in this process fail too.
    unsetenv("QVFD_TEST_EXIT");
    EXPECT_FALSE(ok);
    for (const std::string& error : c.errors) {
      EXPECT_NE(log.find(x(error)), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("has been unpacked successfully"), std::string::npos);
    EXPECT_EQ(fs::exists(root_.path() + "/argv"), c.qvfd_started);
  }
}

// The restore directory goes only when the mode is Restore, the file is the last one and removal
// was asked for; each of the other three cases breaks one of these conditions. The unpacked
// snapshot directory goes in all four.
TEST_F(RestoreCommand, CloseRestoreRemovesTheRestoreDirectoryOnlyAfterTheLastFile) {
  const struct {
    QvModuleMode mode;
    bool last;
    bool remove_restore_directory;
    bool removed;
  } cases[] = {
      {QvModuleMode::Restore, true, true, true},
      {QvModuleMode::Restore, false, true, false},
      {QvModuleMode::Restore, true, false, false},
      {QvModuleMode::ApplyReplica, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " last " << c.last
                                    << " remove " << c.remove_restore_directory);
    fresh_module();
    m->options_.mode = c.mode;
    m->last = c.last;
    m->remove_restore_directory = c.remove_restore_directory;
    const std::string restore_dir = m->options_.tmp_operation_directory;
    fs::create_directories(restore_dir + "/a.snap_dir");
    write_file(restore_dir + "/vm.config", "{}");
    // Set by hand in place of unpacking a snapshot. The directory lies inside the restore
    // directory, so where the latter stays, its disappearance shows a removal of its own.
    m->reference_snapshot_directory = restore_dir + "/a.snap_dir";

    testing::internal::CaptureStdout();
    m->close_restore();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Info: Remove obsolete snapshot directory: " + restore_dir + "/a.snap_dir\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(restore_dir + "/a.snap_dir"));
    EXPECT_EQ(!fs::exists(restore_dir), c.removed);
    EXPECT_EQ(log.find("Remove temporary operation directory: " + restore_dir + "\n") !=
                  std::string::npos,
              c.removed)
        << log;
    EXPECT_TRUE(fs::exists(work)) << "the work directory itself is never removed";
    fs::remove_all(restore_dir);
  }
}

// With reference_snapshot_directory never set, both calls must stay silent and leave the disk
// alone, so cleaning up needs no check whether anything was unpacked.
TEST_F(RestoreCommand, NoUnpackedSnapshotMeansNothingToRemove) {
  m->options_.mode = QvModuleMode::ApplyReplica;
  fs::create_directories(m->options_.tmp_operation_directory);
  testing::internal::CaptureStdout();
  m->remove_reference_snapshot_directory();
  m->close_restore();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::exists(m->options_.tmp_operation_directory));
}

// The whole road through the qvfd stand-in: a backup of a few files named in
// a list file, closing it into a snapshot file, restoring it byte for byte,
// then an incremental backup after one block of one file changed.
class QvfdRoundTrip : public qv_test::ScratchRootTest {
 protected:
  void SetUp() override {
    qv_test::install_standin_qvfd(root_.path());
    data = scratch_.path() + "/data";
    fs::create_directories(data);
    stats = scratch_.path() + "/stats.jsonl";
    setenv("QVFD_FAKE_STATS", stats.c_str(), 1);
    // umask() can only be read by setting it, so a value is put in for a moment and the old one
    // restored. TearDown() sets it again, whatever the test did to it.
    saved_mask = umask(022);
    umask(saved_mask);
  }
  void TearDown() override {
    unsetenv("QVFD_FAKE_STATS");
    umask(saved_mask);
  }

  static std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(gen() & 0xff);
    return s;
  }

  // Backs up the data files as archive `name` into `work`; `reference` is the
  // base backup's snapshot file for an incremental one. Returns the snapshot file.
  std::string backup(const std::string& name, const std::string& reference) {
    const std::string work = scratch_.path() + "/work_" + name;
    TestModule m;
    m.options_.mode = QvModuleMode::Backup;
    m.options_.resource = "vm-1";
    m.options_.tmp_operation_directory = work;
    m.options_.archive_name = name;
    m.options_.media_server = "ms1";
    m.options_.task_id = "11";
    m.options_.backup_type = reference.empty() ? 1 : 2;
    // The steps are called one by one here, so the directory that run() would make has to be made
    // ahead of the unpacking and the backup.
    fs::create_directories(m.leveldb_directory_path());
    if (!reference.empty()) {
      EXPECT_EQ(m.unpack_snapshot_file(reference), 0);
    }
    m.options_.resource_list_file = work + "/" + name + ".qvfd.list";
    std::map<std::string, std::string> files;
    // Maps the full path of a file to its bare name, so <data>/501 comes back as 501 directly
    // under the restore directory.
    for (const auto& [file, content] : contents) files[data + "/" + file] = file;
    EXPECT_TRUE(m.add_to_qvfd_list_file(m.options_.resource_list_file, files, false));
    EXPECT_TRUE(m.make_backup());
    EXPECT_TRUE(m.close_backup(false));
    EXPECT_FALSE(fs::exists(m.snapshot_directory_path()));
    return m.snapshot_filename();
  }

  // Restores archive `name` with the snapshot file `snap`; returns the restore directory.
  std::string restore(const std::string& name, const std::string& snap) {
    TestModule m;
    m.options_.mode = QvModuleMode::Restore;
    m.options_.record_id = name;
    m.options_.media_server = "ms1";
    m.options_.task_id = "12";
    m.options_.tmp_operation_directory = scratch_.path() + "/restore_" + name;
    fs::create_directories(m.options_.tmp_operation_directory);
    EXPECT_EQ(m.define_restore_directory(), 0);
    // Unpacked before make_restore(), since the meta file handed to qvfd lies in the snapshot.
    EXPECT_EQ(m.unpack_snapshot_file(snap), 0);
    EXPECT_TRUE(m.make_restore(false));
    m.remove_reference_snapshot_directory();
    return m.options_.tmp_operation_directory;
  }

  void write_data() {
    for (const auto& [file, content] : contents) write_file(data + "/" + file, content);
  }

  void expect_restored(const std::string& dir) {
    for (const auto& [file, content] : contents) {
      SCOPED_TRACE(file);
      EXPECT_TRUE(read_file(dir + "/" + file) == content) << "restored file differs";
    }
  }

  // The last statistics record of the stand-in.
  boost::json::object last_stats() const {
    std::istringstream in(read_file(stats));
    std::string line, last;
    while (std::getline(in, line)) {
      // Records follow each other in the file, so the last line that is not empty belongs to the
      // latest run. With no record at all, parsing the empty text throws and fails the test.
      if (!line.empty()) last = line;
    }
    return boost::json::parse(last).as_object();
  }

  std::string data;
  std::string stats;
  mode_t saved_mask = 022;
  // The expected state by file name. A test changes it here first and calls write_data() to bring
  // the disk in line; expect_restored() compares with it as it stands at that moment.
  std::map<std::string, std::string> contents;
};

// File 501 has 65536 bytes, four full blocks of 16384; 502 has 49252, three full blocks and a rest
// of 100, which covers a short last block.
TEST_F(QvfdRoundTrip, RestoresByteIdenticalAndStoresOnlyTheChangedBlock) {
  contents = {{"vm.config", "{\"cpu\": 2}\n"},
              {"501", random_bytes(4 * 16384, 1)},
              {"502", random_bytes(3 * 16384 + 100, 2)}};
  write_data();
  testing::internal::CaptureStdout();
  const std::string full_snap = backup("full1", "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("QVFD PID: "), std::string::npos) << out;
  EXPECT_NE(out.find("MAIN ARCHIVE FILENAME:" + full_snap + "\n"), std::string::npos) << out;
  // The incremental backup consumes the base snapshot file; the restore of
  // the full backup gets a copy.
  fs::create_directories(scratch_.path() + "/kept");
  const std::string base_copy = scratch_.path() + "/kept/full1.snap";
  fs::copy_file(full_snap, base_copy);
  const boost::json::object full_stats = last_stats();
  EXPECT_EQ(full_stats.at("operation").as_string(), "backup");

  // Offset 32773 falls between 32768 and 49151. XOR with a nonzero value surely changes the byte,
  // and doing it again brings the old one back, which the end of the test relies on.
  contents["501"][2 * 16384 + 5] ^= 0x5a;  // one byte of the third block
  write_data();
  const std::string incr_snap = backup("incr1", full_snap);
  const boost::json::object incr_stats = last_stats();

  const std::string full_dir = restore("full1", base_copy);
  const std::string incr_dir = restore("incr1", incr_snap);

  // One byte changed, so one block is new; no file changed its size, so the total stays as it was.
  EXPECT_EQ(incr_stats.at("blocks_new").as_int64(), 1) << boost::json::serialize(incr_stats);
  EXPECT_EQ(incr_stats.at("blocks_total").as_int64(), full_stats.at("blocks_total").as_int64());

  expect_restored(incr_dir);
  // Takes the change back out of contents, to compare the full archive with the state it was made
  // from. The incremental one has to be checked before this.
  contents["501"][2 * 16384 + 5] ^= 0x5a;
  expect_restored(full_dir);
}

}  // namespace
