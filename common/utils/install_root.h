// Fixed paths of the backup system's installation.
//
// Every file the system keeps at a fixed place (configuration, log, the qvfd
// tool, key files, task files, scripts) lives below one installation root:
// the value of the environment variable QORVANE_ROOT when it is set and not
// empty, /opt/qorvane otherwise. This unit is the only place that knows the
// default root; everything else asks it for paths.
//
// Thread-safety: the functions read the environment on every call and keep
// no state, so any thread may call them.
#pragma once

#include <string>

namespace qv_install_root {

// The installation root without a trailing slash, e.g. "/opt/qorvane".
std::string root();

// <root>/etc/qv_module_didaror_urorad.conf
std::string module_config_file();
// <root>/log/qv_module_didaror_urorad.log
std::string module_log_file();
// <root>/etc/config.file: the backup system's main configuration file.
std::string main_config_file();
// <root>/bin/qvfd
std::string qvfd_binary();
// <root>/keys/
std::string keys_directory();
// <root>/var/tasks/
std::string tasks_directory();
// <root>/scripts/
std::string scripts_directory();

}  // namespace qv_install_root
