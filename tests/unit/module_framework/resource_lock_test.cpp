#include "module_framework/resource_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/sync/named_mutex.hpp>

#include "common/utils/hmac_sha256.h"
#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

namespace bip = boost::interprocess;
using qv_test::ScopedInstallRoot;
using qv_test::TestModule;

bool name_exists(const std::string& name) {
  try {
    bip::named_mutex probe(bip::open_only, name.c_str());
    return true;
  } catch (const bip::interprocess_exception&) {
    return false;
  }
}

// Removes the lock names at the end of a test, whatever it left.
struct RemovedAtTheEnd {
  std::vector<std::string> names;
  ~RemovedAtTheEnd() {
    for (const auto& name : names) bip::named_mutex::remove(name.c_str());
  }
};

// A program name of its own per test run: the lock is system-wide.
std::string unique_program(const char* tag) {
  return "/opt/x/qv_lock_test_" + std::string(tag) + "_" + std::to_string(getpid());
}

TEST(ResourceLock, DigestTextDropsLeadingZeros) {
  std::array<unsigned char, 32> digest{};
  const unsigned char first[8] = {0x0a, 0x00, 0xff, 0x10, 0x01, 0xab, 0x0f, 0x80};
  std::copy(first, first + 8, digest.begin());
  digest[8] = 0x99;  // beyond the first 8 bytes: not part of the text
  EXPECT_EQ(qv_resource_lock::digest_text(digest), "a0ff101abf80");
  EXPECT_EQ(qv_resource_lock::digest_text(std::array<unsigned char, 32>{}), "00000000");
}

TEST(ResourceLock, NameUsesProgramFileNameAndKeyedDigest) {
  // RFC 4231 test case 2 digest starts 5b dc c1 46 bf 60 75 4e.
  EXPECT_EQ(qv_resource_lock::lock_name("/usr/lib/qv/prog", "Jefe", "what do ya want for nothing?"),
            "Qorvane_MOD_mutex_prog_5bdcc146bf60754e");
  EXPECT_NE(qv_resource_lock::lock_name("prog", "key-a", "vm-1"),
            qv_resource_lock::lock_name("prog", "key-b", "vm-1"));
  // The lock of a touched resource (a VM) has a prefix of its own.
  EXPECT_EQ(qv_resource_lock::touched_lock_name("/usr/lib/qv/prog", "Jefe",
                                                "what do ya want for nothing?"),
            "Qorvane_MOD_vm_mutex_prog_5bdcc146bf60754e");
}

TEST(ResourceLock, SecondProcessIsRefusedAndFirstKeepsItsLock) {
  ScopedInstallRoot root;
  const std::string program = unique_program("excl");
  const std::string name = qv_resource_lock::lock_name(program, root.identifier_key(), "vm-42");
  ASSERT_FALSE(name_exists(name));
  {
    TestModule first;
    first.options_.program_name = program;
    ASSERT_TRUE(first.lock_resource_handling("vm-42"));
    ASSERT_TRUE(name_exists(name));

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      int code = 0;
      {
        TestModule second;
        second.options_.program_name = program;
        if (second.lock_resource_handling("vm-42")) code |= 1;  // must be refused
        TestModule other_program;
        other_program.options_.program_name = program + "_other";
        if (!other_program.lock_resource_handling("vm-42")) code |= 2;  // other name: no exclusion
      }  // both objects are dropped here, the refused one must not remove the lock
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(name_exists(name)) << "the refused process removed the lock";

    TestModule third;
    third.options_.program_name = program;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(third.lock_resource_handling("vm-42"));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.rfind("pg_mutex: can't create mutex: ", 0), 0u) << err;
    EXPECT_NE(out.find("Info: Can't run more than one task on the resource: 'vm-42' at the same "
                       "time\n"),
              std::string::npos)
        << out;
  }
  EXPECT_FALSE(name_exists(name)) << "the lock survived the normal end";
}

TEST(ResourceLock, UnlockRemovesTheName) {
  ScopedInstallRoot root;
  TestModule m;
  m.options_.program_name = unique_program("unlock");
  const std::string name =
      qv_resource_lock::lock_name(m.options_.program_name, root.identifier_key(), "rec-7");
  ASSERT_TRUE(m.lock_resource_handling("rec-7"));
  EXPECT_TRUE(name_exists(name));
  m.unlock_resource_handling();
  EXPECT_FALSE(name_exists(name));
  m.unlock_resource_handling();  // nothing held: nothing happens
}

TEST(ResourceLock, MissingOrMalformedIdentifierSettingsRefuseTheLock) {
  const struct {
    const char* config;  // nullptr: no file at all
    const char* named_key;
  } cases[] = {
      {nullptr, "config.file"},
      {"identifier_iv abcdefghijklmno\n", "identifier_key"},
      {"identifier_key 12345\nidentifier_iv abcdefghijklmno\n", "identifier_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(no file)");
    ScopedInstallRoot root;
    if (c.config) {
      root.write_main_config(c.config);
    } else {
      std::remove(root.main_config_file().c_str());
    }
    TestModule m;
    m.options_.program_name = unique_program("nokey");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.lock_resource_handling("vm-1"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: bool QvModuleUniversal::lock_resource_handling(const string&): "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(root.main_config_file()), std::string::npos) << out;
    EXPECT_NE(out.find(c.named_key), std::string::npos) << out;
    EXPECT_FALSE(m.resource_mutex);
  }
}

TEST(ResourceLock, TheVectorDoesNotMatterToTheLock) {
  for (const char* iv_line : {"", "identifier_iv short\n"}) {
    SCOPED_TRACE(iv_line);
    ScopedInstallRoot root;
    root.write_main_config("identifier_key " + root.identifier_key() + "\n" + iv_line);
    TestModule m;
    m.options_.program_name = unique_program("noiv");
    EXPECT_TRUE(m.lock_resource_handling("vm-1"));
    EXPECT_TRUE(name_exists(
        qv_resource_lock::lock_name(m.options_.program_name, root.identifier_key(), "vm-1")));
  }
}

}  // namespace

TEST(ResourceLock, HeldNameIsRemovedOnceWhicheverWayComesFirst) {
  // A shutdown that must end the process removes the name from a signal
  // handler. The owner's own drop afterwards must leave alone the lock that
  // another process has taken under that name in between.
  ScopedInstallRoot root;
  const std::string program = unique_program("held");
  const std::string name = qv_resource_lock::lock_name(program, root.identifier_key(), "vm-5");
  TestModule first;
  first.options_.program_name = program;
  ASSERT_TRUE(first.lock_resource_handling("vm-5"));
  EXPECT_TRUE(qv_resource_lock::remove_held_lock());
  EXPECT_FALSE(name_exists(name));
  EXPECT_FALSE(qv_resource_lock::remove_held_lock());

  bip::named_mutex other_process(bip::create_only, name.c_str());
  first.unlock_resource_handling();
  EXPECT_TRUE(name_exists(name)) << "the first owner removed the next holder's lock";
  bip::named_mutex::remove(name.c_str());
}

TEST(ResourceLock, BoundAfterTheDropLeavesTheNextOwnersName) {
  // The owner drops its lock (by unlocking, or with the module), another
  // process takes the name, and only then does a shutdown's bound remove
  // "the held lock" in the first process: there is none left to remove, and
  // a refused attempt in between must not make the next owner's name ours.
  ScopedInstallRoot root;
  for (const bool unlock : {true, false}) {
    SCOPED_TRACE(unlock ? "unlocked" : "module dropped");
    const std::string program = unique_program(unlock ? "bound_unlock" : "bound_drop");
    const std::string name = qv_resource_lock::lock_name(program, root.identifier_key(), "vm-9");
    const RemovedAtTheEnd cleanup{{name}};
    auto first = std::make_unique<TestModule>();
    first->options_.program_name = program;
    ASSERT_TRUE(first->lock_resource_handling("vm-9"));
    if (unlock) {
      first->unlock_resource_handling();
    } else {
      first.reset();
    }
    ASSERT_FALSE(name_exists(name));

    const pid_t next_owner = fork();
    ASSERT_NE(next_owner, -1);
    if (next_owner == 0) {
      try {
        bip::named_mutex taken(bip::create_only, name.c_str());
      } catch (...) {
        _exit(1);
      }
      _exit(0);  // the name outlives the process, as a lock left behind does
    }
    int status = 0;
    ASSERT_EQ(waitpid(next_owner, &status, 0), next_owner);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the next owner could not take the name";

    TestModule refused;
    refused.options_.program_name = program;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(refused.lock_resource_handling("vm-9"));
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    EXPECT_FALSE(qv_resource_lock::remove_held_lock());
    EXPECT_EQ(access(("/dev/shm/sem." + name).c_str(), F_OK), 0) << "the next owner's name is gone";
    EXPECT_THROW({ bip::named_mutex again(bip::create_only, name.c_str()); },
                 bip::interprocess_exception);
  }
}

TEST(ResourceLock, BothHeldNamesGoAtEveryEndAndNeitherTakesTheNextOwners) {
  // A restore into a VM holds the lock of its record and the lock of the VM.
  // Each way out of the process removes both names: the module's end, the
  // handled shutdown's unlock, and the emergency end's remove_held_lock (its
  // owners' drop afterwards must then leave the names that other processes
  // have taken meanwhile).
  ScopedInstallRoot root;
  enum class End { Dropped, Unlocked, Emergency };
  for (const End end : {End::Dropped, End::Unlocked, End::Emergency}) {
    SCOPED_TRACE(static_cast<int>(end));
    const std::string program = unique_program("both");
    const std::string record = qv_resource_lock::lock_name(program, root.identifier_key(), "rec-3");
    const std::string vm = qv_resource_lock::touched_lock_name(program, root.identifier_key(), "103");
    const RemovedAtTheEnd cleanup{{record, vm}};

    auto module = std::make_unique<TestModule>();
    module->options_.program_name = program;
    module->options_.single_operation_per_resource = true;
    ASSERT_TRUE(module->lock_resource_handling("rec-3"));
    ASSERT_TRUE(module->lock_touched_resource("103"));
    ASSERT_TRUE(name_exists(record));
    ASSERT_TRUE(name_exists(vm));

    switch (end) {
      case End::Dropped:
        module.reset();
        break;
      case End::Unlocked:
        module->unlock_resource_handling();
        break;
      case End::Emergency:
        EXPECT_TRUE(qv_resource_lock::remove_held_lock());
        break;
    }
    EXPECT_FALSE(name_exists(record));
    EXPECT_FALSE(name_exists(vm));
    EXPECT_FALSE(qv_resource_lock::remove_held_lock());

    bip::named_mutex next_record(bip::create_only, record.c_str());
    bip::named_mutex next_vm(bip::create_only, vm.c_str());
    module.reset();
    EXPECT_TRUE(name_exists(record)) << "the next owner's record lock is gone";
    EXPECT_TRUE(name_exists(vm)) << "the next owner's VM lock is gone";
  }
}

TEST(ResourceLock, RefusedTouchedResourceIsReportedAndLeavesTheHoldersName) {
  ScopedInstallRoot root;
  const std::string program = unique_program("touched");
  const std::string vm = qv_resource_lock::touched_lock_name(program, root.identifier_key(), "104");
  const RemovedAtTheEnd cleanup{{vm}};
  bip::named_mutex holder(bip::create_only, vm.c_str());
  {
    TestModule m;
    m.options_.program_name = program;
    m.options_.single_operation_per_resource = true;
    ASSERT_TRUE(m.lock_resource_handling("rec-4"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.lock_touched_resource("104"));
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Info: Can't run more than one task on the resource: '104' at the same time\n"),
              std::string::npos)
        << out;
    m.unlock_resource_handling();
    EXPECT_FALSE(qv_resource_lock::remove_held_lock());
  }
  EXPECT_TRUE(name_exists(vm)) << "the refused process removed the holder's lock";

  // Without the capability nothing is locked and nothing is refused.
  TestModule free_running;
  free_running.options_.program_name = program;
  EXPECT_TRUE(free_running.lock_touched_resource("104"));
}

TEST(ResourceLock, LocksOfRecordsAndOfTouchedResourcesNeverMeet) {
  // Record ids and VM ids are both numbers. A restore of record "105" into
  // VM 105 holds two names; a backup of "105" meets the VM's lock only, and
  // another restore of record "105" the record's only.
  ScopedInstallRoot root;
  const std::string program = unique_program("apart");
  const std::string record = qv_resource_lock::lock_name(program, root.identifier_key(), "105");
  const std::string vm = qv_resource_lock::touched_lock_name(program, root.identifier_key(), "105");
  const RemovedAtTheEnd cleanup{{record, vm}};
  {
    TestModule m;
    m.options_.program_name = program;
    m.options_.single_operation_per_resource = true;
    ASSERT_TRUE(m.lock_resource_handling("105"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m.lock_touched_resource("105"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(name_exists(record));
    EXPECT_TRUE(name_exists(vm));

    // record_lock: the other run is a restore of record "105"; otherwise a
    // backup that touches VM 105.
    for (const bool record_lock : {true, false}) {
      SCOPED_TRACE(record_lock);
      TestModule other;
      other.options_.program_name = program;
      other.options_.single_operation_per_resource = true;
      // The other run's lock of the other kind is free.
      ASSERT_TRUE(record_lock ? other.lock_touched_resource("106")
                              : other.lock_resource_handling("106"));
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(record_lock ? other.lock_resource_handling("105")
                               : other.lock_touched_resource("105"));
      testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
    }
  }
  EXPECT_FALSE(name_exists(record));
  EXPECT_FALSE(name_exists(vm));
  EXPECT_FALSE(qv_resource_lock::remove_held_lock());
}
