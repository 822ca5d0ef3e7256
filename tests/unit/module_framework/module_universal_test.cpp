/*
 * Checks the starting values of QvModuleOptions and of a module built from such options, and that
 * copies are independent. A module works on its own options_, so code that changes the options
 * object after construction does not reach the module, and the reverse holds too.
 */
#include "module_framework/module_universal.h"

#include <gtest/gtest.h>

#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

TEST(ModuleOptions, DefaultsAndCopy) {
  QvModuleOptions o;
  EXPECT_EQ(o.mode, QvModuleMode::NoMode);
  EXPECT_EQ(o.backup_type, 1u);
  EXPECT_EQ(o.compress_type, 1);
  EXPECT_EQ(o.parallelism, 1u);
  EXPECT_EQ(o.memory_threshold, 0u);
  EXPECT_EQ(o.crypto, "nocrypt");
  EXPECT_EQ(o.remote_user, "root");
  EXPECT_TRUE(o.resource_list.is_empty());
  EXPECT_FALSE(o.incremental_supported || o.dedup_supported || o.archiving_supported ||
               o.autonomous_supported || o.single_operation_per_resource ||
               o.set_to_numeric_supported || o.archiving || o.autonomous || o.dgst ||
               o.local_restrictions);
  EXPECT_TRUE(o.program_name.empty() && o.resource.empty() && o.remote_host.empty());

  o.incremental_supported = true;
  // The repeated path shows that the list keeps duplicates and their order.
  o.resource_list.paths = {"/a", "/a"};
  QvModuleOptions copy(o);
  EXPECT_TRUE(copy.incremental_supported);
  EXPECT_EQ(copy.resource_list.paths, (std::vector<std::string>{"/a", "/a"}));
  // Clearing the copy must leave the source filled, so the two cannot share one list.
  copy.resource_list.clear();
  EXPECT_TRUE(copy.resource_list.is_empty());
  EXPECT_FALSE(o.resource_list.is_empty());
}

TEST(ModuleUniversal, NewObjectHoldsCopyAndDefaults) {
  QvModuleOptions o;
  o.dedup_supported = true;
  o.resource = "vm-1";
  qv_test::TestModule m(o);
  EXPECT_TRUE(m.options_.dedup_supported);
  EXPECT_EQ(m.options_.resource, "vm-1");
  EXPECT_EQ(m.qvd_hash_algorithm, "sha2");
  EXPECT_EQ(m.qvd_hash_length, 256);
  EXPECT_EQ(m.qvd_block_size, 16384u);
  EXPECT_TRUE(m.remove_restore_directory);
  EXPECT_FALSE(m.last || m.file_list || m.numeric_owner || m.without_deployment_restore);
  // 0 stands for "no qvfd is running", the same value that the runner restores after each command.
  EXPECT_EQ(m.qvfd_pid.load(), 0);
  // A new object has neither a signal handler nor a resource mutex yet.
  EXPECT_FALSE(m.signal_handler);
  EXPECT_FALSE(m.resource_mutex);
  // A copy: later changes on either side do not reach the other.
  o.resource = "vm-2";
  EXPECT_EQ(m.options_.resource, "vm-1");
  m.options_.dedup_supported = false;
  EXPECT_TRUE(o.dedup_supported);
}

}  // namespace
