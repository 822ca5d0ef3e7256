// One virtual machine as the platform's VM list gives it.
//
// Plain value type. Thread-safety: none of its own.
#pragma once

#include <cstdint>
#include <string>

struct didaror_urorad_vm_info {
  int64_t id = 0;         // "id"
  int64_t accountId = 0;  // "accountId"
  int64_t rgId = 0;       // "rgId": the VM's resource group
  std::string name;       // "name"
  std::string desc;       // "desc"
};
