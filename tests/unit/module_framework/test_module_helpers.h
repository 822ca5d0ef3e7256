// Test helpers of the module framework: a module with trivial hooks whose
// framework members are public. The scratch installation root comes from
// scratch_root_helpers.h, included here.
//
// Thread-safety: test code, main thread only.
#pragma once

#include <string>

#include "module_framework/module_universal.h"
#include "tests/unit/common/scratch_root_helpers.h"

namespace qv_test {

// A module whose hooks succeed and do nothing; every member of the base class
// is reachable, so tests can set options and read the results.
class TestModule : public QvModuleUniversal {
 public:
  explicit TestModule(const QvModuleOptions& options = QvModuleOptions());

  bool prepare_resource_before_backup(const bool& replica) override;
  bool release_resource_after_backup() override;
  bool load_module_config() override;
  void usage_custom() override;
  int check_client(const bool& verbose) override;
  std::string get_full_module_version() override;
  int list_header_labels() override;
  int list_all_resources() override;
  int list_all_resources_with_header_labels() override;
  bool resource_exists() override;
  bool before_restore() override;
  bool after_restore() override;
  bool after_restore_last_file() override;
  bool deployment(const bool& replica) override;
  void autonomous_options() override;
  void make_archiving() override;
  void load_custom_module_parameters() override;

  // What get_full_module_version() returns.
  std::string full_version = "2.0.cd9d4a7";
  // How often load_custom_module_parameters() ran.
  int custom_parameter_loads = 0;

  using QvModuleUniversal::backup_succeeded;
  using QvModuleUniversal::custom_params;
  using QvModuleUniversal::file_list;
  using QvModuleUniversal::last;
  using QvModuleUniversal::numeric_owner;
  using QvModuleUniversal::options_;
  using QvModuleUniversal::paused;
  using QvModuleUniversal::qvd_block_size;
  using QvModuleUniversal::qvd_hash_algorithm;
  using QvModuleUniversal::qvd_hash_length;
  using QvModuleUniversal::qvfd_pid;
  using QvModuleUniversal::reference_snapshot_directory;
  using QvModuleUniversal::remove_restore_directory;
  using QvModuleUniversal::resource_mutex;
  using QvModuleUniversal::restore_directory_defined;
  using QvModuleUniversal::shutdown_requested;
  using QvModuleUniversal::signal_handler;
  using QvModuleUniversal::skip_reference_snapshot;
  using QvModuleUniversal::special_files;
  using QvModuleUniversal::tmp_catalog;
  using QvModuleUniversal::touched_resource_mutex;
  using QvModuleUniversal::without_deployment_restore;
};

}  // namespace qv_test
