// The module's settings: the module configuration file, the task's special
// parameters and the restore parameters offered to the backup system.
#include <cctype>
#include <fstream>
#include <iostream>
#include <string>

#include "common/logger/log_stream.h"
#include "common/utils/install_root.h"
#include "common/utils/main_config.h"
#include "didaror_urorad/module_didaror_urorad.h"
#include "common/utils/signal_guard.h"

namespace {

constexpr const char* kLoadModuleConfigSig = "virtual bool QvModuleDidarorUrorad::load_module_config()";

bool starts_with(const std::string& line, const std::string& key) { return line.compare(0, key.size(), key) == 0; }

// An unknown line as the log may show it. A line that mentions a secret (a
// misspelt client_secret key, for instance) keeps only its text up to the end
// of that word; the value stays out of the log.
std::string loggable_config_line(const std::string& line) {
  std::string lower = line;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t found = lower.find("secret");
  if (found == std::string::npos) return line;
  size_t end = found + std::string("secret").size();
  while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_' ||
                               line[end] == '-')) {
    ++end;
  }
  return line.substr(0, end) + " ****";
}

// A disk time-out in minutes: the value, or `fallback` with a Warning when it
// is no number or below 1.
int disk_timeout(const std::string& value, int fallback, const char* incorrect_text,
                 const char* not_positive_text, const char* using_default_text) {
  int minutes;
  try {
    minutes = std::stoi(value);
  } catch (const std::exception&) {
    QvLogStream(QvLogLvl::Warning) << kLoadModuleConfigSig << incorrect_text << using_default_text;
    minutes = fallback;
  }
  if (minutes < 1) {
    QvLogStream(QvLogLvl::Warning) << kLoadModuleConfigSig << not_positive_text << using_default_text;
    minutes = fallback;
  }
  return minutes;
}

}  // namespace

bool QvModuleDidarorUrorad::load_module_config() {
  const std::string path = qv_install_root::module_config_file();
  const auto unreadable = [&path] {
    QvLogStream(QvLogLvl::Error) << kLoadModuleConfigSig << ": failed to open config file: " << path << "\n";
    return false;
  };
  // Held off for the whole read: the file stream's open and close take the C
  // library's stream-list lock (signal_guard.h), and the shutdown's clean-up
  // copies `conf` for its own client, so it must never see it half written.
  qv_utils_common::SignalGuard guard;
  std::ifstream file(path);
  if (!file.is_open()) return unreadable();
  std::string raw;
  while (std::getline(file, raw)) {
    const std::string line = qv_utils_common::normalize_config_line(raw);
    if (line.empty() || line[0] == '#') continue;

    if (starts_with(line, "url ")) {
      conf.url = line.substr(4);
    } else if (starts_with(line, "login_url ")) {
      conf.login_url = line.substr(10);
    } else if (starts_with(line, "client_id ")) {
      conf.client_id = line.substr(10);
    } else if (starts_with(line, "client_secret ")) {
      conf.client_secret = line.substr(14);
    } else if (starts_with(line, "ca_info ")) {
      conf.ca_info = line.substr(8);
    } else if (starts_with(line, "timeout ")) {
      // A malformed value leaves the hook as a standard exception.
      conf.timeout = std::stoi(line.substr(8));
    } else if (starts_with(line, "enable_ssl ")) {
      const std::string value = line.substr(11);
      if (value == "no" || value == "false") {
        conf.enable_ssl = false;
      } else if (value == "yes" || value == "true") {
        conf.enable_ssl = true;
      } else {
        QvLogStream(QvLogLvl::Error) << kLoadModuleConfigSig << ": unknown " << "enable_ssl " << " option value: "
                                     << value << "\n";
        return false;
      }
    } else if (starts_with(line, "hypervisor_backup_path ")) {
      conf.hypervisor_backup_path = line.substr(23);
    } else if (starts_with(line, "local_backup_path ")) {
      conf.local_backup_path = line.substr(18);
    } else if (starts_with(line, "backup_disk_timeout ")) {
      conf.backup_disk_timeout =
          disk_timeout(line.substr(20), default_disk_timeout::backup, ": Provided backup disk timeout is incorrect.",
                       ": Provided backup disk timeout equal or less than 0.", " Using the default backup disk timeout\n");
    } else if (starts_with(line, "restore_disk_timeout ")) {
      conf.restore_disk_timeout = disk_timeout(
          line.substr(21), default_disk_timeout::restore, ": Provided restore disk timeout is incorrect.",
          ": Provided restore disk timeout equal or less than 0.", " Using the default restore disk timeout\n");
    } else if (starts_with(line, "curl_verbose")) {
      conf.curl_verbose = true;
    } else {
      QvLogStream(QvLogLvl::Error) << kLoadModuleConfigSig << ": unknown entry in config file: "
                                   << loggable_config_line(line) << "\n";
    }
  }
  // Only a file read to its end counts: a directory in place of the file, or
  // a read error part-way, is a file that cannot be read.
  if (file.bad() || !file.eof()) return unreadable();
  return true;
}

int QvModuleDidarorUrorad::get_special_parameters() {
  std::string value;
  if (options_.mode == QvModuleMode::Restore || options_.mode == QvModuleMode::ApplyReplica) {
    if (find_special_param("restore_to_original_vm", value) &&
        (value == "t" || value == "true" || value == "y" || value == "yes")) {
      module_conf.restore_to_original_vm = true;
    }
  }
  // The shutdown's clean-up copies `conf` for its own client: no signal may
  // hold this thread while a path is half written.
  qv_utils_common::SignalGuard guard;
  if (find_special_param("hypervisor_backup_path", value)) conf.hypervisor_backup_path = value;
  if (find_special_param("local_backup_path", value)) conf.local_backup_path = value;
  return 0;
}

bool QvModuleDidarorUrorad::before_restore() {
  if (get_special_parameters() != 0) {
    clean_after_restore(false);
    return false;
  }
  return true;
}

void QvModuleDidarorUrorad::list_restore_parameters() {
  std::cout << "restore_to_original_vm" << ": bool :false:"
            << "Invoke this option to restore backuped disks to original VM:" << std::endl;
  std::cout << "local_backup_path" << ": string ::" << "Provide local_backup_path where backups would be stored."
            << " This field overrides the local_backup_path setting from the config file." << std::endl;
  std::cout << "hypervisor_backup_path" << ": string ::"
            << "Provide hypervisor_backup_path where backups would be stored."
            << " This field overrides the hypervisor_backup_path setting from the config file." << std::endl;
}
