// Backup of one VM: the platform exports every disk into the shared backup
// directory, the module records the VM's configuration and the exports, and
// hands the files to qvfd through the list file.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

#include "common/logger/log_stream.h"
#include "didaror_urorad/curlapi/curl_api.h"
#include "didaror_urorad/export_files.h"
#include "didaror_urorad/module_didaror_urorad.h"
#include "common/utils/line_text.h"
#include "common/utils/signal_guard.h"

namespace fs = boost::filesystem;

namespace {

const char* const kPrepareResourceBeforeBackup =
    "virtual bool QvModuleDidarorUrorad::prepare_resource_before_backup(const bool&)";

std::string backup_type_text(std::uint32_t type) {
  switch (type) {
    case 1: return "a full";
    case 2: return "an incremental";
    case 3: return "a differential";
    default: return "";
  }
}

void log_error(const std::string& text) {
  QvLogStream(QvLogLvl::Error) << kPrepareResourceBeforeBackup << text;
}

// The three lines of an export task that failed or did not finish; `error`
// is the platform's text as it may be logged.
void log_task_error(std::int64_t disk_id, const std::string& error) {
  log_error(": failed to backup disk: " + std::to_string(disk_id) + " with error: " + error + "\n");
  log_error(std::string(": It looks like an RODEV internal error. ") +
            "Make sure that this version of RODEV supports backup while " +
            "the VM is powered on and qemu and libvirt are installed and enabled " +
            "on the hypervisors and in the RODEV\n");
  log_error(std::string(": If the current version of RODEV does not support backup while the VM ") +
            "is powered on, shut down the VM and try the backup again.\n");
}

// The platform's answer to a task-status request as a JSON object; throws
// when it is none (an empty answer of a failed request included).
boost::json::object task_status(CurlAPI& api, const std::string& task_guid) {
  return export_files::parse_strict_json(api.GetTaskStatus(task_guid)).as_object();
}

// Removes the first entry equal to `path` (from the back when `last`).
void erase_entry(std::vector<std::string>& list, const std::string& path, bool last) {
  if (last) {
    auto it = std::find(list.rbegin(), list.rend(), path);
    if (it != list.rend()) list.erase(std::next(it).base());
  } else {
    auto it = std::find(list.begin(), list.end(), path);
    if (it != list.end()) list.erase(it);
  }
}

}  // namespace

std::string QvModuleDidarorUrorad::touched_resource_of_backup() {
  // The VM's own lock, under its id as the platform gets it, which is the
  // lock a restore into the VM takes: a resource written another way
  // ("0077" for VM 77) meets it all the same. A resource that names no VM
  // has none; its backup fails in prepare_resource_before_backup.
  try {
    return std::to_string(std::stoll(options_.resource));
  } catch (const std::exception&) {
    return {};
  }
}

bool QvModuleDidarorUrorad::prepare_resource_before_backup(const bool&) {
  // A failure while an export is in progress (its status did not come, or
  // did not read) waits for it as a shutdown does, within the grace and the
  // task's own deadline: the platform would otherwise write its file after
  // the clean-up. The finished export is then removed with the others; one
  // still running is named in an Error.
  const auto fail_with_clean_up = [this] {
    finish_pending_task();
    clean_after_backup();
    return false;
  };

  try {
    if (get_special_parameters() != 0) return false;

    const std::string& work_directory = options_.tmp_operation_directory;
    const std::string& archive_name = options_.archive_name;
    QvLogStream(QvLogLvl::Info) << "\n"
                                << "Got a task to make " << backup_type_text(options_.backup_type)
                                << " backup of VM '" << options_.resource << "'\n";
    QvLogStream(QvLogLvl::Info) << "Copy name: " << archive_name << "\n";
    const std::int64_t vm_id = std::stoll(options_.resource);
    const std::string key = std::to_string(vm_id);
    options_.resource_list_file = export_files::list_file_path(work_directory, archive_name);

    auto api = std::make_shared<CurlAPI>(conf);
    if (login_to_de(api) != 0) {
      log_error(": unable to login to platform\n");
      return false;
    }

    std::string config_text;
    if (api->GetVmConfig(vm_id, config_text) != CurlApiStatus::Ok || config_text.empty()) {
      log_error(": unable to get " + key + " VM config\n");
      return false;
    }
    const boost::json::value config = export_files::parse_strict_json(config_text);

    std::map<std::string, std::string> file_map;
    const std::string vm_config_file = export_files::vm_config_path(work_directory, archive_name);
    if (!export_files::write_compact_json(vm_config_file, config)) {
      log_error(": failed to serialize VM config\n");
      return false;
    }
    file_map.emplace(vm_config_file, export_files::kVmConfigName);

    if (!config.is_object()) {
      log_error(": there is no object in VM config\n");
      return false;
    }
    const boost::json::object& vm = config.get_object();
    const std::int64_t gid = vm.at("gid").to_number<std::int64_t>();
    if (api->AddBackupPath(gid, conf.hypervisor_backup_path) != CurlApiStatus::Ok) {
      log_error(": failed to add backup path\n");
      return false;
    }
    const boost::json::value* disks = vm.if_contains("disks");
    if (disks == nullptr || !disks->is_array()) {
      log_error(": failed to get disks array from VM object\n");
      return false;
    }

    // ---- Export every disk, one after another ----
    boost::json::array new_disks;
    const std::int64_t limit = std::int64_t{conf.backup_disk_timeout} * 60;
    for (const boost::json::value& disk : disks->get_array()) {
      if (!disk.is_object()) {
        log_error(": VM's disks array doesn't contain an object\n");
        return fail_with_clean_up();
      }
      const std::int64_t disk_id = disk.get_object().at("id").to_number<std::int64_t>();
      // From the request on, the platform may write the export: a shutdown
      // waits for the task (within its grace) to remove the file.
      task_in_progress exporting;
      exporting.what = task_in_progress::kind::disk_export;
      exporting.file = export_files::export_pattern(conf.local_backup_path, vm_id, disk_id);
      exporting.vm_id = vm_id;
      exporting.disk_id = disk_id;
      exporting.deadline = clock_() + std::chrono::seconds(limit);
      std::string task_guid = start_platform_task(*api, std::move(exporting), [&] {
        return api->createDiskBackup(vm_id, disk_id, conf.hypervisor_backup_path, true);
      });
      if (task_guid.empty()) {
        log_error(": failed to create backup of disk with disk ID: " + std::to_string(disk_id) +
                  "\n");
        return fail_with_clean_up();
      }

      std::int64_t waited = 0;
      std::string export_path;
      while (waited < limit) {
        const export_files::task_answer status =
            export_files::read_task_answer(api->GetTaskStatus(task_guid), true);
        if (status.completed) {
          if (status.failed) {
            forget_platform_task();  // nothing was written
            log_task_error(disk_id, api->LoggableAnswer(status.error));
            return fail_with_clean_up();
          }
          export_path = status.backup_path;
          break;
        }
        sleeper_(std::chrono::seconds(kPollSeconds));
        waited += kPollSeconds;
        QvLogStream(QvLogLvl::Info) << kPrepareResourceBeforeBackup
                                    << ": backuping disk... Task guid: "
                                    << qv_utils_common::one_line(task_guid) << "\n";
      }
      if (waited >= limit) log_error(": \xD0\xBC" "aximum disk backup time exceeded.\n");
      if (export_path.empty()) {
        const boost::json::object status = task_status(*api, task_guid);
        log_task_error(disk_id, api->LoggableAnswer(std::string(status.at("error").as_string())));
        return fail_with_clean_up();
      }

      boost::json::object record = parse_DE_disk_as_json(export_path);
      if (record.empty()) {
        log_error(": empty parsed disk\n");
        return fail_with_clean_up();
      }
      // Only the export that was asked for is this run's: a file of another
      // VM or disk that the answer names is neither archived nor removed.
      if (!export_files::is_export_of(record, vm_id, disk_id)) {
        forget_platform_task();  // it has ended; what it names is not this run's
        log_error(": the export of disk " + std::to_string(disk_id) + " of VM " + key +
                  " names another file, which is neither archived nor removed: " +
                  parse_json_disk_as_local_backup_path(record) + "\n");
        return fail_with_clean_up();
      }
      new_disks.push_back(record);
      const std::string local_path = parse_json_disk_as_local_backup_path(record);
      if (local_path.empty()) {
        log_error(": can't parse provided json disk\n");
        return fail_with_clean_up();
      }
      {
        export_files::disk_files_guard guard;
        local_disk_files.push_back(local_path);
        platform_task = task_in_progress{};
      }
    }

    // ---- The VM's disk list: this backup's, or the base's for an increment ----
    boost::json::object disk_table;
    const std::uint32_t type = options_.backup_type;
    const std::string reference_directory = reference_snapshot_directory_path();
    if (type != 1 && !reference_directory.empty()) {
      const std::string base_file = export_files::vms_disks_path(reference_directory);
      if (fs::exists(base_file)) {
        qv_utils_common::SignalGuard guard;  // a file stream's open and close (signal_guard.h)
        std::ifstream in(base_file, std::ios::binary);
        if (!in.is_open()) {
          log_error(": failed to open vms_disks.json file: " + base_file + "\n");
          return fail_with_clean_up();
        }
        std::ostringstream content;
        content << in.rdbuf();
        disk_table = export_files::parse_strict_json(content.str()).as_object();
      }
    }

    if (boost::json::value* member = disk_table.if_contains(key)) {
      if (type == 1) {
        *member = new_disks;
      } else if (type == 2 || type == 3) {
        if (!member->is_array()) {
          log_error(": failed to get disks array from vms_disks.json\n");
          return fail_with_clean_up();
        }
        boost::json::array& base_disks = member->get_array();
        // The base speaks of this VM only: an entry of another VM would have
        // that VM's file archived and removed as this one's.
        for (const boost::json::value& entry : base_disks) {
          const boost::json::value* vmid =
              entry.is_object() ? entry.get_object().if_contains("vmid") : nullptr;
          if (vmid != nullptr && vmid->is_string() &&
              !export_files::is_same_id(vmid->get_string(), vm_id)) {
            log_error(": vms_disks.json of the reference snapshot lists under VM " + key +
                      " a disk of another VM: " +
                      qv_utils_common::one_line(vmid->get_string()) + "\n");
            return fail_with_clean_up();
          }
        }
        std::vector<bool> in_base(new_disks.size(), false);
        for (const boost::json::value& entry : base_disks) {
          for (std::size_t i = 0; i < new_disks.size(); ++i) {
            boost::json::value& fresh = new_disks[i];
            if (!entry.is_object() || !fresh.is_object()) {
              log_error(": provided the json disk_obj is not a json object\n");
              return fail_with_clean_up();
            }
            const boost::json::object& base_record = entry.get_object();
            boost::json::object& fresh_record = fresh.get_object();
            if (base_record.at("diskId").as_string() != fresh_record.at("diskId").as_string() ||
                base_record.at("vmid").as_string() != fresh_record.at("vmid").as_string()) {
              continue;
            }
            in_base[i] = true;
            QvLogStream(QvLogLvl::Info)
                << kPrepareResourceBeforeBackup << ": VM: "
                << std::string(base_record.at("vmid").as_string())
                << " already contains disk: " << std::string(base_record.at("diskId").as_string())
                << ". Calculation increment\n";
            const std::string source = parse_json_disk_as_local_backup_path(fresh);
            if (source.empty()) {
              log_error(": can't parse provided json disk\n");
              return fail_with_clean_up();
            }
            fresh_record["date"] = base_record.at("date");
            fresh_record["time"] = base_record.at("time");
            const std::string target = parse_json_disk_as_local_backup_path(fresh);
            if (target.empty()) {
              log_error(": can't parse provided json disk\n");
              return fail_with_clean_up();
            }
            // A file at the base name is not this run's: a restore into this
            // VM may have put a backed-up image there for the platform to
            // read. It is never replaced, so the move fails on it. The list
            // takes the target and drops the source together with the move,
            // so that a clean-up at any moment finds the export and never
            // removes that file.
            std::string error;
            // An export made within the base's second bears its name already.
            bool placed = source == target;
            if (!placed) {
              export_files::disk_files_guard guard;
              local_disk_files.reserve(local_disk_files.size() + 1);  // no throwing push_back below
              placed = export_files::place_file(source, target, error);
              if (placed) {
                local_disk_files.push_back(target);
                boost::system::error_code ec;
                if (!fs::exists(fs::symlink_status(source, ec))) {
                  erase_entry(local_disk_files, source, false);
                }
              }
            }
            if (!placed) {
              log_error(": can't rename " + source + " onto " + target + "\n");
              QvLogStream(QvLogLvl::Error) << "Command was: " << "mv " << source << " " << target
                                           << "\n";
              QvLogStream(QvLogLvl::Error) << "Command output: " << error << "\n";
              return fail_with_clean_up();
            }
          }
        }
        // A disk the VM has gained since the base backup has no base file to
        // follow; it joins the VM's list and is archived whole.
        for (std::size_t i = 0; i < new_disks.size(); ++i) {
          if (!in_base[i]) base_disks.push_back(new_disks[i]);
        }
      }
    } else {
      if (type == 2) {
        log_error(": run incremental backup without first performing a full VM backup: " + key +
                  "\n");
        return fail_with_clean_up();
      }
      disk_table[key] = new_disks;
    }

    const std::string vms_disks_file = export_files::vms_disks_path(snapshot_directory_path());
    {
      qv_utils_common::SignalGuard guard;  // a file stream's open and close (signal_guard.h)
      std::ofstream out(vms_disks_file, std::ios::out | std::ios::trunc | std::ios::binary);
      if (!out.is_open()) {
        log_error(": can't open vms_disks.json file\n");
        return fail_with_clean_up();
      }
      out << boost::json::serialize(disk_table);
    }

    // ---- Archive contents ----
    boost::json::object backup_disks_time;
    std::vector<std::string> archived;
    for (const boost::json::value& entry : disk_table.at(key).as_array()) {
      if (!entry.is_object()) {
        log_error(": provided the json disk_obj is not a json object\n");
        return fail_with_clean_up();
      }
      const boost::json::object& record = entry.get_object();
      const std::string disk_id(record.at("diskId").as_string());
      const std::string local_path = parse_json_disk_as_local_backup_path(entry);
      if (local_path.empty()) {
        log_error(": can't parse provided json disk\n");
        return fail_with_clean_up();
      }
      if (!fs::exists(local_path)) {
        log_error(": provided disk " + local_path + " does not exist. Can't backup this disk. " +
                  "It looks like user provided wrong local or hypervisor backup path\n");
        return fail_with_clean_up();
      }
      file_map.emplace(local_path, disk_id);
      if (std::find(archived.begin(), archived.end(), local_path) == archived.end()) {
        archived.push_back(local_path);
      }
      boost::json::object when;
      when["date"] = record.at("date");
      when["time"] = record.at("time");
      backup_disks_time[disk_id] = std::move(when);
    }
    {
      // The archived files first; an export of this run that is not archived
      // stays listed so that it is removed all the same.
      export_files::disk_files_guard guard;
      for (const std::string& path : local_disk_files) {
        if (std::find(archived.begin(), archived.end(), path) == archived.end()) {
          archived.push_back(path);
        }
      }
      local_disk_files.swap(archived);
    }

    const std::string times_file =
        export_files::backup_disks_time_path(work_directory, archive_name);
    if (!export_files::write_compact_json(times_file, backup_disks_time)) {
      log_error(": failed to serialize backup_disks_time obj\n");
      return fail_with_clean_up();
    }
    file_map.emplace(times_file, export_files::kBackupDisksTimeName);

    if (!add_to_qvfd_list_file(options_.resource_list_file, file_map, false)) {
      log_error(": failed to add paths to resource list file: " + options_.resource_list_file +
                "\n");
      return fail_with_clean_up();
    }
    return true;
  } catch (const std::exception& e) {
    log_error(std::string(": exception: ") + e.what() + "\n");
    return fail_with_clean_up();
  }
}
