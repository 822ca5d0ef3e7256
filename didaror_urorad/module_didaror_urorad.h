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
  // The VM that a backup exports, under its decimal id ("77" for -b 0077),
  // whose lock run() takes before the backup does anything.
  std::string touched_resource_of_backup() override;
  // The framework's shutdown clean-up; in a restore or an applied replica it
  // first awaits the restore task in progress (finish_pending_task) and
  // removes the disk images this run placed in the shared directory, in a
  // backup it first awaits the export in progress and lists its file.
  // Runs on the signal thread while the main thread is held.
  void handle_shutdown_signal() override;
  // The release of a backup (clean_after_backup). In a shutdown, whose
  // clean-up has no later call, the listed files are removed also when the
  // login fails.
  bool release_resource_after_backup() override;
  // Shutdown, before the removal of this run's files: the platform task in
  // progress (`platform_task`) may still write or read a file in the shared
  // directory. Waits for the task to end, within the shutdown's grace (counted
  // from the signal, the time of the status requests included) and never
  // past the run's own deadline for the task, polling every kPollSeconds.
  // An export that ends is listed for the removal; a restore that ends frees
  // its image. When the grace ends first, or the request that starts the
  // task was never answered, the task stays in `platform_task`: for an
  // export an Error names the task and the file it may still write; the
  // image of a restore is then kept and named by clean_up_after_deployment.
  void finish_pending_task();
  // Seconds between two status requests of an export task, and of a
  // disk-restore task.
  static constexpr int kPollSeconds = 5;
  static constexpr int kRestorePollSeconds = 2;
  // The shortest time a request of the shutdown's clean-up is given, also
  // once the grace is over (the release's login).
  static constexpr int kShutdownRequestFloorSeconds = 3;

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
  // Removes the placed images (delete_disks_files_from_shared_dir). A restore
  // task of this run that has not been seen to end is awaited first
  // (finish_pending_task: at most the grace, never past the run's deadline
  // for it); its image stays while it may still run (keep_image_in_use).
  void clean_up_after_deployment();
  boost::json::object get_vm_config_as_json(const std::shared_ptr<CurlAPI>& api,
                                            std::int64_t vm_id);

  // Test seams: the sleeper used between task polls (default: real sleep)
  // and the clock that measures the shutdown's grace (default: steady clock).
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // The platform task this run started last and whose end it has not seen:
  // while it runs, the platform writes (an export) or reads (a restore) a
  // file in the shared directory that must not be removed under it.
  struct task_in_progress {
    enum class kind { none, disk_export, disk_restore };
    kind what = kind::none;
    std::string task;  // empty while the request that starts it has no answer
    std::string file;  // the file it writes or reads (for an export: its name pattern)
    std::int64_t vm_id = 0;    // an export: the VM and the disk it was started for
    std::int64_t disk_id = 0;
    std::chrono::steady_clock::time_point deadline;  // when the run gives up on it
  };

 protected:
  // Sets `platform_task` (with the shutdown signals blocked). Virtual so
  // that a test can see the state in which the task is recorded.
  virtual void set_platform_task(task_in_progress task);
  // The task id in the answer of a request that starts a task: the answer
  // without its quotes; empty when there is none.
  static std::string task_id_of(const std::string& answer);
  // Records the id of the task in progress; an empty one means that no task
  // was started.
  void set_platform_task_id(const std::string& task_id);
  // The task has ended (or never started): nothing of it is in progress.
  void forget_platform_task();
  // Holds the shutdown signals off, makes `task` the task in progress, then
  // sends `request` (the request that starts it); the signals stay held off
  // until it is answered, at most the grace (a pause waits with them), so that
  // a shutdown meanwhile knows the task. The answer's task id is recorded
  // with set_platform_task_id before the signals come in. Returns that id
  // (task_id_of the answer); empty when no task was started.
  std::string start_platform_task(CurlAPI& api, task_in_progress task,
                                  const std::function<std::string()>& request);
  // The local path of the image placed under `file_name`.
  std::string placed_image_path(const std::string& file_name) const;
  // When `platform_task` is a restore, its image is taken off the clean-up
  // list and an Error names the image and the task.
  void keep_image_in_use();
  // When the shutdown's grace ends, on `clock_`.
  std::chrono::steady_clock::time_point shutdown_grace_end() const;
  // How long one request of the shutdown's clean-up may take: what is left
  // of the grace, at least kShutdownRequestFloorSeconds.
  std::chrono::milliseconds shutdown_request_time() const;

  std::vector<std::string> local_disk_files;
  // Changes only with the shutdown signals blocked (disk_files_guard).
  task_in_progress platform_task;
  de_conf conf;
  de_module_conf module_conf;
  Sleeper sleeper_;
  Clock clock_;
};
