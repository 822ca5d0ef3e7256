// Settings of the Didaror Urorad module: the module configuration record
// `de_conf` (read from the module configuration file, partly overridden by the
// task's module parameters), the module settings `de_module_conf`, and one VM
// as the platform lists it (`didaror_urorad_vm_info`).
//
// Plain value types: copy them freely. Every REST client holds its own copy of
// `de_conf`, taken when the client is made. Nothing here is validated; a value
// fails, if at all, where it is used.
//
// Thread-safety: none of its own; a record belongs to the thread that holds it.
#pragma once

#include <cstdint>
#include <string>

// Fallback minutes to wait for one disk export or one disk restore.
namespace default_disk_timeout {
inline constexpr int backup = 10;
inline constexpr int restore = 5;
}  // namespace default_disk_timeout

struct de_conf {
  std::string url;                     // base URL of the platform's API
  std::string login_url;               // base URL of the platform's token service
  std::string client_id;               // OAuth client id of the module
  std::string client_secret;           // OAuth client secret; never logged
  std::string hypervisor_backup_path;  // shared backup directory as the hypervisors see it
  std::string local_backup_path;       // the same storage as mounted on this host
  int backup_disk_timeout = default_disk_timeout::backup;    // minutes per disk export
  int restore_disk_timeout = default_disk_timeout::restore;  // minutes per disk restore
  std::string ca_info;                 // CA bundle for the platform's TLS certificate
  int timeout = 1;                     // seconds one whole HTTP request may take; 0: no limit
  bool enable_ssl = true;              // TLS settings of the REST client (see curl_api.h)
  bool curl_verbose = false;           // verbose transfer trace on standard error
};

struct de_module_conf {
  // Restore the disks into the VM that was backed up instead of a new VM.
  bool restore_to_original_vm = false;
};

// One virtual machine as the platform's VM list gives it.
struct didaror_urorad_vm_info {
  std::int64_t id = 0;         // "id"
  std::int64_t accountId = 0;  // "accountId"
  std::int64_t rgId = 0;       // "rgId": the VM's resource group
  std::string name;            // "name"
  std::string desc;            // "desc"
};
