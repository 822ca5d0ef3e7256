// The VM backup against the real platform simulator, with a fake sleeper so
// that task polls and time-outs take no real time.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "didaror_urorad/curlapi/curl_api.h"
#include "didaror_urorad/export_files.h"
#include "tests/unit/didaror_urorad/backup_test_helpers.h"
#include "tests/unit/didaror_urorad/scripted_platform_helpers.h"

namespace stdfs = std::filesystem;
using qv_backup_test::BackupModule;
using qv_backup_test::Simulator;
using qv_backup_test::TempDir;

namespace {

// The backup directory as the platform names it. The simulator's backupPathMap leads it to
// shared_, so a file reported under this path is looked for in shared_.
const char* const kHypervisorPath = "/srv/didaror/backups";
const char* const kSecret = "unit-test-secret";
// Start of the log lines that the prepare hook writes. The tests match whole messages, so the
// signature has to stay as the module prints it.
const std::string kPrefix =
    "virtual bool QvModuleDidarorUrorad::prepare_resource_before_backup(const bool&)";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Goes on after the match, so overlapping matches count once. `part` must not be empty: the
  // search would then stay at the same place for ever.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// Names in `directory` that begin with `prefix`.
std::vector<std::string> files_with_prefix(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& name : qv_backup_test::list_directory(directory))
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  return found;
}

// Gives each test a temporary directory of its own with the shared export directory and the work
// directory in it. A test first starts a platform, either the simulator through start_platform()
// or a scripted one in scripted_, then builds a module with make_module() and runs the hook
// through prepare(), which leaves the log in out_. The module sleeps and reads the time through
// the fixture, so sleeps_ shows exactly how long it would have waited.
class VmBackupTest : public testing::Test {
 protected:
  void SetUp() override {
    shared_ = dir_.path() + "/shared";
    work_ = dir_.path() + "/work";
    stdfs::create_directories(shared_);
    // "arch" is the archive name that make_module() sets; the module's vms_disks.json is later
    // read from this snapshot directory.
    stdfs::create_directories(work_ + "/arch.snap_dir/leveldb");
  }

  // Starts the simulator: VM 100 with boot disk 7 and data disk 9.
  void start_platform(int polls_to_complete = 0) {
    // Disk 7 stands before disk 9, and the tests count on that order: a fault set for one task
    // hits disk 7, and local_disk_files[0] is its export.
    const boost::json::object seed{
        {"clients", boost::json::array{{{"clientId", "unit"}, {"clientSecret", kSecret}}}},
        {"pollsToComplete", polls_to_complete},
        {"sizeUnit", 65536},
        {"backupPathMap", {{kHypervisorPath, shared_}}},
        {"vms",
         boost::json::array{
             {{"id", 100}, {"name", "web"}, {"accountId", 3}, {"rgId", 7}, {"gid", 1},
              {"cpus", 1}, {"ram", 512}, {"techStatus", "STARTED"},
              {"disks", boost::json::array{{{"id", 7}, {"name", "boot"}, {"type", "B"},
                                            {"sizeMax", 1}, {"sepId", 1}, {"pool", "p"},
                                            {"pattern", "BOOT"}},
                                           {{"id", 9}, {"name", "data"}, {"type", "D"},
                                            {"sizeMax", 2}, {"sepId", 1}, {"pool", "p"}}}}}}}};
    sim_ = std::make_unique<Simulator>(seed, dir_.path());
  }

  // Type 1 is a full backup, 2 an incremental and 3 a differential one. A platform must be running
  // already, because its URL is read here.
  std::unique_ptr<BackupModule> make_module(std::uint32_t type, const std::string& resource = "100") {
    QvModuleOptions options;
    options.mode = QvModuleMode::Backup;
    options.backup_type = type;
    options.resource = resource;
    options.tmp_operation_directory = work_;
    options.archive_name = "arch";
    auto module = std::make_unique<BackupModule>(options);
    // The simulator wins when both platforms exist; a test with scripted answers must leave sim_
    // empty.
    const std::string url = sim_ ? sim_->url() : scripted_->url();
    module->conf.url = url;
    module->conf.login_url = url;
    module->conf.client_id = "unit";
    module->conf.client_secret = kSecret;
    module->conf.hypervisor_backup_path = kHypervisorPath;
    module->conf.local_backup_path = shared_;
    module->conf.timeout = 10;
    // The module's clock moves only with its sleeps, as the platform's time
    // does for a module that waits on it.
    module->set_clock([this] { return now_; });
    // The pause is recorded and the clock moved before on_sleep_ runs, so a hook that looks at
    // sleeps_ already sees the current pause. Both callbacks use the fixture, which therefore has
    // to outlive the module.
    module->set_sleeper([this](std::chrono::seconds s) {
      sleeps_.push_back(s);
      now_ += s;
      if (on_sleep_) on_sleep_();
    });
    return module;
  }

  // Runs the hook and keeps what it wrote on standard output (the log).
  bool prepare(BackupModule& module) {
    // googletest allows one capture of standard output at a time, so nothing may call this while a
    // capture is open. Each run replaces the log of the run before.
    testing::internal::CaptureStdout();
    const bool result = module.prepare_resource_before_backup(false);
    out_ = testing::internal::GetCapturedStdout();
    return result;
  }

  // A reference snapshot directory whose vms_disks.json holds `table`.
  std::string make_reference(const boost::json::object& table) {
    // Returns the directory for the caller to put into reference_snapshot_directory; without that
    // step the module knows of no base.
    const std::string reference = work_ + "/base.snap_dir";
    stdfs::create_directories(reference);
    qv_backup_test::write_file(reference + "/vms_disks.json", boost::json::serialize(table));
    return reference;
  }

  boost::json::value read_json(const std::string& path) {
    return boost::json::parse(qv_backup_test::read_file(path));
  }

  // Declared first and so destroyed last, after the simulator that was given its path.
  TempDir dir_;
  std::string shared_;
  std::string work_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<qv_test::ScriptedPlatform> scripted_;  // where a test needs exact answers
  // The pauses the module asked for, in order; none of them takes real time.
  std::vector<std::chrono::seconds> sleeps_;
  // An hour past the clock's zero point, so the first time the module reads differs from a
  // default-constructed time point.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} +
                                               std::chrono::hours(1);
  // Called at the end of each fake sleep, which lets a test change the platform between two polls.
  std::function<void()> on_sleep_;
  std::string out_;
};

// Follows a full backup from the hook's log through the record files and the resource list to the
// release, which must leave the shared directory empty for the second round.
TEST_F(VmBackupTest, FullBackupRecordsEveryDiskAndWritesTheList) {
  // A VM id written with leading zeros is the same VM: the exports, which the
  // platform names with the plain id, are its own.
  for (const std::string resource : {"100", "0100"}) {
    SCOPED_TRACE(resource);
    // Ends the old simulator before the next one starts in the same directory; plain assignment in
    // start_platform() would build the new one first.
    sim_.reset();
    start_platform();
    auto module = make_module(1, resource);
    ASSERT_TRUE(prepare(*module)) << out_;

    EXPECT_NE(out_.find("Got a task to make a full backup of VM '" + resource + "'\n"),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("Copy name: arch\n"), std::string::npos);
    EXPECT_EQ(out_.find("backuping disk..."), std::string::npos);  // finished at the first poll
    EXPECT_TRUE(sleeps_.empty());

    const boost::json::value config = read_json(work_ + "/archvm.config");
    EXPECT_EQ(config.at("id").as_int64(), 100);
    // The key is "100" in both rounds, also when the resource was given as "0100".
    const boost::json::array disks = read_json(work_ + "/arch.snap_dir/vms_disks.json").at("100").as_array();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].at("diskId").as_string(), "7");
    EXPECT_EQ(disks[1].at("diskId").as_string(), "9");
    // The record holds the platform's own directory with a slash added, not the local directory
    // where the file is found.
    EXPECT_EQ(disks[0].at("backupPath").as_string(), std::string(kHypervisorPath) + "/");

    const boost::json::object times = read_json(work_ + "/archbackup_disks_time").as_object();
    ASSERT_EQ(times.size(), 2u);
    // The time record is keyed by disk id and has to repeat the date and time that vms_disks.json
    // holds for the same disk.
    EXPECT_EQ(times.at("7").at("date"), disks[0].at("date"));
    EXPECT_EQ(times.at("9").at("time"), disks[1].at("time"));

    ASSERT_EQ(module->local_disk_files.size(), 2u);
    EXPECT_EQ(module->options_.resource_list_file, work_ + "/arch.qvfd.list");
    const std::string list = qv_backup_test::read_file(module->options_.resource_list_file);
    for (const std::string& path : module->local_disk_files) EXPECT_TRUE(stdfs::exists(path));
    // A line of the list is three blanks, the path, " : " and a name: the disk id for an export, a
    // fixed word for a record file.
    EXPECT_NE(list.find("   " + module->local_disk_files[0] + " : 7\n"), std::string::npos) << list;
    EXPECT_NE(list.find("   " + module->local_disk_files[1] + " : 9\n"), std::string::npos) << list;
    EXPECT_NE(list.find("   " + work_ + "/archvm.config : vm.config\n"), std::string::npos) << list;
    EXPECT_NE(list.find("   " + work_ + "/archbackup_disks_time : backup_disks_time\n"),
              std::string::npos);

    // The release hook removes the exports.
    EXPECT_TRUE(module->release_resource_after_backup());
    EXPECT_TRUE(qv_backup_test::list_directory(shared_).empty());
    EXPECT_TRUE(module->local_disk_files.empty());
  }
}

// Compares the record files byte for byte, which the simulator's changing dates would not allow;
// scripted answers fix the file names and with them the dates.
TEST_F(VmBackupTest, RecordFilesAreCompactJsonWithMembersInOrder) {
  // The platform's answers carry blanks and members in no sorted order; the
  // VM lists disk 9 before disk 7.
  const std::string config =
      R"({ "name": "web", "id": 100, "gid": 1,)"
      R"( "disks": [ { "type": "D", "id": 9 }, { "type": "B", "id": 7 } ], "cpus": 2 })";
  // Date and time in the records come from the file name: backup-100-9-20260105-031500.qcow2 gives
  // VM 100, disk 9, date 20260105 and time 031500.
  const std::string done9 =
      R"({"completed": true, "status": "OK", "error": "", "result": [{"backupPath":)"
      R"( "/srv/didaror/backups/backup-100-9-20260105-031500.qcow2"}]})";
  const std::string done7 =
      R"({"completed": true, "status": "OK", "error": "", "result": [{"backupPath":)"
      R"( "/srv/didaror/backups/backup-100-7-20260104-235959.qcow2"}]})";
  const std::string records =
      R"([{"backupPath":"/srv/didaror/backups/","vmid":"100","diskId":"9","date":"20260105","time":"031500"},)"
      R"({"backupPath":"/srv/didaror/backups/","vmid":"100","diskId":"7","date":"20260104","time":"235959"}])";
  struct Case {
    const char* what;
    std::uint32_t type;
    std::string base;  // vms_disks.json of the reference snapshot ("" for none)
    std::string vms_disks;
  };
  // The second base knows VM 555 alone. Its entry must come through with the blanks gone and its
  // members in their old order, and VM 100 is added behind it.
  const Case cases[] = {
      {"full backup", 1, "", R"({"100":)" + records + "}"},
      {"differential on a base that holds another VM only", 3,
       R"({ "555": [ { "vmid": "555", "diskId": "1", "time": "000000", "date": "20190101", "backupPath": "/x/" } ] })",
       R"({"555":[{"vmid":"555","diskId":"1","time":"000000","date":"20190101","backupPath":"/x/"}],"100":)" +
           records + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, because the answers are used up in turn: after one run the queue
    // for the tasks holds only the last answer. The assignment also stops the old server's thread.
    scripted_ = std::make_unique<qv_test::ScriptedPlatform>();
    scripted_->script("/v1/oauth/access_token", {{200, R"({"access_token":"tok-1"})"}});
    scripted_->script("/compute/get", {{200, config}});
    scripted_->script("/grid/addCustomBackupPath", {{200, "true"}});
    scripted_->script("/backup/createDiskBackup", {{200, "\"task-1\""}});
    // Both exports get the same task id, so the order of the polls alone pairs answers with disks.
    // The VM lists disk 9 first, and so does this queue.
    scripted_->script("/tasks/get", {{200, done9}, {200, done7}});
    // The scripted platform writes no files, so the two exports that its answers name are put in
    // place by hand.
    qv_backup_test::write_file(shared_ + "/backup-100-9-20260105-031500.qcow2", "export 9");
    qv_backup_test::write_file(shared_ + "/backup-100-7-20260104-235959.qcow2", "export 7");
    // Leading zeros of the resource are not part of the VM's key.
    auto module = make_module(c.type, "0100");
    if (!c.base.empty()) {
      module->reference_snapshot_directory = work_ + "/base.snap_dir";
      // make_reference() would serialize a parsed table and lose the blanks; here the text has to
      // reach the module as written.
      stdfs::create_directories(module->reference_snapshot_directory);
      qv_backup_test::write_file(module->reference_snapshot_directory + "/vms_disks.json", c.base);
    }
    ASSERT_TRUE(prepare(*module)) << out_;

    EXPECT_EQ(qv_backup_test::read_file(work_ + "/archvm.config"),
              R"({"name":"web","id":100,"gid":1,"disks":[{"type":"D","id":9},{"type":"B","id":7}],"cpus":2})");
    // Disk 9 stays before disk 7: the members follow the VM's list of disks, not the order of
    // their names.
    EXPECT_EQ(qv_backup_test::read_file(work_ + "/archbackup_disks_time"),
              R"({"9":{"date":"20260105","time":"031500"},"7":{"date":"20260104","time":"235959"}})");
    EXPECT_EQ(qv_backup_test::read_file(work_ + "/arch.snap_dir/vms_disks.json"), c.vms_disks);
  }
}

// One minute at 5 seconds a pause makes 12 polls, each followed by a pause, and then a last status
// request. With disk 7's 2 polls and 1 pause that gives 15 requests and 13 pauses in all.
TEST_F(VmBackupTest, ExportTimeOutPollsTwelveTimesPerMinuteThenAsksOnceMore) {
  start_platform(1);
  auto module = make_module(1);
  module->conf.backup_disk_timeout = 1;
  // Disk 7 finishes at its second poll; disk 9's task never finishes in time.
  on_sleep_ = [this] {
    // The first pause belongs to disk 7, whose task is already running and still ends at its
    // second poll. The new setting thus meets the task of disk 9, which is started later.
    if (sleeps_.size() == 1) sim_->control("/settings", boost::json::object{{"pollsToComplete", 1000}});
  };
  EXPECT_FALSE(prepare(*module));

  std::map<std::string, int> polls;
  // Counts the status requests of each task by the auditId they carry.
  for (const auto& request : sim_->requests("/tasks/get"))
    for (const auto& field : request.at("fields").as_array())  // [name, value] pairs
      if (field.at(0) == "auditId") ++polls[std::string(field.at(1).as_string())];
  ASSERT_EQ(polls.size(), 2u);
  std::vector<int> counts;
  for (const auto& [guid, count] : polls) counts.push_back(count);
  // The map is ordered by task id, which says nothing about which disk a task is for, so the
  // counts are sorted before they are compared.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int>{2, 13}));  // 12 polls and one more status request
  EXPECT_EQ(sleeps_.size(), 13u);
  for (auto s : sleeps_) EXPECT_EQ(s, std::chrono::seconds(5));
  // One such line for each pause: 1 for disk 7 and 12 for disk 9.
  EXPECT_EQ(count_of(out_, ": backuping disk... Task guid: "), 13u);
  // The literal is split because a hexadecimal escape takes in all the digits that follow it: the
  // "a" after \xBC would become part of the escape.
  EXPECT_NE(out_.find(kPrefix + ": \xD0\xBC" "aximum disk backup time exceeded.\n"), std::string::npos)
      << out_;
  EXPECT_NE(out_.find(kPrefix + ": failed to backup disk: 9 with error: "), std::string::npos);
  EXPECT_NE(out_.find(kPrefix + ": It looks like an RODEV internal error. "), std::string::npos);
  EXPECT_NE(out_.find(kPrefix + ": If the current version of RODEV does not support backup"),
            std::string::npos);
  // The export past its deadline is not awaited any longer, and it is named.
  EXPECT_NE(out_.find("finish_pending_task(): the export task "), std::string::npos) << out_;
  EXPECT_NE(out_.find(" is still running; the platform may still write " + shared_ +
                      "/backup-100-9-*.qcow2\n"),
            std::string::npos)
      << out_;
  // The finished export of disk 7 is removed again.
  EXPECT_TRUE(files_with_prefix(shared_, "backup-100-7-").empty());
  // The list is empty too, so a later release has nothing left to delete.
  EXPECT_TRUE(module->local_disk_files.empty());
}

// Two ways for an export to go wrong: the platform reports a failed task, or the status answer
// itself cannot be used while the export is still running. In the second case the module cannot
// know that the task has ended, so it has to go on waiting before it cleans up.
TEST_F(VmBackupTest, FailedTaskAndBrokenStatusAnswerEndWithCleanUp) {
  start_platform();
  {
    SCOPED_TRACE("task ends with ERROR");
    // With a count of 1 the fault is used up by the first export task, that of disk 7.
    sim_->control("/fault", boost::json::object{{"task", "backup"}, {"status", "ERROR"},
                                                {"error", "disk is locked"}, {"count", 1}});
    auto module = make_module(1);
    EXPECT_FALSE(prepare(*module));
    EXPECT_NE(out_.find(kPrefix + ": failed to backup disk: 7 with error: disk is locked\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(count_of(out_, "It looks like an RODEV internal error."), 1u);
  }
  // The empty answer comes with HTTP status 500, the unreadable one with 200, so both a failed
  // request and a broken body are covered.
  for (const char* answer : {"", "not json"}) {
    SCOPED_TRACE(std::string("status answer while the export runs: '") + answer + "'");
    // The export ends two polls after the broken answer. The backup fails,
    // but first awaits the export as a shutdown does, so that the platform
    // writes no file after the clean-up, and removes it.
    sim_->control("/settings", boost::json::object{{"pollsToComplete", 2}});
    // Spoils one status request; the polls after it get true answers again, which lets the wait
    // see the export end.
    sim_->control("/fault", boost::json::object{{"path", "/tasks/get"},
                                                {"status", *answer ? 200 : 500},
                                                {"body", answer},
                                                {"count", 1}});
    auto module = make_module(1);
    EXPECT_FALSE(prepare(*module));
    EXPECT_NE(out_.find(kPrefix + ": exception: "), std::string::npos) << out_;
    // The two polls still to come take about 10 seconds at 5 seconds a pause, well within the 20,
    // so the message about a task that still runs must not appear.
    EXPECT_NE(out_.find("finish_pending_task(): waiting at most 20 seconds for the export task "),
              std::string::npos)
        << out_;
    EXPECT_EQ(out_.find(" is still running"), std::string::npos) << out_;
    EXPECT_TRUE(module->local_disk_files.empty());
    // With the pending task cleared, a shutdown after this has nothing to wait for.
    EXPECT_EQ(module->platform_task.what, BackupModule::task_in_progress::kind::none);
  }
  // No export of this VM is left behind.
  for (const std::string& name : qv_backup_test::list_directory(shared_))
    EXPECT_EQ(name.rfind("backup-100-", 0), std::string::npos) << name;
}

// Disk 7 is in the base and disk 9 is not, so one run shows both paths: the fresh export of disk 7
// takes over the base's file name, while disk 9 keeps its new name and is added to the table.
TEST_F(VmBackupTest, IncrementMovesFreshExportsOntoBaseNamesAndArchivesNewDisks) {
  start_platform();
  // Date and time of the entry make up the base's file name: 20200101 and 010203 give
  // backup-100-7-20200101-010203.qcow2.
  const boost::json::object base7{{"backupPath", "/srv/didaror/backups/"}, {"vmid", "100"},
                                  {"diskId", "7"}, {"date", "20200101"}, {"time", "010203"}};
  const boost::json::object table{{"100", boost::json::array{base7}},
                                  {"555", boost::json::array{}}};
  auto module = make_module(2);
  module->reference_snapshot_directory = make_reference(table);
  ASSERT_TRUE(prepare(*module)) << out_;

  EXPECT_NE(out_.find(kPrefix + ": VM: 100 already contains disk: 7. Calculation increment\n"),
            std::string::npos)
      << out_;
  const std::string base_name = shared_ + "/backup-100-7-20200101-010203.qcow2";
  // A single file for disk 7 proves a move: a copy would leave a second one under the fresh
  // export's own date.
  EXPECT_EQ(files_with_prefix(shared_, "backup-100-7-"),
            std::vector<std::string>{"backup-100-7-20200101-010203.qcow2"});
  // Must hold before the next line takes element 0.
  ASSERT_EQ(files_with_prefix(shared_, "backup-100-9-").size(), 1u);
  const std::string new_disk = shared_ + "/" + files_with_prefix(shared_, "backup-100-9-")[0];

  // The base list is kept, the disk the VM gained joins it; other VMs stay.
  const boost::json::object written = read_json(work_ + "/arch.snap_dir/vms_disks.json").as_object();
  EXPECT_EQ(written.at("555"), boost::json::array{});
  const boost::json::array& disks = written.at("100").as_array();
  ASSERT_EQ(disks.size(), 2u);
  // The entry keeps its date of 2020 although the content was exported just now, since it has to
  // go on naming the file that the list holds.
  EXPECT_EQ(disks[0], base7);
  EXPECT_EQ(disks[1].at("diskId").as_string(), "9");

  const boost::json::object times = read_json(work_ + "/archbackup_disks_time").as_object();
  // The time record of disk 7 follows the base as well, while disk 9 gets the time of its new
  // export.
  EXPECT_EQ(times.at("7"), (boost::json::object{{"date", "20200101"}, {"time", "010203"}}));
  EXPECT_EQ(times.at("9").at("date"), disks[1].at("date"));

  const std::string list = qv_backup_test::read_file(module->options_.resource_list_file);
  EXPECT_NE(list.find("   " + base_name + " : 7\n"), std::string::npos) << list;
  EXPECT_NE(list.find("   " + new_disk + " : 9\n"), std::string::npos) << list;
  // The moved export is listed under its new name; under the old one the release below would not
  // find it and the shared directory would not end up empty.
  EXPECT_EQ(module->local_disk_files, (std::vector<std::string>{base_name, new_disk}));

  EXPECT_TRUE(module->release_resource_after_backup());
  EXPECT_TRUE(qv_backup_test::list_directory(shared_).empty());
}

TEST_F(VmBackupTest, IncrementNeverReplacesNorRemovesAFileAtTheBaseName) {
  // A restore into VM 100 placed a backed-up image there for the platform.
  start_platform();
  const boost::json::object base7{{"backupPath", "/srv/didaror/backups/"}, {"vmid", "100"},
                                  {"diskId", "7"}, {"date", "20200101"}, {"time", "010203"}};
  const std::string base_name = shared_ + "/backup-100-7-20200101-010203.qcow2";
  // Takes the name that the fresh export of disk 7 is to be moved to, before the module runs.
  qv_backup_test::write_file(base_name, "a restore's image");
  auto module = make_module(2);
  module->reference_snapshot_directory =
      make_reference(boost::json::object{{"100", boost::json::array{base7}}});

  EXPECT_FALSE(prepare(*module));

  // The single file left for disk 7 is the one placed above; the fresh export that could not be
  // moved is gone.
  ASSERT_EQ(files_with_prefix(shared_, "backup-100-7-").size(), 1u);
  EXPECT_EQ(qv_backup_test::read_file(base_name), "a restore's image");
  const std::string fresh_start = kPrefix + ": can't rename " + shared_ + "/backup-100-7-";
  // The position of the rename message; searches that start from it cannot be met by an earlier
  // line of the log.
  const std::size_t at = out_.find(fresh_start);
  ASSERT_NE(at, std::string::npos) << out_;
  EXPECT_NE(out_.find(" onto " + base_name + "\n", at), std::string::npos) << out_;
  EXPECT_NE(out_.find("Command output: "), std::string::npos) << out_;
  EXPECT_NE(out_.find("File exists", at), std::string::npos) << out_;
  // The clean-up took this run's exports only.
  EXPECT_EQ(qv_backup_test::list_directory(shared_),
            std::vector<std::string>{"backup-100-7-20200101-010203.qcow2"});
}

TEST_F(VmBackupTest, FailureAfterAnIncrementMoveRemovesTheMovedExport) {
  start_platform();
  const boost::json::object base7{{"backupPath", "/srv/didaror/backups/"}, {"vmid", "100"},
                                  {"diskId", "7"}, {"date", "20200101"}, {"time", "010203"}};
  auto module = make_module(2);
  // The entry for disk 7 is valid, so its export is moved to the base name; the number 5 behind it
  // is no object and then fails the run. The clean-up thus meets a file whose name has already
  // changed.
  module->reference_snapshot_directory =
      make_reference(boost::json::object{{"100", boost::json::array{base7, 5}}});
  EXPECT_FALSE(prepare(*module));
  EXPECT_NE(out_.find(kPrefix + ": provided the json disk_obj is not a json object\n"),
            std::string::npos)
      << out_;
  // This message would mean that the clean-up looked for the export under the name it had before
  // the move.
  EXPECT_EQ(out_.find("does not exist. Try to remove other disks files"), std::string::npos) << out_;
  EXPECT_TRUE(qv_backup_test::list_directory(shared_).empty());
}

// The two types part ways when the base lacks the VM: type 2 fails and leaves no export behind,
// type 3 goes on and exports all disks as a full backup does.
TEST_F(VmBackupTest, IncrementalWithoutBaseFailsAndDifferentialBecomesFull) {
  start_platform();
  {
    SCOPED_TRACE("incremental, no reference snapshot");
    auto module = make_module(2);
    EXPECT_FALSE(prepare(*module));
    EXPECT_NE(out_.find(kPrefix +
                        ": run incremental backup without first performing a full VM backup: 100\n"),
              std::string::npos)
        << out_;
    EXPECT_TRUE(qv_backup_test::list_directory(shared_).empty());
  }
  {
    SCOPED_TRACE("incremental, base of another VM");
    auto module = make_module(2);
    // A reference exists this time but lists only VM 555, which counts the same as having no base.
    module->reference_snapshot_directory =
        make_reference(boost::json::object{{"555", boost::json::array{}}});
    EXPECT_FALSE(prepare(*module));
    EXPECT_NE(out_.find("without first performing a full VM backup: 100\n"), std::string::npos);
    EXPECT_TRUE(qv_backup_test::list_directory(shared_).empty());
  }
  {
    SCOPED_TRACE("differential, no reference snapshot");
    auto module = make_module(3);
    ASSERT_TRUE(prepare(*module)) << out_;
    EXPECT_NE(out_.find("Got a task to make a differential backup of VM '100'"), std::string::npos);
    // Both disks are recorded as new, as after a full backup.
    EXPECT_EQ(read_json(work_ + "/arch.snap_dir/vms_disks.json").at("100").as_array().size(), 2u);
    EXPECT_EQ(module->local_disk_files.size(), 2u);
    EXPECT_TRUE(module->release_resource_after_backup());
  }
}

TEST_F(VmBackupTest, ResourceThatIsNoNumberFailsBeforeAnyExport) {
  start_platform();
  auto module = make_module(1, "web");
  EXPECT_FALSE(prepare(*module));
  EXPECT_NE(out_.find("Got a task to make a full backup of VM 'web'"), std::string::npos);
  // "stoll" is the text that libstdc++ puts into the exception when std::stoll() finds no digits;
  // another standard library may word it differently.
  EXPECT_NE(out_.find(kPrefix + ": exception: stoll\n"), std::string::npos) << out_;
  // No list is named after this failure, and the simulator has seen no request for an export.
  EXPECT_TRUE(module->options_.resource_list_file.empty());
  EXPECT_TRUE(sim_->requests("/backup/createDiskBackup").empty());
}

TEST_F(VmBackupTest, TheTouchedResourceIsTheVmUnderItsDecimalId) {
  // The lock that a restore into the VM takes: the resource written another
  // way names the same VM; one that names no VM has no such lock.
  start_platform();
  const struct {
    const char* resource;
    const char* touched;
  } cases[] = {{"100", "100"}, {"00100", "100"}, {"web", ""}, {"", ""}};
  // "00100" and "100" must give the same text, or two runs on one VM would take different locks.
  // An empty result stands for a resource that names no VM.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    auto module = make_module(1, c.resource);
    EXPECT_EQ(module->touched_resource_of_backup(), c.touched);
  }
}

TEST_F(VmBackupTest, CleanUpKeepsTheFilesWhenTheLoginFails) {
  start_platform();
  auto module = make_module(1);
  // The simulator knows the client only with kSecret, so the login is refused.
  module->conf.client_secret = "wrong";
  const std::string file = shared_ + "/backup-100-7-20200101-010203.qcow2";
  qv_backup_test::write_file(file, "x");
  // Set by hand as if an earlier step had exported the file; no backup runs in this test.
  module->local_disk_files = {file};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(module->release_resource_after_backup());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("int QvModuleDidarorUrorad::clean_after_backup(): unable to login to platform\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(stdfs::exists(file));
  // The entry stays with the file, so the module still knows what it has to delete.
  EXPECT_EQ(module->local_disk_files, std::vector<std::string>{file});
}

}  // namespace

// Runs finish_pending_task() alone: an export is started through the API and the module is told of
// it by hand, as if a shutdown had come in the middle of a backup. Each row then checks the
// pauses, the log, the list of files to delete and what is left in the shared directory.
TEST_F(VmBackupTest, ShutdownWaitsForThePendingExportWithinItsGrace) {
  // The shutdown of a backup that had started an export lists that export's
  // file once the platform finishes it, so that the release removes it. It
  // waits at most the grace (20 s on the module's clock, which the fake
  // sleeper moves on) and never past the backup's own deadline for the task.
  const struct {
    const char* what;
    int polls_to_complete;
    const char* task_status;  // fault of the task's end, "" for none
    int seconds_left;         // of the backup's own deadline
    // Expected pauses in seconds. The grace of 20 allows four of 5; with 12 left before the
    // deadline the last one is cut short, 5 + 5 + 2. A task that ends earlier ends the wait with
    // it.
    std::vector<int> sleeps;
    bool listed;
    bool gives_up;
    const char* names = "";  // another run's file that the finished task names
  } cases[] = {
      {"finishes after three polls", 3, "", 600, {5, 5, 5}, true, false},
      {"never finishes: the grace ends", 1000, "", 600, {5, 5, 5, 5}, false, true},
      {"never finishes: its deadline comes first", 1000, "", 12, {5, 5, 2}, false, true},
      {"ends with an error after a poll", 1, "ERROR", 600, {5}, false, false},
      {"finishes naming another VM's file", 1, "OK", 600, {5}, false, false,
       "backup-999-7-20240101-000000.qcow2"},
      {"finishes naming another disk's file", 1, "OK", 600, {5}, false, false,
       "backup-100-8-20240101-000000.qcow2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.reset();
    sleeps_.clear();
    start_platform(c.polls_to_complete);
    // A task that never finishes here writes no file either: the simulator's
    // real export would otherwise land whenever its converter happens to end.
    if (*c.task_status || c.gives_up) {
      boost::json::object fault{{"task", "backup"},
                                {"status", *c.task_status ? c.task_status : "OK"},
                                {"error", "gone"}, {"count", 1}};
      if (*c.names) {
        // The result gives the path as the platform sees it, while the file itself is put into
        // shared_, where a wrong deletion would show.
        fault["result"] = boost::json::array{
            {{"backupPath", std::string(kHypervisorPath) + "/" + c.names}}};
        qv_backup_test::write_file(shared_ + "/" + c.names, "another run's export");
      }
      sim_->control("/fault", fault);
    }
    auto module = make_module(1);
    // A clock for this row alone, which replaces the one from make_module(); the deadline below is
    // counted from it.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    module->set_clock([&now] { return now; });
    // The sleeper has stored the pause before it calls this, so back() is the current one.
    on_sleep_ = [&] { now += sleeps_.back(); };
    auto api = std::make_shared<CurlAPI>(module->conf);
    ASSERT_EQ(module->login_to_de(api), 0);
    std::string task = api->createDiskBackup(100, 7, kHypervisorPath, true);
    // The answer is a JSON string with its quotes; the task id is needed without them.
    std::erase(task, '"');
    ASSERT_FALSE(task.empty());
    BackupModule::task_in_progress pending;
    pending.what = BackupModule::task_in_progress::kind::disk_export;
    pending.task = task;
    // The star stands for date and time, which are not known until the platform names the finished
    // file.
    pending.file = shared_ + "/backup-100-7-*.qcow2";
    pending.vm_id = 100;
    pending.disk_id = 7;
    pending.deadline = now + std::chrono::seconds(c.seconds_left);
    module->platform_task = pending;

    testing::internal::CaptureStdout();
    module->finish_pending_task();
    out_ = testing::internal::GetCapturedStdout();
    // The callback refers to `now`, a local of this round, and must not stay in the fixture beyond
    // it.
    on_sleep_ = nullptr;

    std::vector<int> slept;
    for (auto s : sleeps_) slept.push_back(static_cast<int>(s.count()));
    EXPECT_EQ(slept, c.sleeps);
    // Read before the deletion below, so a listed export is still there to be compared with the
    // module's list.
    const std::vector<std::string> exports = files_with_prefix(shared_, "backup-100-7-");
    if (c.listed) {
      ASSERT_EQ(exports.size(), 1u);
      EXPECT_EQ(module->local_disk_files, std::vector<std::string>{shared_ + "/" + exports[0]});
      EXPECT_EQ(module->platform_task.what, BackupModule::task_in_progress::kind::none);
      EXPECT_EQ(module->delete_disks_files_from_shared_dir(), 0);
    } else {
      EXPECT_TRUE(module->local_disk_files.empty());
    }
    // The announced limit is the smaller of the grace and the time left: 12 seconds in the row
    // with the near deadline, 20 in the others.
    EXPECT_NE(out_.find(": waiting at most " + std::to_string(std::min(20, c.seconds_left)) +
                        " seconds for the export task " + task + " to end. File: " +
                        pending.file + "\n"),
              std::string::npos)
        << out_;
    // Compares presence with expectation, so the message is required where the wait runs out and
    // forbidden in the other rows.
    EXPECT_EQ(out_.find("void QvModuleDidarorUrorad::finish_pending_task(): the export task " +
                        task + " is still running; the platform may still write " +
                        pending.file + "\n") != std::string::npos,
              c.gives_up)
        << out_;
    EXPECT_TRUE(files_with_prefix(shared_, "backup-100-7-").empty());
    // The finished task named a file that does not belong to disk 7 of VM 100. The release must
    // leave it alone; out_ still holds the log of finish_pending_task(), where the refusal was
    // reported.
    if (*c.names) {
      module->release_resource_after_backup();
      EXPECT_EQ(qv_backup_test::read_file(shared_ + "/" + c.names), "another run's export");
      EXPECT_NE(out_.find("Error: void QvModuleDidarorUrorad::finish_pending_task(): the export "
                          "task " + task + " names another file than an export of disk 7 of VM "
                          "100, which is not removed: " + shared_ + "/" + c.names + "\n"),
                std::string::npos)
          << out_;
      // Removed by the test itself, so the next row starts without it.
      stdfs::remove(shared_ + "/" + c.names);
    }
  }
}

TEST_F(VmBackupTest, ShutdownDuringAnUnansweredExportRequestSaysAnExportMayAppear) {
  start_platform();
  auto module = make_module(1);
  // The task id stays empty: this is the state between sending the request for an export and
  // getting an answer.
  BackupModule::task_in_progress pending;
  pending.what = BackupModule::task_in_progress::kind::disk_export;
  pending.file = shared_ + "/backup-100-7-*.qcow2";
  pending.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  module->platform_task = pending;
  testing::internal::CaptureStdout();
  module->finish_pending_task();
  out_ = testing::internal::GetCapturedStdout();
  // Without a task id there is nothing to ask the platform about, so the module neither waits nor
  // polls and can only warn.
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(sim_->requests("/tasks/get").empty());
  EXPECT_NE(out_.find("Error: void QvModuleDidarorUrorad::finish_pending_task(): the request "
                      "that starts the export of " +
                      pending.file +
                      " was answered with neither a task nor a refusal; an export may appear in " +
                      shared_ +
                      "\n"),
            std::string::npos)
      << out_;
}
