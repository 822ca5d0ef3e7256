/*
 * Sends modules through run() and checks the exit code, the output and the order of hook calls. A
 * recording module stands in for a real one: it notes its hooks by name and can be told to fail or
 * throw at one, so a test sees where run() stops and what it still does afterwards. One fixture
 * prepares backups and early exits; another builds on it with a scripted qvfd and a real snapshot
 * file. Locks and directory holds can outlast run() and end with the module object, so the
 * lifetimes of the modules in a test matter.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/utils/command_runner.h"
#include "module_framework/resource_lock.h"
#include "tests/unit/module_framework/qvfd_test_helpers.h"
#include "tests/unit/module_framework/test_module_helpers.h"

using M = QvModuleMode;
using qv_test::TestModule;

namespace {

namespace fs = std::filesystem;

using Calls = std::vector<std::string>;

// Records every hook call in order; a hook named in `failing` returns false
// (or 12 for the int hooks), one named `throwing` throws.
class RecordingModule : public TestModule {
 public:
  explicit RecordingModule(M mode) {
    options_.program_name = "/usr/bin/qv_module_run_test";
    options_.mode = mode;
  }

  // The flag becomes part of the recorded name, so a wrong flag shows up in the call list, and
  // failing must name the hook in the same form, such as prepare(replica).
  bool prepare_resource_before_backup(const bool& replica) override {
    return hook(replica ? "prepare(replica)" : "prepare");
  }
  bool release_resource_after_backup() override { return hook("release"); }
  bool load_module_config() override { return hook("load_config"); }
  int check_client(const bool& verbose) override {
    return hook(verbose ? "check_client(verbose)" : "check_client") ? 0 : 12;
  }
  int list_header_labels() override { return hook("list_header_labels") ? 0 : 12; }
  int list_all_resources() override { return hook("list_all_resources") ? 0 : 12; }
  int list_all_resources_with_header_labels() override {
    return hook("list_all_resources_with_header_labels") ? 0 : 12;
  }
  bool resource_exists() override { return hook("resource_exists"); }
  bool before_restore() override { return hook("before_restore"); }
  bool after_restore() override { return hook("after_restore"); }
  bool after_restore_last_file() override { return hook("after_restore_last_file"); }
  // The lock is tried before the hook is recorded. A refusal leaves its own entry and returns
  // false at once, so a test can tell it from a deployment that ran and failed.
  bool deployment(const bool& replica) override {
    if (!deployment_lock.empty() && !lock_touched_resource(deployment_lock)) {
      calls.push_back("deployment refused");
      return false;
    }
    return hook(replica ? "deployment(replica)" : "deployment");
  }
  void autonomous_options() override { hook("autonomous_options"); }
  void list_restore_parameters() override { hook("list_restore_parameters"); }
  // Answers without being recorded, so an empty call list still means that no working hook was
  // reached, even if run() has asked this question.
  std::string touched_resource_of_backup() override { return backup_touched; }

  Calls calls;
  std::set<std::string> failing;
  // What a backup touches (touched_resource_of_backup), and the resource
  // that deployment() locks before it does anything.
  std::string backup_touched;
  std::string deployment_lock;
  std::string throwing;

 private:
  // The name is noted before the throw, so a hook that breaks still appears in calls. An empty
  // throwing matches nothing, as no hook has an empty name.
  bool hook(const std::string& name) {
    calls.push_back(name);
    if (name == throwing) throw std::runtime_error("hook broke");
    return failing.count(name) == 0;
  }
};

struct RunResult {
  unsigned int code;
  std::string out;
};

RunResult run_captured(QvModuleUniversal& module) {
  testing::internal::CaptureStdout();
  const unsigned int code = module.run();
  return {code, testing::internal::GetCapturedStdout()};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Queries are answered from the options alone: no hook is called, so the configuration is not
// loaded, and no PID line is printed. Backup type 1 is fine without incremental support, while
// type 2 then ends with 3. The other refusals have codes of their own: 15 for DedupQuery, 16 for
// ArchivingQuery and 14 for AutonomousQuery.
TEST(Run, QueryModesAnswerFromTheCapabilityFlags) {
  struct Case {
    M mode;
    std::uint32_t backup_type;
    bool supported;
    unsigned int code;
  } cases[] = {
      {M::NoMode, 1, true, 1},
      {static_cast<M>(18), 1, true, 1},
      {M::BackupTypeQuery, 1, false, 0},
      {M::BackupTypeQuery, 2, false, 3},
      {M::BackupTypeQuery, 3, true, 0},
      {M::DedupQuery, 1, true, 0},
      {M::DedupQuery, 1, false, 15},
      {M::ArchivingQuery, 1, true, 0},
      {M::ArchivingQuery, 1, false, 16},
      {M::AutonomousQuery, 1, true, 0},
      {M::AutonomousQuery, 1, false, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + static_cast<int>(c.supported));
    RecordingModule module(c.mode);
    module.options_.backup_type = c.backup_type;
    module.options_.incremental_supported = c.supported;
    module.options_.dedup_supported = c.supported;
    module.options_.archiving_supported = c.supported;
    module.options_.autonomous_supported = c.supported;
    // What this run was asked for never answers the query.
    module.options_.archiving = module.options_.autonomous = !c.supported;
    const RunResult r = run_captured(module);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(module.calls.empty());
    EXPECT_FALSE(has(r.out, "MODULE PID:"));
    if (c.code == 3) {
      EXPECT_TRUE(has(r.out, "Error: : incremental or differential backup is not supported by module "
                             "/usr/bin/qv_module_run_test\n"))
          << r.out;
    }
  }
}

TEST(Run, TextModesCallTheirHook) {
  {
    RecordingModule module(M::Version);
    const RunResult r = run_captured(module);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.out, "2.0\n");
  }
  {
    RecordingModule module(M::ShowBackupOptions);
    EXPECT_EQ(run_captured(module).code, 0u);
    EXPECT_EQ(module.calls, Calls{"autonomous_options"});
  }
  {
    RecordingModule module(M::RestoreParameters);
    EXPECT_EQ(run_captured(module).code, 0u);
    EXPECT_EQ(module.calls, Calls{"list_restore_parameters"});
  }
  {
    RecordingModule module(M::ShowModuleProperties);
    const RunResult r = run_captured(module);
    EXPECT_EQ(r.code, 0u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The same form is used further down.
    EXPECT_EQ(r.out.rfind("Module properties:\n\n", 0), 0u);
  }
}

// Three runs for each mode: all well, the hook failing, the configuration failing. The
// configuration error ends with 2 before the hook is reached, so a 12 can come only from the hook
// itself.
TEST(Run, ListingAndCheckModesLoadTheConfigurationFirst) {
  const struct {
    M mode;
    const char* hook;
  } cases[] = {
      {M::CheckClient, "check_client(verbose)"},
      {M::ListAllResources, "list_all_resources"},
      {M::ListAllResourcesWithHeaders, "list_all_resources_with_header_labels"},
      {M::ListHeaders, "list_header_labels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    {
      RecordingModule module(c.mode);
      EXPECT_EQ(run_captured(module).code, 0u);
      EXPECT_EQ(module.calls, (Calls{"load_config", c.hook}));
    }
    {
      RecordingModule module(c.mode);
      module.failing = {c.hook};
      EXPECT_EQ(run_captured(module).code, 12u);  // the hook's code passes through
    }
    {
      RecordingModule module(c.mode);
      module.failing = {"load_config"};
      const RunResult r = run_captured(module);
      EXPECT_EQ(r.code, 2u);
      EXPECT_EQ(module.calls, Calls{"load_config"});
      EXPECT_TRUE(has(r.out, "Error: Unable to load configuration from config file.\n"));
    }
  }
}

class RunBackup : public qv_test::ScratchRootTest {
 protected:
  // Gives a module with what a backup needs to get as far as the hooks; a test then spoils one
  // thing and watches where the run ends. The process id in the resource name keeps test processes
  // that run at the same time from meeting on one lock.
  std::unique_ptr<RecordingModule> backup(M mode = M::Backup) {
    auto module = std::make_unique<RecordingModule>(mode);
    module->options_.resource = "vm-" + std::to_string(getpid());
    module->options_.tmp_operation_directory = scratch_.path();
    module->options_.archive_name = "arch";
    module->options_.single_operation_per_resource = true;
    return module;
  }
};

// Together the cases fix the order of the checks: configuration, work directory, archive name,
// resource, reference snapshot, prepare. With both directory and archive name missing the answer
// is 4, not 5, as the directory comes first. A failed prepare is not followed by release. An
// exception from a hook or from the file system ends as 13 with its text in the log;
// /dev/null/work cannot be created, because /dev/null is not a directory.
TEST_F(RunBackup, EarlyExitsAndTheirHookOrder) {
  const struct {
    const char* name;
    std::function<void(RecordingModule&)> setup;
    unsigned int code;
    Calls calls;
    std::string message;
  } cases[] = {
      {"config", [](RecordingModule& m) { m.failing = {"load_config"}; }, 2, {"load_config"},
       "Unable to load configuration from config file."},
      {"no work directory and no archive name",
       [](RecordingModule& m) { m.options_.tmp_operation_directory.clear(); m.options_.archive_name.clear(); },
       4, {"load_config"}, "Error: Backup module: you must define tmp_operation_directory directory\n"},
      {"no archive name", [](RecordingModule& m) { m.options_.archive_name.clear(); }, 5,
       {"load_config"}, "Error: Backup module: you must define archive name\n"},
      {"missing resource", [](RecordingModule& m) { m.failing = {"resource_exists"}; }, 2,
       {"load_config", "resource_exists"}, ". Resource doesn't exist\n"},
      {"reference snapshot",
       [](RecordingModule& m) { m.options_.reference_snapshot = "/nonexistent/ref.snap"; }, 2,
       {"load_config", "resource_exists"},
       "Backup module: Unable to unpack reference snapshot file: /nonexistent/ref.snap\n"},
      {"prepare fails, no release", [](RecordingModule& m) { m.failing = {"prepare"}; }, 6,
       {"load_config", "resource_exists", "prepare"}, ""},
      {"hook throws", [](RecordingModule& m) { m.throwing = "resource_exists"; }, 13,
       {"load_config", "resource_exists"},
       "Error: unsigned int QvModuleUniversal::run(): Database error: hook broke\n"},
      {"snapshot directory cannot be made",
       [](RecordingModule& m) { m.options_.tmp_operation_directory = "/dev/null/work"; }, 13,
       {"load_config"}, "Error: unsigned int QvModuleUniversal::run(): filesystem error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The module is destroyed at the end of each round and gives up its resource lock, so the next
    // one can take the same name.
    auto module = backup();
    c.setup(*module);
    const RunResult r = run_captured(*module);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(module->calls, c.calls);
    EXPECT_EQ(r.out.rfind("MODULE PID:" + std::to_string(getpid()) + "\n", 0), 0u) << r.out;
    if (!c.message.empty()) {
      EXPECT_TRUE(has(r.out, c.message)) << r.out;
    }
  }
}

TEST_F(RunBackup, ReplicaPreparesWithTheReplicaFlag) {
  auto module = backup(M::CreateReplica);
  module->failing = {"prepare(replica)"};
  EXPECT_EQ(run_captured(*module).code, 6u);
  EXPECT_EQ(module->calls, (Calls{"load_config", "resource_exists", "prepare(replica)"}));
}

// The restriction is met after the configuration is loaded and before the resource is looked for,
// and ends with 11 in all three modes. Each mode words its message differently.
TEST_F(RunBackup, LocalRestrictions) {
  const std::string list = scratch_.path() + "/restricted";
  const struct {
    M mode;
    std::string message;
  } cases[] = {
      {M::Backup, "Error: Backup module: Unable to backup this resource vm-r. Local restriction\n"},
      {M::CreateReplica,
       "Error: Backup module: Unable to backup this resource vm-r due to the local restriction\n"},
      {M::BackupList, "Unable to backup this resource from ResourceList: vm-r. Local restriction\n"},
  };
  qv_test::write_file(list, "other\nvm-r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto module = backup(c.mode);
    module->options_.resource = "vm-r";
    module->options_.resource_list.paths = {"vm-r"};
    module->options_.restriction_list_path = list;
    module->options_.local_restrictions = true;
    const RunResult r = run_captured(*module);
    EXPECT_EQ(r.code, 11u);
    EXPECT_EQ(module->calls, Calls{"load_config"});
    EXPECT_TRUE(has(r.out, c.message)) << r.out;
  }
  // Without -j the list is not consulted.
  auto module = backup();
  module->options_.resource = "vm-r";
  module->options_.restriction_list_path = list;
  // Code 6 from the failing prepare proves that the run got past the restriction, and stops it
  // before qvfd is needed.
  module->failing = {"prepare"};
  EXPECT_EQ(run_captured(*module).code, 6u);
}

// Both modules have the same resource name, and holder stays alive to the end of the test. The
// refused run prints its PID line and ends with 2 without a hook call, so the lock comes before
// the configuration.
TEST_F(RunBackup, LockedResourceIsRefusedBeforeTheConfiguration) {
  auto holder = backup();
  ASSERT_TRUE(holder->lock_resource_handling(holder->options_.resource));
  auto module = backup();
  const RunResult r = run_captured(*module);
  EXPECT_EQ(r.code, 2u);
  EXPECT_TRUE(module->calls.empty());
  EXPECT_EQ(r.out.rfind("MODULE PID:", 0), 0u);

  // Without the capability no lock is taken at all.
  auto free_running = backup();
  free_running->options_.single_operation_per_resource = false;
  // The lock is still held by holder here, so reaching prepare shows that it was not asked for.
  free_running->failing = {"prepare"};
  EXPECT_EQ(run_captured(*free_running).code, 6u);
  EXPECT_EQ(free_running->resource_mutex, nullptr);
}

TEST_F(RunBackup, SnapshotDirectoriesAreCreated) {
  auto module = backup();
  // Failing in prepare ends the run early but leaves the directories on disk to be looked at.
  module->failing = {"prepare"};
  run_captured(*module);
  EXPECT_TRUE(boost::filesystem::is_directory(module->leveldb_directory_path()));
  EXPECT_EQ(module->leveldb_directory_path().rfind(module->snapshot_directory_path(), 0), 0u);
}

// These runs end before any restoring. With no meta file to go by, the snapshot path is empty and
// the run ends with 2, as it does for a meta file that does not exist. A record id with a slash
// ends with 7.
TEST_F(RunBackup, RestoreAndReplicaEarlyExits) {
  {
    auto module = backup(M::Restore);
    module->options_.record_id = "rec-" + std::to_string(getpid());
    const RunResult r = run_captured(*module);  // no -M: nothing to unpack
    EXPECT_EQ(r.code, 2u);
    EXPECT_EQ(module->calls, Calls{"load_config"});
    EXPECT_TRUE(has(r.out, "Error: Unable to unpack snapshot file: \n")) << r.out;
  }
  {
    auto module = backup(M::Restore);
    module->options_.record_id = "a/b";  // no restore directory for it
    EXPECT_EQ(run_captured(*module).code, 7u);
    EXPECT_EQ(module->calls, Calls{"load_config"});
  }
  {
    auto module = backup(M::ApplyReplica);
    module->options_.record_id = "rec-" + std::to_string(getpid());
    module->options_.meta_file = "/nonexistent/meta";
    const RunResult r = run_captured(*module);
    EXPECT_EQ(r.code, 2u);
    EXPECT_TRUE(has(r.out, "Error: Unable to unpack snapshot file: /nonexistent/meta\n"));
  }
  {
    // The restore is locked on the record id, not on the resource.
    auto holder = backup();
    // The record id is locked by hand, while the resource name, which both modules share, stays
    // unlocked. The refusal can therefore come only from the record id.
    ASSERT_TRUE(holder->lock_resource_handling("rec-locked"));
    auto module = backup(M::Restore);
    module->options_.record_id = "rec-locked";
    EXPECT_EQ(run_captured(*module).code, 2u);
    EXPECT_TRUE(module->calls.empty());
  }
}

// Whole runs with the scripted qvfd. restore() prepares a restore or an
// applied replica of record "rec-<pid>" whose meta file ref.meta comes in the
// snapshot file <scratch>/ref.snap.
class RunThroughQvfd : public RunBackup {
 protected:
  void SetUp() override { qv_test::install_script_qvfd(root_.path()); }
  void TearDown() override { unsetenv("QVFD_TEST_EXIT"); }

  // Builds a new ref.snap on each call, because a run that unpacks the file uses it up. Without
  // the meta file the archive still holds notes.txt, so it is a valid archive and the failure lies
  // in the missing meta file alone. The content directory is removed again, leaving only the
  // archive for the run.
  std::unique_ptr<RecordingModule> restore(M mode, bool meta_in_snapshot = true) {
    const std::string content = scratch_.path() + "/snapshot content";
    fs::create_directories(content);
    qv_test::write_file(content + (meta_in_snapshot ? "/ref.meta" : "/notes.txt"), "{}");
    std::string output;
    EXPECT_EQ(qv_utils_common::execute_command(
                  "tar czf " + qv_utils_common::quote_string(scratch_.path() + "/ref.snap") +
                      " -C " + qv_utils_common::quote_string(content) + " .",
                  output),
              0)
        << output;
    fs::remove_all(content);
    auto module = backup(mode);
    module->options_.record_id = "rec-" + std::to_string(getpid());
    module->options_.meta_file = scratch_.path() + "/ref.snap";
    return module;
  }

  // The value that follows `option` in `argv`; empty when there is none.
  static std::string value_of(const std::vector<std::string>& argv, const std::string& option) {
    // An option in last place has no value, so at + 1 is compared with the end before it is read.
    const auto at = std::find(argv.begin(), argv.end(), option);
    return at == argv.end() || at + 1 == argv.end() ? std::string() : *(at + 1);
  }
  // The arguments qvfd was started with; empty when it did not run.
  std::vector<std::string> qvfd_argv() const { return qv_test::read_lines(argv_file()); }
  std::string argv_file() const { return root_.path() + "/argv"; }
};

TEST_F(RunThroughQvfd, ApplyReplicaHookOrderExitCodesAndSnapshotRemoval) {
  // The calls number in the table is the length of a prefix of this list: 3 stands for
  // load_config, before_restore and after_restore. A replica goes through all five whether or not
  // the file is the last. When qvfd fails, after_restore is still called, and the run stops there
  // with 7.
  const Calls all = {"load_config", "before_restore", "after_restore", "after_restore_last_file",
                     "deployment(replica)"};
  const struct {
    const char* name;
    bool last;
    std::string failing;  // a hook, "qvfd", or "meta" (the snapshot holds no meta file)
    unsigned int code;
    std::size_t calls;  // how many of `all`, in that order
  } cases[] = {
      {"success, not the last file", false, "", 0, 5},
      {"success, the last file", true, "", 0, 5},
      {"snapshot without meta file", false, "meta", 2, 1},
      {"before_restore fails", false, "before_restore", 7, 2},
      {"qvfd fails", true, "qvfd", 7, 3},
      {"after_restore fails", false, "after_restore", 7, 3},
      {"after_restore_last_file fails", false, "after_restore_last_file", 7, 4},
      {"deployment fails", true, "deployment(replica)", 7, 5},
  };
  const std::string reference = scratch_.path() + "/ref.snap_dir";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(argv_file());
    auto module = restore(M::ApplyReplica, c.failing != "meta");
    module->last = c.last;
    // The empty string, qvfd and meta are no hook names, so in those cases every hook succeeds.
    module->failing = {c.failing};
    if (c.failing == "qvfd") setenv("QVFD_TEST_EXIT", "1", 1);
    const RunResult r = run_captured(*module);
    unsetenv("QVFD_TEST_EXIT");

    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(module->calls, Calls(all.begin(), all.begin() + c.calls));
    // The unpacked snapshot is removed on each of these ways out, even where it holds no meta
    // file.
    EXPECT_TRUE(has(r.out, "Info: Remove obsolete snapshot directory: " + reference + "\n")) << r.out;
    EXPECT_FALSE(fs::exists(reference));
    if (c.failing == "meta") {
      EXPECT_TRUE(has(r.out, "Error: Unable to unpack snapshot file: " + scratch_.path() + "/ref.snap\n"))
          << r.out;
    }
    // qvfd restores the replica into the work directory itself: no restore
    // directory is made.
    const std::vector<std::string> argv = qvfd_argv();
    // qvfd starts only after before_restore has succeeded. If that hook fails there are 2 calls
    // and no argv; from 3 calls on, qvfd has run.
    EXPECT_EQ(argv.empty(), c.calls < 3);
    if (!argv.empty()) {
      EXPECT_NE(std::find(argv.begin(), argv.end(), "-E"), argv.end());
      EXPECT_EQ(value_of(argv, "-d"), scratch_.path());
      EXPECT_EQ(value_of(argv, "-m"), reference + "/ref.meta");
    }
    EXPECT_FALSE(fs::exists(scratch_.path() + "/" + module->options_.record_id + ".rest"));
  }
}

// Unlike a replica, an ordinary restore gets a directory of its own, <work>/<record id>.rest, and
// calls after_restore_last_file and deployment only for the last file. The directory goes when the
// chain ends with a deployment and stays otherwise. The unpacked snapshot inside it goes every
// time.
TEST_F(RunThroughQvfd, RestoreDirectoryStaysUnlessTheChainEndsWithDeployment) {
  const struct {
    const char* name;
    bool last;
    bool without_deployment;
    Calls calls;
    bool directory_kept;
  } cases[] = {
      {"not the last file", false, false, {"load_config", "before_restore", "after_restore"}, true},
      {"last file, without deployment", true, true,
       {"load_config", "before_restore", "after_restore", "after_restore_last_file"}, true},
      {"last file, with deployment", true, false,
       {"load_config", "before_restore", "after_restore", "after_restore_last_file", "deployment"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto module = restore(M::Restore);
    const std::string directory = scratch_.path() + "/" + module->options_.record_id + ".rest";
    // The cases that keep the directory would otherwise hand it on to the next.
    fs::remove_all(directory);
    module->last = c.last;
    module->without_deployment_restore = c.without_deployment;
    const RunResult r = run_captured(*module);

    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_EQ(module->calls, c.calls);
    EXPECT_EQ(value_of(qvfd_argv(), "-d"), directory);
    EXPECT_TRUE(has(r.out, "Info: Remove obsolete snapshot directory: " + directory + "/ref.snap_dir\n"))
        << r.out;
    EXPECT_FALSE(fs::exists(directory + "/ref.snap_dir"));
    EXPECT_EQ(fs::exists(directory), c.directory_kept);
  }
}

TEST_F(RunThroughQvfd, ABackupMeetsTheLockOfWhatItTouchesBeforeAnyWork) {
  // Refused there, the run has used up nothing: its reference snapshot is in
  // place and unchanged, nothing is unpacked, and the same command line can
  // run again once the holder has ended.
  const std::string touched = "vm-touched-" + std::to_string(getpid());
  const std::string snapshot = scratch_.path() + "/ref.snap";
  for (const M mode : {M::Backup, M::CreateReplica}) {
    SCOPED_TRACE(static_cast<int>(mode));
    restore(M::Restore);  // makes ref.snap
    const std::string content = qv_test::read_file(snapshot);
    auto holder = backup();
    // A name other than the run's own resource leaves touched as the only thing the two can
    // collide on.
    holder->options_.resource = "holder-" + std::to_string(getpid());
    ASSERT_TRUE(holder->lock_touched_resource(touched));

    auto module = backup(mode);
    module->backup_touched = touched;
    module->options_.reference_snapshot = snapshot;
    const RunResult r = run_captured(*module);
    EXPECT_EQ(r.code, 2u) << r.out;
    EXPECT_TRUE(module->calls.empty());
    EXPECT_TRUE(has(r.out, "Info: Can't run more than one task on the resource: '" + touched +
                               "' at the same time\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Removing obsolete snapshot file")) << r.out;
    EXPECT_EQ(qv_test::read_file(snapshot), content);
    EXPECT_FALSE(fs::exists(scratch_.path() + "/ref.snap_dir"));
    EXPECT_FALSE(fs::exists(module->snapshot_directory_path()));

    // Free: the run holds its own lock and the touched one to its end.
    module.reset();
    // Both modules must go before the next run: holder has the touched resource, and module may
    // still have the lock on the resource name that again uses.
    holder.reset();
    auto again = backup(mode);
    again->backup_touched = touched;
    again->options_.reference_snapshot = snapshot;
    EXPECT_EQ(run_captured(*again).code, 0u);
    // Asserted first because the next line goes through the pointer. The mutex is looked at after
    // run() has returned, while the module object still lives.
    ASSERT_NE(again->touched_resource_mutex, nullptr);
    EXPECT_TRUE(again->touched_resource_mutex->is_created());
    // The next mode checks that this directory does not exist.
    fs::remove_all(scratch_.path() + "/ref.snap_dir");
  }
}

TEST_F(RunThroughQvfd, DeploymentRefusedItsLockFailsTheRestoreAndCleansUpLikeAFailure) {
  // By the deployment the snapshot file is used up: a refusal there is a
  // failed restore, not a run that did nothing.
  const std::string touched = "vm-touched-" + std::to_string(getpid());
  for (const M mode : {M::Restore, M::ApplyReplica}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // "own record": the VM's id is the record's; the VM's lock is not the
    // record's, and the run holds both.
    for (const char* held : {"elsewhere", "free", "own record"}) {
      SCOPED_TRACE(held);
      const bool held_elsewhere = held == std::string("elsewhere");
      auto holder = backup();
      if (held_elsewhere) {
        ASSERT_TRUE(holder->lock_touched_resource(touched));
      }
      auto module = restore(mode);
      // An ordinary restore deploys only after the last file, so without this the lock would not
      // be tried.
      module->last = true;
      // For "own record" the lock gets the same name as the one the run already holds on its
      // record id. The run must not refuse itself: the two locks are separate in spite of the
      // shared name.
      module->deployment_lock =
          held == std::string("own record") ? module->options_.record_id : touched;
      const std::string directory = scratch_.path() + "/" + module->options_.record_id + ".rest";
      const RunResult r = run_captured(*module);

      EXPECT_EQ(r.code, held_elsewhere ? 7u : 0u) << r.out;
      // The last entry tells how the chain ended: a refusal leaves its own entry, otherwise the
      // deployment ran with the flag that fits the mode.
      EXPECT_EQ(module->calls.back(), held_elsewhere ? "deployment refused"
                                                     : mode == M::Restore ? "deployment"
                                                                          : "deployment(replica)");
      // The snapshot is unpacked into the work directory for a replica and into the .rest
      // directory for a restore, so both places are checked. The .rest directory is gone after a
      // refusal too.
      EXPECT_FALSE(fs::exists(directory));
      EXPECT_FALSE(fs::exists(scratch_.path() + "/ref.snap_dir"));
      EXPECT_FALSE(fs::exists(directory + "/ref.snap_dir"));
    }
  }
}

TEST_F(RunThroughQvfd, AnAppliedReplicaHoldsItsWorkDirectoryFromBeforeTheUnpacking) {
  // Held by another run (a replica applied into the same directory, or its
  // qvfd that outlived it): the run ends 7 naming the directory, having
  // unpacked nothing, and its snapshot file stays.
  const std::string work = scratch_.path();
  const std::string snapshot = work + "/ref.snap";
  {
    auto module = restore(M::ApplyReplica);
    const std::string content = qv_test::read_file(snapshot);
    // Plays the second run. It goes out of scope with this block, which frees the directory for
    // the second half of the test.
    qv_directory_hold other;
    std::string reason;
    ASSERT_EQ(other.take(work, false, reason), qv_directory_hold::result::held);
    fs::remove(argv_file());
    const RunResult r = run_captured(*module);
    EXPECT_EQ(r.code, 7u) << r.out;
    // The directory is taken after the configuration is loaded and before the snapshot is
    // unpacked, so a refused run has used up nothing.
    EXPECT_EQ(module->calls, Calls{"load_config"});
    EXPECT_TRUE(has(r.out, "Error: int QvModuleUniversal::hold_work_directory(): work directory "
                           "is in use by another run: " + work + "\n"))
        << r.out;
    EXPECT_EQ(qv_test::read_file(snapshot), content);
    EXPECT_FALSE(fs::exists(work + "/ref.snap_dir"));
    EXPECT_TRUE(qvfd_argv().empty());
  }
  // Free: the run holds it through its end, and leaves it in place.
  auto module = restore(M::ApplyReplica);
  module->failing = {"deployment(replica)"};  // ends after qvfd, still holding
  EXPECT_EQ(run_captured(*module).code, 7u);
  qv_directory_hold other;
  std::string reason;
  // The run has ended but the module object still has the directory. Destroying it lets the next
  // attempt succeed, and the failed one does not stop the same object from trying again.
  EXPECT_EQ(other.take(work, false, reason), qv_directory_hold::result::held_by_other);
  module.reset();
  EXPECT_EQ(other.take(work, false, reason), qv_directory_hold::result::held);
  EXPECT_TRUE(fs::is_directory(work));
}

// qvfd succeeds in both rounds. If release then fails, the backup ends with 6, the same code as
// for a failed prepare, and the line naming the archive is held back, so the output does not offer
// an archive from a failed backup.
TEST_F(RunThroughQvfd, FailedReleaseAfterASuccessfulQvfdFailsTheBackupUnannounced) {
  for (const bool release_fails : {false, true}) {
    SCOPED_TRACE(release_fails ? "release fails" : "release succeeds");
    fs::remove(argv_file());
    auto module = backup();
    if (release_fails) module->failing = {"release"};
    const RunResult r = run_captured(*module);

    EXPECT_EQ(r.code, release_fails ? 6u : 0u) << r.out;
    EXPECT_EQ(module->calls, (Calls{"load_config", "resource_exists", "prepare", "release"}));
    EXPECT_FALSE(qvfd_argv().empty());  // qvfd ran and succeeded either way
    EXPECT_EQ(has(r.out, "MAIN "), !release_fails) << r.out;
  }
}
