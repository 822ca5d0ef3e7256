// Disk placement and disk restore: the steps with which a deployment puts a
// restored image into the shared backup directory under an export-file name,
// has the platform restore a disk from it, creates and attaches data disks,
// and removes the placed files again.

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/logger/log_stream.h"
#include "common/utils/line_text.h"
#include "didaror_urorad/curlapi/curl_api.h"
#include "didaror_urorad/export_files.h"
#include "didaror_urorad/module_didaror_urorad.h"

namespace {

constexpr const char* kMoveSignature =
    "int QvModuleDidarorUrorad::move_backuped_disk_to_local_backup_path(boost::json::object&, "
    "int64_t, int64_t, int64_t, std::string&)";
constexpr const char* kRestoreSignature =
    "int QvModuleDidarorUrorad::restore_disk(const std::shared_ptr<CurlAPI>&, int64_t, int64_t, "
    "const string&)";
constexpr const char* kCreateSignature =
    "int QvModuleDidarorUrorad::create_disk_by_backuped_disk_info(const std::shared_ptr<CurlAPI>&, "
    "const backuped_disk_info&, int64_t&)";
constexpr const char* kAttachSignature =
    "int QvModuleDidarorUrorad::attach_all_disks(std::shared_ptr<CurlAPI>, const int64_t&, "
    "const std::vector<replaceable_disk_info>&) const";
constexpr const char* kCleanUpSignature = "void QvModuleDidarorUrorad::clean_up_after_deployment()";
constexpr const char* kVmConfigSignature =
    "boost::json::object QvModuleDidarorUrorad::get_vm_config_as_json(const "
    "std::shared_ptr<CurlAPI>&, int64_t)";

}  // namespace

// Puts the restored image of disk `old_disk_id` into the shared directory
// under the export name of disk `new_disk_id` of VM `vm_id` (`file_name`):
// first under a name of this run (create_run_file), then at the final name,
// which it never takes from a file that stands there. The image must be a
// regular file in the restore directory (move_file): a link is never
// followed. 0 placed; 1 after the Error lines, with every name this run made
// still in local_disk_files.
int QvModuleDidarorUrorad::move_backuped_disk_to_local_backup_path(
    boost::json::object& backup_disks_time, std::int64_t vm_id, std::int64_t old_disk_id,
    std::int64_t new_disk_id, std::string& file_name) {
  try {
    const std::string key = std::to_string(old_disk_id);
    boost::json::value* entry = backup_disks_time.if_contains(key);
    if (entry == nullptr) {
      QvLogStream(QvLogLvl::Error)
          << kMoveSignature
          << ": Does not have information about the backup date and time of the disk: "
          << old_disk_id << " in the backup_disks_time file\n";
      return 1;
    }
    const boost::json::object& times = entry->as_object();
    if (!times.contains("date") || !times.contains("time")) {
      QvLogStream(QvLogLvl::Error)
          << kMoveSignature
          << ": The backup_disks_time file does not contain date and time fields for the backup disk.: "
          << old_disk_id << "\n";
      return 1;
    }
    const std::string date(times.at("date").as_string());
    const std::string time(times.at("time").as_string());
    // The file came with the backup: its date and time name a file in the
    // shared directory and go to the platform only in the shape of an export's.
    std::string name;
    std::string fault;
    if (!export_files::export_file_name(std::to_string(vm_id), std::to_string(new_disk_id), date,
                                        time, name, fault)) {
      QvLogStream(QvLogLvl::Error) << kMoveSignature << ": can't name the image of the disk: "
                                   << old_disk_id << " after its backup date and time: " << fault
                                   << "\n";
      return 1;
    }

    const std::string& restore_dir = options_.tmp_operation_directory;
    const std::string& shared_dir = conf.local_backup_path;
    const std::string source = restore_dir + "/" + std::to_string(old_disk_id);
    const std::string target = placed_image_path(name);
    file_name = name;

    // The list holds exactly the names this run made, each from the moment
    // it exists: a name and its entry change together with the shutdown
    // signals held off, so that a clean-up at any moment finds the image and
    // never removes a file of another run.
    const auto unlist = [this](const std::string& path) {
      auto it = std::find(local_disk_files.rbegin(), local_disk_files.rend(), path);
      if (it != local_disk_files.rend()) local_disk_files.erase(std::next(it).base());
    };
    const auto something_at = [](const std::string& path) {
      std::error_code ec;
      return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    };

    // The image goes first to a name of this run beside the final one (two
    // restores of one VM's backups place the same disk ids at once). Until
    // the name is made, the lines below show its pattern.
    std::string intermediate = shared_dir + "/" + std::to_string(old_disk_id) + ".XXXXXX";
    std::string error;
    bool made = false;
    {
      export_files::disk_files_guard guard;
      local_disk_files.reserve(local_disk_files.size() + 2);  // no throwing push_back below
      std::string path;
      made = export_files::create_run_file(shared_dir + "/" + std::to_string(old_disk_id), path,
                                           error);
      if (made) {
        intermediate = path;
        local_disk_files.push_back(path);
      }
    }
    // A failed move keeps the source; whatever it left at the intermediate
    // name (this run's empty file, or a complete copy) stays listed.
    if (!made || !export_files::move_file(source, intermediate, error)) {
      QvLogStream(QvLogLvl::Error) << kMoveSignature << ": can't move " << source << " onto "
                                   << intermediate << "\n";
      QvLogStream(QvLogLvl::Error) << "Command was: " << "mv " << source << " " << intermediate << "\n";
      QvLogStream(QvLogLvl::Error) << "Command output: " << error << "\n";
      return 1;
    }

    // The final name is never taken from a file that stands there: that file
    // is another run's, and the platform would read it for this VM.
    bool placed = false;
    {
      export_files::disk_files_guard guard;
      placed = export_files::place_file(intermediate, target, error);
      if (placed) {
        local_disk_files.push_back(target);
        if (!something_at(intermediate)) unlist(intermediate);
      }
    }
    if (!placed) {
      QvLogStream(QvLogLvl::Error) << kMoveSignature << ": can't rename " << intermediate
                                   << " onto " << target << "\n";
      QvLogStream(QvLogLvl::Error) << "Command was: " << "mv " << intermediate << " " << target << "\n";
      QvLogStream(QvLogLvl::Error) << "Command output: " << error << "\n";
      return 1;
    }
    QvLogStream(QvLogLvl::Info) << kMoveSignature << ": created disk: " << name << " stored onto "
                                << shared_dir << "\n";
    return 0;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kMoveSignature << ": exception: " << e.what() << "\n";
    return 1;
  }
}

int QvModuleDidarorUrorad::restore_disk(const std::shared_ptr<CurlAPI>& api, std::int64_t vm_id,
                                        std::int64_t disk_id, const std::string& file_name) {
  try {
    const std::int64_t limit = static_cast<std::int64_t>(conf.restore_disk_timeout) * 60;
    // From the request on, the platform may read the image: the clean-up
    // keeps it until the task is seen to end.
    task_in_progress restoring;
    restoring.what = task_in_progress::kind::disk_restore;
    restoring.file = placed_image_path(file_name);
    restoring.deadline = clock_() + std::chrono::seconds(limit);
    const std::string task_id = start_platform_task(*api, std::move(restoring), [&] {
      return api->RestoreDisk(vm_id, disk_id, conf.hypervisor_backup_path, file_name, true);
    });
    if (task_id.empty()) {
      QvLogStream(QvLogLvl::Error) << kRestoreSignature
                                   << ": failed to restore disk with diskID: " << disk_id
                                   << ", backup path: " << conf.hypervisor_backup_path
                                   << ", backup file: " << file_name << "\n";
      return 1;
    }

    std::int64_t waited = 0;
    while (waited < limit) {
      const export_files::task_answer task =
          export_files::read_task_answer(api->GetTaskStatus(task_id), false);
      if (task.completed) {
        forget_platform_task();
        if (task.failed) {
          QvLogStream(QvLogLvl::Error) << kRestoreSignature << ": failed to restore disk: "
                                       << disk_id << " with error: " << api->LoggableAnswer(task.error) << "\n";
          return 1;
        }
        return 0;
      }
      sleeper_(std::chrono::seconds(kRestorePollSeconds));
      waited += kRestorePollSeconds;
    }
    QvLogStream(QvLogLvl::Error) << kRestoreSignature << ": time to restore disk exceeded\n";
    return 1;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kRestoreSignature << ": exception: " << e.what() << "\n";
    return 1;
  }
}

int QvModuleDidarorUrorad::create_disk_by_backuped_disk_info(const std::shared_ptr<CurlAPI>& api,
                                                             const backuped_disk_info& info,
                                                             std::int64_t& disk_id) {
  const std::int64_t id =
      api->CreateDisk(info.accountId, info.gid, info.name, info.type, info.sizeMax, info.sepId,
                      info.pool);
  if (id >= 0) {
    disk_id = id;
    return 0;
  }
  try {
    QvLogStream(QvLogLvl::Error) << kCreateSignature << ": unable to create data disk: "
                                 << "account id = " << info.accountId << ", gid = " << info.gid
                                 << ", name = " << qv_utils_common::one_line(info.name)
                                 << ", type = " << qv_utils_common::one_line(info.type)
                                 << ", size = " << info.sizeMax << ", sep_id = " << info.sepId
                                 << ", pool = " << qv_utils_common::one_line(info.pool) << "\n";
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kCreateSignature << ": exception: " << e.what() << "\n";
  }
  return 1;
}

int QvModuleDidarorUrorad::attach_all_disks(std::shared_ptr<CurlAPI> api,
                                            const std::int64_t& vm_id,
                                            const std::vector<replaceable_disk_info>& disks) const {
  try {
    for (const replaceable_disk_info& disk : disks) {
      if (api->AttachDisk(vm_id, disk.new_disk_id) != CurlApiStatus::Ok) {
        QvLogStream(QvLogLvl::Error) << kAttachSignature << ": unable to attach disk "
                                     << disk.new_disk_id << " to VM " << vm_id << "\n";
        return 12;
      }
      std::string info;
      if (api->GetDiskInfo(disk.new_disk_id, info) != CurlApiStatus::Ok) {
        QvLogStream(QvLogLvl::Error) << kAttachSignature << ": unable to get " << disk.new_disk_id
                                     << " info\n";
        return 12;
      }
      const boost::json::value parsed = boost::json::parse(info);
      const std::string device_name(parsed.as_object().at("devicename").as_string());
      (void)device_name;
    }
    return 0;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kAttachSignature << ": exception: " << e.what() << "\n";
    return 12;
  }
}

void QvModuleDidarorUrorad::clean_up_after_deployment() {
  try {
    finish_pending_task();
    keep_image_in_use();
    if (delete_disks_files_from_shared_dir() != 0) {
      QvLogStream(QvLogLvl::Error) << kCleanUpSignature
                                   << ": there was a problem while removing disk files\n";
    }
  } catch (...) {
    // The removal reports its own failures; nothing may leave the clean-up.
  }
}

std::string QvModuleDidarorUrorad::placed_image_path(const std::string& file_name) const {
  return conf.local_backup_path + "/" + file_name;
}

void QvModuleDidarorUrorad::keep_image_in_use() {
  task_in_progress pending;
  {
    export_files::disk_files_guard guard;
    if (platform_task.what != task_in_progress::kind::disk_restore) return;
    pending = platform_task;
    // Off the list, so that no clean-up of this run removes it.
    std::erase(local_disk_files, pending.file);
  }
  QvLogStream(QvLogLvl::Error) << kCleanUpSignature << ": the image " << pending.file
                               << " stays in place: "
                               << (pending.task.empty()
                                       ? std::string("the request to restore a disk from it was "
                                                     "answered with neither a task nor a refusal, "
                                                     "and the platform may read it")
                                       : "the restore task " + qv_utils_common::one_line(pending.task) +
                                             " has not ended and may still read it")
                               << "\n";
}

boost::json::object QvModuleDidarorUrorad::get_vm_config_as_json(const std::shared_ptr<CurlAPI>& api,
                                                                 std::int64_t vm_id) {
  try {
    std::string config;
    if (api->GetVmConfig(vm_id, config) != CurlApiStatus::Ok) {
      QvLogStream(QvLogLvl::Error) << kVmConfigSignature << ": unable to get " << vm_id
                                   << " VM config" << "\n";
      return {};
    }
    boost::json::value parsed = boost::json::parse(config);
    if (!parsed.is_object()) {
      QvLogStream(QvLogLvl::Error) << kVmConfigSignature << ": there is no object in VM config\n";
      return {};
    }
    return std::move(parsed.as_object());
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kVmConfigSignature << ": exception: " << e.what() << "\n";
    return {};
  }
}
