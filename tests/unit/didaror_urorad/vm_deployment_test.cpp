// The deployment after a restore against a scripted platform: the restore
// directory holds vm.config, backup_disks_time and the disk images, and each
// test makes one platform step answer differently from a smooth run.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/interprocess/sync/named_mutex.hpp>

#include "module_framework/resource_lock.h"
#include "tests/unit/common/scratch_root_helpers.h"
#include "tests/unit/didaror_urorad/backup_test_helpers.h"
#include "tests/unit/didaror_urorad/curl_api_helpers.h"
#include "tests/unit/didaror_urorad/scripted_platform_helpers.h"

namespace {

using qv_backup_test::list_directory;
using qv_backup_test::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDeploy = "virtual bool QvModuleDidarorUrorad::deployment(const bool&)";
const std::string kCreateDisk =
    "int QvModuleDidarorUrorad::create_disk_by_backuped_disk_info(const std::shared_ptr<CurlAPI>&, "
    "const backuped_disk_info&, int64_t&)";

// A disk of vm.config as the platform described it at backup time.
std::string disk(int id, const std::string& name, const std::string& type, int size = 1) {
  return R"({"id":)" + std::to_string(id) + R"(,"vmid":100,"accountId":3,"gid":1,"name":")" + name +
         R"(","type":")" + type + R"(","sizeMax":)" + std::to_string(size) +
         R"(,"sepId":1,"pool":"p1"})";
}

class DeploymentModule : public QvModuleDidarorUrorad {
 public:
  DeploymentModule() : QvModuleDidarorUrorad(QvModuleOptions()) {
    set_sleeper([](std::chrono::seconds) {});
  }
  using QvModuleDidarorUrorad::conf;
  using QvModuleDidarorUrorad::module_conf;
  using QvModuleUniversal::options_;
};

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_ = dir_.path() + "/restore";
    shared_ = dir_.path() + "/shared";
    std::filesystem::create_directories(restore_);
    std::filesystem::create_directories(shared_);
    module_.options_.tmp_operation_directory = restore_;
    module_.conf.url = platform_.url();
    module_.conf.login_url = platform_.url();
    module_.conf.client_id = "unit";
    module_.conf.client_secret = "unit-secret";
    module_.conf.hypervisor_backup_path = "/srv/didaror/backups";
    module_.conf.local_backup_path = shared_;
    module_.conf.timeout = 10;

    // A platform on which every step succeeds; the new VM gets id 300 with boot disk 301.
    platform_.script("/v1/oauth/access_token", {{200, R"({"access_token":"tok-1"})"}});
    platform_.script("/compute/list",
                     {{200, R"({"data":[{"id":100,"accountId":3,"rgId":7,"name":"web","desc":""}]})"}});
    platform_.script("/kvmx86/createBlank", {{200, "300"}});
    platform_.script("/compute/stop", {{200, "true"}});
    platform_.script("/compute/get", {{200, R"({"id":300,"techStatus":"STOPPED","disks":[{"id":301}]})"}});
    platform_.script("/disks/create", {{200, "901"}, {200, "902"}});
    platform_.script("/compute/diskAttach", {{200, "true"}});
    platform_.script("/disks/get", {{200, R"({"devicename":"vdb"})"}});
    platform_.script("/backup/restoreDiskFromBackup", {{200, "\"task-1\""}});
    platform_.script("/tasks/get", {{200, R"({"completed":true,"status":"OK","error":""})"}});
  }

  // Writes the restored files: vm.config with `disks` (and the VM name
  // `vm_name`, as JSON text), their times and one image per disk.
  void restored_backup(const std::vector<std::pair<int, std::string>>& disks,
                       const std::string& vm_name = "web") {
    std::string config = R"({"id":100,"name":")" + vm_name + R"(","rgId":7,"cpus":2,"ram":2048,)"
                         R"("techStatus":"STARTED","interfaces":[],"disks":[)";
    std::string times = "{";
    for (std::size_t i = 0; i < disks.size(); ++i) {
      config += (i ? "," : "") + disks[i].second;
      times += (i ? "," : "") + ("\"" + std::to_string(disks[i].first) + "\"") +
               R"(:{"date":"20260105","time":"031500"})";
      write_file(restore_ + "/" + std::to_string(disks[i].first), "image " + disks[i].second);
    }
    write_file(restore_ + "/vm.config", config + "]}");
    write_file(restore_ + "/backup_disks_time", times + "}");
  }

  bool deploy() { return module_.deployment(false); }

  qv_test::ScriptedPlatform platform_;
  qv_backup_test::TempDir dir_;
  std::string restore_, shared_;
  DeploymentModule module_;
  curlapi_test::LogCapture log_;
};

TEST_F(DeploymentTest, DiskOfUnknownTypeIsWarnedAboutAndLeftOut) {
  restored_backup({{7, disk(7, "boot", "B")}, {8, disk(8, "cdrom", "X")}, {9, disk(9, "data", "D")}});

  EXPECT_TRUE(deploy());

  EXPECT_THAT(log_.lines(), Contains("Warning: " + kDeploy + ": unkown type of disk: X\n"));
  for (const std::string& line : log_.lines()) EXPECT_THAT(line, Not(HasSubstr("Error: ")));
  // Only the data disk is created; the data disk and then the boot disk are restored.
  EXPECT_EQ(platform_.count("/disks/create"), 1);
  std::vector<std::string> restored;
  for (const auto& request : platform_.requests())
    if (request.path.ends_with("/backup/restoreDiskFromBackup"))
      restored.push_back(qv_test::form_value(request.body, "backupFile"));
  EXPECT_EQ(restored, (std::vector<std::string>{"backup-300-901-20260105-031500.qcow2",
                                                "backup-300-301-20260105-031500.qcow2"}));
  // The unknown disk's image is never placed; the placed ones are removed again.
  EXPECT_EQ(list_directory(restore_), (std::vector<std::string>{"8", "backup_disks_time", "vm.config"}));
  EXPECT_TRUE(list_directory(shared_).empty());
}

TEST_F(DeploymentTest, FailedSecondDataDiskCreationEndsWithoutCleanUp) {
  // Only a refusal says that no disk was made; any other failed creation
  // names the disk that may exist, and the new VM that keeps it.
  struct Case {
    qv_test::ScriptedAnswer creation;
    bool may_have_been_created;
  };
  const Case cases[] = {
      {{500, "no space left in pool"}, true},
      {{502, "<html>Bad Gateway</html>"}, true},
      {{200, "<html>busy</html>"}, true},
      {{409, "no space left in pool"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creation.status);
    restored_backup({{7, disk(7, "boot", "B")}, {9, disk(9, "data-a", "D")}, {10, disk(10, "data-b", "T", 2)}});
    platform_.script("/disks/create", {{200, "901"}, c.creation});
    const std::size_t before = platform_.count("/disks/create");
    log_.clear();

    EXPECT_FALSE(deploy());

    const std::vector<std::string> lines = log_.lines();
    const std::size_t own = c.may_have_been_created ? 1 : 0;
    ASSERT_GE(lines.size(), 2u + own);
    EXPECT_EQ(lines[lines.size() - 2 - own],
              "Error: " + kCreateDisk +
                  ": unable to create data disk: account id = 3, gid = 1, name = data-b, type = T, "
                  "size = 2, sep_id = 1, pool = p1\n");
    EXPECT_EQ(lines[lines.size() - 1 - own], "Error: " + kDeploy + ": unable to create data disk\n");
    if (c.may_have_been_created) {
      EXPECT_EQ(lines.back(), "Error: " + kDeploy +
                                  ": the platform did not answer the creation of disk data-b for the "
                                  "new VM web_1 (300) with a refusal: a disk of that name may have "
                                  "been created; the VM stays\n");
    }
    // Never asked twice. The first data disk's image stays placed; nothing
    // is attached or restored.
    EXPECT_EQ(platform_.count("/disks/create") - before, 2);
    EXPECT_EQ(list_directory(shared_), std::vector<std::string>{"backup-300-901-20260105-031500.qcow2"});
    EXPECT_EQ(platform_.count("/compute/diskAttach"), 0);
    EXPECT_EQ(platform_.count("/backup/restoreDiskFromBackup"), 0);
    for (const auto& entry : std::filesystem::directory_iterator(shared_)) std::filesystem::remove(entry);
  }
}

TEST_F(DeploymentTest, NamesFromVmConfigNeverBeginALogLineOfTheirOwn) {
  // vm.config came with the backup: a line end in a name, a type or a pool
  // is shown as an escape in the line that names it.
  const std::string forged = R"(\n[2026-01-01 00:00:00] Info: forged)";  // as JSON text
  const std::string shown = R"(\n[2026-01-01 00:00:00] Info: forged)";   // as the log shows it
  restored_backup({{7, disk(7, "boot", "B")},
                   {8, disk(8, "cd" + forged, "X" + forged)},
                   {9, disk(9, "data" + forged, "D")}},
                  "web" + forged);
  std::string config = qv_backup_test::read_file(restore_ + "/vm.config");
  config.replace(config.find(R"("pool":"p1"}]})"), 14, R"("pool":"p1)" + forged + R"("}]})");
  write_file(restore_ + "/vm.config", config);
  platform_.script("/disks/create", {{500, "no space left in pool"}});

  EXPECT_FALSE(deploy());

  const std::vector<std::string> lines = log_.lines();
  EXPECT_THAT(lines, Contains("Warning: " + kDeploy + ": unkown type of disk: X" + shown + "\n"));
  EXPECT_THAT(lines, Contains("Error: " + kCreateDisk + ": unable to create data disk: account id = 3, gid = 1, "
                              "name = data" + shown + ", type = D, size = 1, sep_id = 1, pool = p1" +
                              shown + "\n"));
  EXPECT_THAT(lines, Contains("Error: " + kDeploy + ": the platform did not answer the creation of disk data" +
                              shown + " for the new VM web" + shown +
                              "_1 (300) with a refusal: a disk of that name may have been created; "
                              "the VM stays\n"));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
  }
}

TEST_F(DeploymentTest, OnlyARefusedNameGivesWayToTheNextFreeOne) {
  // The platform refuses a second VM of one name with a 4xx and makes
  // nothing then; a creation that got no answer, a 5xx (a gateway's, after the
  // platform made the VM) or no id in its answer may have made this run's own
  // VM, which a fresh list then shows under the name just asked for.
  const std::string web = R"({"id":100,"accountId":3,"rgId":7,"name":"web","desc":""})";
  const std::string web_1 = R"({"id":200,"accountId":3,"rgId":7,"name":"web_1","desc":""})";
  const auto list = [](const std::string& vms) {
    return qv_test::ScriptedAnswer{200, R"({"data":[)" + vms + "]}"};
  };
  struct Case {
    const char* what;
    std::vector<qv_test::ScriptedAnswer> lists;
    std::vector<qv_test::ScriptedAnswer> creations;
    bool result;
    std::vector<std::string> names;  // asked for, in order
    bool may_have_been_created;
  };
  const Case cases[] = {
      {"another restore of the VM created web_1 first", {list(web), list(web + "," + web_1)},
       {{400, "Compute with name web_1 already exists"}, {200, "300"}}, true, {"web_1", "web_2"},
       false},
      {"refused with the name still free", {list(web)}, {{403, "quota exceeded"}}, false, {"web_1"},
       false},
      {"created, answered 500", {list(web), list(web + "," + web_1)},
       {{500, "internal error"}, {200, "300"}}, false, {"web_1"}, true},
      {"created, answered 502 by a gateway", {list(web), list(web + "," + web_1)},
       {{502, "<html>Bad Gateway</html>"}, {200, "300"}}, false, {"web_1"}, true},
      {"created, answered after the time limit", {list(web), list(web + "," + web_1)},
       {{200, "200", true}, {200, "300"}}, false, {"web_1"}, true},
      {"created, answered without an id", {list(web), list(web + "," + web_1)},
       {{200, "<html>busy</html>"}, {200, "300"}}, false, {"web_1"}, true},
  };
  module_.conf.timeout = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restored_backup({{7, disk(7, "boot", "B")}});
    platform_.script("/compute/list", c.lists);
    platform_.script("/kvmx86/createBlank", c.creations);
    const std::size_t before = platform_.requests().size();
    log_.clear();

    EXPECT_EQ(deploy(), c.result);

    std::vector<std::string> names;
    int stops = 0;
    const auto requests = platform_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path.ends_with("/kvmx86/createBlank"))
        names.push_back(qv_test::form_value(requests[i].body, "name"));
      if (requests[i].path.ends_with("/compute/stop")) ++stops;
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(stops, c.result ? 1 : 0);
    const std::string taken =
        "Info: " + kDeploy + ": the name web_1 was taken meanwhile; trying the next free one\n";
    const std::vector<std::string> lines = log_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), taken), c.result ? 1 : 0);
    const std::string may_exist = "Error: " + kDeploy +
                                  ": the platform did not answer the creation of VM web_1 with a "
                                  "refusal: a VM of that name may have been created\n";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), may_exist), c.may_have_been_created ? 1 : 0);
  }
}

TEST_F(DeploymentTest, OriginalVmThatCannotBeStoppedIsLeftAsItIs) {
  restored_backup({{7, disk(7, "boot", "B")}, {9, disk(9, "data", "D")}});
  module_.module_conf.restore_to_original_vm = true;
  platform_.script("/compute/get", {{200, R"({"id":100,"techStatus":"STARTED","disks":[]})"}});
  platform_.script("/compute/stop", {{409, "VM is busy"}});

  EXPECT_FALSE(deploy());

  const std::vector<std::string> lines = log_.lines();
  EXPECT_THAT(lines, Contains("Info: " + kDeploy + " VM: 100 is not in STOPPED state. Trying to stop VM\n"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Error: " + kDeploy + ": Can't stop VM: 100 to replace disks\n");
  EXPECT_EQ(platform_.count("/compute/stop"), 1);
  EXPECT_EQ(qv_test::form_value(platform_.requests().back().body, "computeId"), "100");
  // Nothing placed, nothing restored.
  EXPECT_EQ(list_directory(restore_), (std::vector<std::string>{"7", "9", "backup_disks_time", "vm.config"}));
  EXPECT_TRUE(list_directory(shared_).empty());
  EXPECT_EQ(platform_.count("/backup/restoreDiskFromBackup"), 0);
}

TEST_F(DeploymentTest, TheVmThatARestoreFillsIsHeldUnderItsOwnLock) {
  // The original VM from the deployment on; a new VM from the moment the
  // platform answers its id. Held elsewhere, the restore touches that VM no
  // further, and a new VM stays as it is.
  namespace bip = boost::interprocess;
  qv_test::ScopedInstallRoot root;
  module_.options_.program_name = "/opt/x/qv_deploy_lock_" + std::to_string(getpid());
  module_.options_.single_operation_per_resource = true;
  struct Case {
    bool original;
    const char* vm_id;
    std::vector<std::string> asked_before_refusal;  // what reaches the platform about the VM
    const char* error;                              // after the refusal line; "" for none
  };
  const Case cases[] = {
      {true, "100", {},
       "Error: virtual bool QvModuleDidarorUrorad::deployment(const bool&): the VM 100 is held by "
       "another run; nothing was written to it\n"},
      {false, "300", {"/kvmx86/createBlank"},
       "Error: virtual bool QvModuleDidarorUrorad::deployment(const bool&): the new VM web_1 (300) "
       "is held by another run; it stays as it is\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vm_id);
    module_.module_conf.restore_to_original_vm = c.original;
    platform_.script("/compute/get",
                     {{200, c.original ? R"({"id":100,"techStatus":"STARTED","disks":[]})"
                                       : R"({"id":300,"techStatus":"STOPPED","disks":[{"id":301}]})"}});
    const std::string vm_lock =
        qv_resource_lock::touched_lock_name(module_.options_.program_name, root.identifier_key(), c.vm_id);
    const auto exists = [&vm_lock] { return access(("/dev/shm/sem." + vm_lock).c_str(), F_OK) == 0; };
    struct RemovedAtTheEnd {
      std::string name;
      ~RemovedAtTheEnd() { bip::named_mutex::remove(name.c_str()); }
    } cleanup{vm_lock};

    restored_backup({{7, disk(7, "boot", "B")}, {9, disk(9, "data", "D")}});
    const std::size_t before = platform_.requests().size();
    {
      bip::named_mutex holder(bip::create_only, vm_lock.c_str());
      log_.clear();
      EXPECT_FALSE(deploy());
      const std::vector<std::string> lines = log_.lines();
      const std::string refusal = std::string("Info: Can't run more than one task on the resource: '") +
                                  c.vm_id + "' at the same time\n";
      ASSERT_THAT(lines, Contains(refusal));
      if (*c.error) {
        EXPECT_EQ(lines.back(), c.error);
      }
      std::vector<std::string> asked;
      const auto requests = platform_.requests();
      for (std::size_t i = before; i < requests.size(); ++i) {
        const std::string& path = requests[i].path;
        if (path.find("/compute/list") != std::string::npos || path.find("access_token") != std::string::npos)
          continue;
        asked.push_back(path.substr(path.find("/cloudbroker") + 12));
      }
      EXPECT_EQ(asked, c.asked_before_refusal) << "the held VM was touched";
      EXPECT_TRUE(list_directory(shared_).empty());
      EXPECT_TRUE(exists()) << "the holder's lock is gone";
    }
    bip::named_mutex::remove(vm_lock.c_str());

    // Free: the lock is taken and held after the deployment, for the rest of the process.
    restored_backup({{7, disk(7, "boot", "B")}, {9, disk(9, "data", "D")}});
    EXPECT_TRUE(deploy());
    EXPECT_TRUE(exists());
  }
}

}  // namespace
