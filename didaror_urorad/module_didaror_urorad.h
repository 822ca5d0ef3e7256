// The backup module for Didaror Urorad virtual machines: the framework's
// hooks for listing VMs, checking the client, backing up a VM through the
// platform's disk export, and restoring a VM into the original or a new one.
//
// Thread-safety: the object belongs to the main thread. The signal thread
// runs handle_shutdown_signal() (and through it the release hook) while the
// main thread is held; `local_disk_files` is changed only with the handled
// signals blocked (see disk_files_guard) so that the release hook never sees
// it half-changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "didaror_urorad/curlapi/de_conf.h"
#include "module_framework/module_universal.h"

class CurlAPI;

// What is needed to create a data disk like a backed-up one; the field order
// is the order of CurlAPI::CreateDisk's arguments.
struct backuped_disk_info {
  std::int64_t accountId = 0;
  std::int64_t gid = 0;
  std::string name;
  std::string type;
  std::int64_t sizeMax = 0;
  std::int64_t sepId = 0;
  std::string pool;
};

// One disk carried through a restore.
struct replaceable_disk_info {
  std::int64_t old_disk_id = 0;   // id in the backed-up VM: image file name, backup_disks_time key
  std::int64_t new_disk_id = 0;   // id of the disk that receives the data
  backuped_disk_info disk_info;   // properties for creating a data disk
  std::string backup_file;        // name of the placed image in local_backup_path
};

class QvModuleDidarorUrorad : public QvModuleUniversal {
 public:
  // Sleeps between polls of a platform task; tests replace it.
  using Sleeper = std::function<void(std::chrono::seconds)>;

  explicit QvModuleDidarorUrorad(QvModuleOptions options);
  ~QvModuleDidarorUrorad() override;

  // ---- Hooks ----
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
  void list_restore_parameters() override;
  // The framework's shutdown clean-up; in a restore or an applied replica it
  // first removes the disk images this run placed in the shared directory, in
  // a backup it first lists the file of a pending export (finish_pending_export).
  // Runs on the signal thread while the main thread is held.
  void handle_shutdown_signal() override;
  // Shutdown of a backup, before the release: an export whose platform task
  // this run started and whose file is not yet listed would otherwise appear
  // in the shared directory after the process has gone. Waits for that task
  // (status requests kPollSeconds apart, until the deadline the backup itself
  // had for it) and lists its file, so that the release removes it.
  void finish_pending_export();
  // Seconds between two status requests of an export task.
  static constexpr int kPollSeconds = 5;
  // Tells the signal handling how long the shutdown clean-up may wait for the
  // platform under `conf.timeout`: one request (the login of
  // clean_after_backup) of at most `timeout` seconds, or of
  // kUnlimitedRequestSeconds when the time-out is 0 (no limit).
  void announce_shutdown_cleanup_time() const;
  static constexpr int kShutdownCleanupRequests = 1;
  static constexpr int kUnlimitedRequestSeconds = 300;

  // ---- Platform login and listing ----
  // 0 logged in; 12 failure.
  int login_to_de(std::shared_ptr<CurlAPI>& api);
  std::vector<didaror_urorad_vm_info> get_vm_list_by_json(std::shared_ptr<CurlAPI> api);
  // The VMs of a non-empty "/compute/list" answer, as get_vm_list_by_json
  // reads them: empty after an Error line when "data" is no array or holds a
  // non-object; a malformed answer throws the JSON library's error.
  static std::vector<didaror_urorad_vm_info> vm_list_from_answer(const std::string& answer);

  // ---- Settings ----
  // 0 success, other values failure.
  int get_special_parameters();
  void clean_after_restore(bool value);

  // ---- Export files and their clean-up ----
  int clean_after_backup();
  int delete_disks_files_from_shared_dir();
  boost::json::object parse_DE_disk_as_json(const std::string& file_name);
  std::string parse_json_disk_as_local_backup_path(const boost::json::value& disk);

  // ---- Disk placement and restore ----
  int attach_all_disks(std::shared_ptr<CurlAPI> api, const std::int64_t& vm_id,
                       const std::vector<replaceable_disk_info>& disks) const;
  int create_disk_by_backuped_disk_info(const std::shared_ptr<CurlAPI>& api,
                                        const backuped_disk_info& info, std::int64_t& disk_id);
  int move_backuped_disk_to_local_backup_path(boost::json::object& backup_disks_time,
                                              std::int64_t vm_id, std::int64_t old_disk_id,
                                              std::int64_t new_disk_id, std::string& file_name);
  int restore_disk(const std::shared_ptr<CurlAPI>& api, std::int64_t vm_id, std::int64_t disk_id,
                   const std::string& file_name);
  void clean_up_after_deployment();
  boost::json::object get_vm_config_as_json(const std::shared_ptr<CurlAPI>& api,
                                            std::int64_t vm_id);

  // Test seam: the sleeper used between task polls (default: real sleep).
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

 protected:
  std::vector<std::string> local_disk_files;
  // The export started last whose file is not yet in local_disk_files: its
  // platform task (empty: none) and the moment the backup gives up on it.
  // Both change only with the shutdown signals blocked (disk_files_guard).
  std::string pending_export_task;
  std::chrono::steady_clock::time_point pending_export_deadline;
  de_conf conf;
  de_module_conf module_conf;
  Sleeper sleeper_;
};
