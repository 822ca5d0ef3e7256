// Settings of the Didaror Urorad module: the module configuration read from
// its configuration file (`de_conf`), the per-task module settings
// (`de_module_conf`), and one VM as the platform lists it.
//
// Plain value types; every REST client holds its own copy of `de_conf`.
#pragma once

#include <cstdint>
#include <string>

namespace default_disk_timeout {
constexpr int backup = 10;   // minutes to wait for one disk export
constexpr int restore = 5;   // minutes to wait for one disk restore
}  // namespace default_disk_timeout

struct de_conf {
  std::string url;                     // base URL of the platform's API
  std::string login_url;               // base URL of the token service
  std::string client_id;               // OAuth client id
  std::string client_secret;           // OAuth client secret; never logged
  std::string hypervisor_backup_path;  // shared backup directory as the platform sees it
  std::string local_backup_path;       // the same directory as mounted here
  int backup_disk_timeout = default_disk_timeout::backup;
  int restore_disk_timeout = default_disk_timeout::restore;
  std::string ca_info;                 // CA bundle for the platform's certificate
  int timeout = 1;                     // seconds one whole HTTP request may take
  bool enable_ssl = true;
  bool curl_verbose = false;
};

struct de_module_conf {
  bool restore_to_original_vm = false;
};

struct didaror_urorad_vm_info {
  std::int64_t id = 0;
  std::int64_t accountId = 0;
  std::int64_t rgId = 0;
  std::string name;
  std::string desc;
};
