/*
 * Builds the installation's paths by appending fixed suffixes to root(), which reads QORVANE_ROOT
 * on each call, so a changed variable affects the next path requested.
 */
#include "common/utils/install_root.h"

#include <cstdlib>

namespace qv_install_root {

std::string root() {
  const char* value = std::getenv("QORVANE_ROOT");
  if (value != nullptr && *value != '\0') {
    // The loop stops at one character: "/srv/q//" becomes "/srv/q", while "/" stays "/".
    std::string r(value);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }
  return "/opt/qorvane";
}

std::string module_config_file() { return root() + "/etc/qv_module_didaror_urorad.conf"; }
std::string module_log_file() { return root() + "/log/qv_module_didaror_urorad.log"; }
std::string main_config_file() { return root() + "/etc/config.file"; }
std::string qvfd_binary() { return root() + "/bin/qvfd"; }
std::string keys_directory() { return root() + "/keys/"; }
std::string tasks_directory() { return root() + "/var/tasks/"; }
std::string scripts_directory() { return root() + "/scripts/"; }

}  // namespace qv_install_root
