// Deployment after a restore: turns the restored vm.config, backup_disks_time
// and disk images back into a VM on the platform, either into the original VM
// (stopped first, disks restored in place) or into a new VM created with the
// stored resources, networks and disks.

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logger/log_stream.h"
#include "didaror_urorad/curlapi/curl_api.h"
#include "didaror_urorad/module_didaror_urorad.h"
#include "common/utils/line_text.h"
#include "common/utils/regular_file.h"

namespace {

// Names and types read from the restored vm.config are outside text: a log
// line shows them on one line.
using qv_utils_common::one_line;

constexpr const char* kDeploySignature = "virtual bool QvModuleDidarorUrorad::deployment(const bool&)";

// The highest suffix tried when a name for the new VM is chosen.
constexpr int kMaxNameSuffix = 65534;

// How often a name that another VM took after the list was read (a restore
// of the same VM running at the same time) is given up for the next free one.
constexpr int kTakenNameRetries = 8;

bool has_vm_named(const std::vector<didaror_urorad_vm_info>& vms, const std::string& name) {
  for (const didaror_urorad_vm_info& vm : vms) {
    if (vm.name == name) return true;
  }
  return false;
}

// The first of `name` + "_1" ... "_65534" that no VM of `vms` has; the last
// one when every one is taken.
std::string free_vm_name(const std::string& name, const std::vector<didaror_urorad_vm_info>& vms) {
  std::string candidate;
  for (int i = 1; i <= kMaxNameSuffix; ++i) {
    candidate = name + "_" + std::to_string(i);
    if (!has_vm_named(vms, candidate)) break;
  }
  return candidate;
}

// The Error that follows a failed creation which the platform did not
// refuse (CurlAPI::IsRefusal): `what` may exist all the same.
void log_may_have_been_created(const std::string& what, const std::string& consequence) {
  QvLogStream(QvLogLvl::Error) << kDeploySignature << ": the platform did not answer the creation of "
                               << what << " with a refusal: " << consequence << "\n";
}

// Reads the whole record file at `path`, which came with the backup, as a
// regular file at its own name (never through a link, never waiting on a
// FIFO); false when it cannot be opened or read. When what stands there is
// no regular file, an Error says so first.
bool read_whole_file(const std::string& path, std::string& content) {
  qv_utils_common::RegularFile file;
  std::string text;
  if (file.open(path) && file.read_rest(text)) {
    content = std::move(text);
    return true;
  }
  if (file.refused()) QvLogStream(QvLogLvl::Error) << kDeploySignature << ": " << file.error() << "\n";
  return false;
}

}  // namespace

bool QvModuleDidarorUrorad::deployment(const bool&) {
  if (check_client(false) != 0) {
    QvLogStream(QvLogLvl::Error) << kDeploySignature
                                 << ": unable to run module on this client. See logs\n";
    return false;
  }
  try {
    std::shared_ptr<CurlAPI> api = std::make_shared<CurlAPI>(conf);
    if (login_to_de(api) != 0) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": unable to login to platform\n";
      return false;
    }

    const std::string times_path = options_.tmp_operation_directory + "/backup_disks_time";
    std::string text;
    if (!read_whole_file(times_path, text)) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": failed to open backup_disks_time file: "
                                   << times_path << "\n";
      return false;
    }
    boost::json::object backup_disks_time = boost::json::parse(text).as_object();

    const std::string config_path = options_.tmp_operation_directory + "/vm.config";
    if (!read_whole_file(config_path, text)) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": failed to open VM config: "
                                   << config_path << "\n";
      return false;
    }
    const boost::json::object vm_config = boost::json::parse(text).as_object();
    const boost::json::array disks = vm_config.at("disks").as_array();

    if (module_conf.restore_to_original_vm) {
      // ---- Into the original VM ----
      const std::int64_t vm_id = disks.at(0).as_object().at("vmid").as_int64();
      // The VM is ours until the process ends: a backup of it, or another
      // restore into it, takes the same lock (the VM's lock under its
      // decimal id) and is refused meanwhile. Nothing of the VM is touched
      // before.
      if (!lock_touched_resource(std::to_string(vm_id))) {
        QvLogStream(QvLogLvl::Error) << kDeploySignature << ": the VM " << vm_id
                                     << " is held by another run; nothing was written to it\n";
        return false;
      }
      const boost::json::object current = get_vm_config_as_json(api, vm_id);
      if (current.empty()) {
        QvLogStream(QvLogLvl::Error) << kDeploySignature << ": there is no object in VM config\n";
        return false;
      }
      if (current.at("techStatus").as_string() != "STOPPED") {
        QvLogStream(QvLogLvl::Info) << kDeploySignature << " VM: " << vm_id
                                    << " is not in STOPPED state. Trying to stop VM\n";
        if (api->StopVm(vm_id) != CurlApiStatus::Ok) {
          QvLogStream(QvLogLvl::Error) << kDeploySignature << ": Can't stop VM: " << vm_id
                                       << " to replace disks\n";
          return false;
        }
      }
      std::map<std::int64_t, std::string> placed;
      for (const boost::json::value& disk : disks) {
        const std::int64_t id = disk.as_object().at("id").as_int64();
        std::string file_name;
        if (move_backuped_disk_to_local_backup_path(backup_disks_time, vm_id, id, id, file_name) != 0) {
          QvLogStream(QvLogLvl::Error) << kDeploySignature << ": failed to move backup disk: " << id
                                       << " onto " << conf.local_backup_path << "\n";
          clean_up_after_deployment();
          return false;
        }
        placed.emplace(id, file_name);
      }
      for (const auto& [id, file_name] : placed) {
        if (restore_disk(api, vm_id, id, file_name) != 0) {
          QvLogStream(QvLogLvl::Error) << kDeploySignature << ": Unable to restore disk for VM: "
                                       << vm_id << "\n";
          clean_up_after_deployment();
          return false;
        }
      }
      clean_up_after_deployment();
      return true;
    }

    // ---- Into a new VM ----
    const std::int64_t rg_id = vm_config.at("rgId").as_int64();
    const std::int64_t cpus = vm_config.at("cpus").as_int64();
    const std::int64_t ram = vm_config.at("ram").as_int64();

    std::optional<std::int64_t> boot_old_id;
    std::int64_t boot_size = 0;
    std::int64_t boot_sep_id = 0;
    std::string boot_pool;
    std::vector<replaceable_disk_info> list;
    for (const boost::json::value& value : disks) {
      const boost::json::object& disk = value.as_object();
      const std::string type(disk.at("type").as_string());
      if (type == "B") {
        boot_size = disk.at("sizeMax").as_int64();
        boot_sep_id = disk.at("sepId").as_int64();
        boot_pool = std::string(disk.at("pool").as_string());
        boot_old_id = disk.at("id").as_int64();
      } else if (type == "D" || type == "T") {
        replaceable_disk_info record;
        record.old_disk_id = disk.at("id").as_int64();
        record.disk_info.accountId = disk.at("accountId").as_int64();
        record.disk_info.gid = disk.at("gid").as_int64();
        record.disk_info.name = std::string(disk.at("name").as_string());
        record.disk_info.type = std::string(disk.at("type").as_string());
        record.disk_info.sizeMax = disk.at("sizeMax").as_int64();
        record.disk_info.sepId = disk.at("sepId").as_int64();
        record.disk_info.pool = std::string(disk.at("pool").as_string());
        list.push_back(std::move(record));
      } else {
        QvLogStream(QvLogLvl::Warning) << kDeploySignature << ": unkown type of disk: " << one_line(type)
                                       << "\n";
      }
    }
    // Without a boot disk there is nothing to create the VM from: stop here,
    // before any request, rather than send unset values to the platform.
    if (!boot_old_id) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature
                                   << ": there is no boot disk (type \"B\") in VM config: "
                                   << config_path << "\n";
      return false;
    }

    const std::string name(vm_config.at("name").as_string());
    std::vector<didaror_urorad_vm_info> vms = get_vm_list_by_json(api);
    if (vms.empty()) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": unable to get VM list\n";
      return false;
    }
    std::string new_name = free_vm_name(name, vms);
    std::int64_t new_vm_id =
        api->CreateVm(rg_id, new_name, cpus, ram, boot_size, boot_sep_id, boot_pool);
    bool refused = api->LastRequestRefused();
    // The platform refuses a second VM of one name. When it refused and a
    // fresh list shows the name taken, another run got it first: the next
    // free name is tried. A creation without an answer, with an answer other
    // than a refusal (a 5xx from a gateway) or with an answer that holds no
    // id may have made the VM all the same, and then the name is taken by
    // this run's own VM: that is a failure, never a retry.
    for (int retry = 0; new_vm_id < 0 && refused && retry < kTakenNameRetries; ++retry) {
      vms = get_vm_list_by_json(api);
      if (!has_vm_named(vms, new_name)) break;
      QvLogStream(QvLogLvl::Info) << kDeploySignature << ": the name " << one_line(new_name)
                                  << " was taken meanwhile; trying the next free one\n";
      new_name = free_vm_name(name, vms);
      new_vm_id = api->CreateVm(rg_id, new_name, cpus, ram, boot_size, boot_sep_id, boot_pool);
      refused = api->LastRequestRefused();
    }
    if (new_vm_id < 0) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": unable to create new VM withparameters: "
                                   << "rg_id = " << rg_id << ", cpu = " << cpus << ", ram = " << ram
                                   << ", boot size = " << boot_size << ", sep_id = " << boot_sep_id
                                   << ", pool = " << one_line(boot_pool) << "\n";
      if (!refused) {
        log_may_have_been_created("VM " + one_line(new_name), "a VM of that name may have been created");
      }
      return false;
    }
    // The new VM is this run's from its id on: a backup of it (a policy over
    // every VM finds it) or a restore into it is refused while its disks are
    // being restored.
    if (!lock_touched_resource(std::to_string(new_vm_id))) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": the new VM " << one_line(new_name)
                                   << " (" << new_vm_id
                                   << ") is held by another run; it stays as it is\n";
      return false;
    }
    if (api->StopVm(new_vm_id) != CurlApiStatus::Ok) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": Can't stop VM: " << new_vm_id
                                   << " to replace disks" << "\n";
      return false;
    }
    const boost::json::object new_config = get_vm_config_as_json(api, new_vm_id);
    if (new_config.empty()) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": there is no object in VM config" << "\n";
      return false;
    }
    const boost::json::value& new_disks = new_config.at("disks");
    if (!new_disks.is_array()) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature
                                   << ": failed to get disks array from new VM object\n";
      return false;
    }
    const std::int64_t new_boot_id = new_disks.as_array().at(0).as_object().at("id").as_int64();

    for (const boost::json::value& value : vm_config.at("interfaces").as_array()) {
      const boost::json::object& net = value.as_object();
      const std::string net_type(net.at("netType").as_string());
      const std::int64_t net_id = net.at("netId").as_int64();
      if (api->NetAttachToVm(new_vm_id, net_type, net_id) != CurlApiStatus::Ok) {
        QvLogStream(QvLogLvl::Error) << kDeploySignature
                                     << ": unable to attach network with parameters: netType="
                                     << one_line(net_type) << ", netId = " << net_id << " to VM "
                                     << new_vm_id << "\n";
      }
    }

    for (replaceable_disk_info& record : list) {
      if (create_disk_by_backuped_disk_info(api, record.disk_info, record.new_disk_id) != 0) {
        QvLogStream(QvLogLvl::Error) << kDeploySignature << ": unable to create data disk\n";
        if (!api->LastRequestRefused()) {
          log_may_have_been_created("disk " + one_line(record.disk_info.name) + " for the new VM " +
                                        one_line(new_name) +
                                        " (" + std::to_string(new_vm_id) + ")",
                                    "a disk of that name may have been created; the VM stays");
        }
        return false;
      }
      if (move_backuped_disk_to_local_backup_path(backup_disks_time, new_vm_id, record.old_disk_id,
                                                  record.new_disk_id, record.backup_file) != 0) {
        QvLogStream(QvLogLvl::Error) << kDeploySignature << ": failed to move backup disk: "
                                     << record.old_disk_id << " onto " << conf.local_backup_path
                                     << "\n";
        clean_up_after_deployment();
        return false;
      }
    }
    if (attach_all_disks(api, new_vm_id, list) != 0) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": failed to attach disks to VM with ID: "
                                   << new_vm_id << "\n";
      clean_up_after_deployment();
      return false;
    }

    replaceable_disk_info boot;
    boot.old_disk_id = *boot_old_id;
    boot.new_disk_id = new_boot_id;
    if (move_backuped_disk_to_local_backup_path(backup_disks_time, new_vm_id, boot.old_disk_id,
                                                boot.new_disk_id, boot.backup_file) != 0) {
      QvLogStream(QvLogLvl::Error) << kDeploySignature << ": failed to move backup disk: "
                                   << boot.old_disk_id << " onto " << conf.local_backup_path << "\n";
      clean_up_after_deployment();
      return false;
    }
    list.push_back(std::move(boot));

    for (const replaceable_disk_info& record : list) {
      if (restore_disk(api, new_vm_id, record.new_disk_id, record.backup_file) != 0) {
        QvLogStream(QvLogLvl::Error) << kDeploySignature << ": Unable to restore disk for VM: "
                                     << new_vm_id << "\n";
        clean_up_after_deployment();
        return false;
      }
    }
    clean_up_after_deployment();
    return true;
  } catch (const boost::filesystem::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error) << kDeploySignature << ": filesystem error: " << e.what() << "\n";
  } catch (const std::filesystem::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error) << kDeploySignature << ": filesystem error: " << e.what() << "\n";
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kDeploySignature << ": exception: " << e.what() << "\n";
  }
  clean_up_after_deployment();
  return false;
}
