// Test helpers of the VM backup: a module whose members are reachable, a
// scoped temporary directory, and a platform simulator process (the real
// fakes/platform/simulator.py) with its control interface.
//
// Thread-safety: test code, main thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "didaror_urorad/module_didaror_urorad.h"

namespace qv_backup_test {

// The module with its members and the framework's options opened up.
class BackupModule : public QvModuleDidarorUrorad {
 public:
  explicit BackupModule(const QvModuleOptions& options = QvModuleOptions())
      : QvModuleDidarorUrorad(options) {}
  using QvModuleDidarorUrorad::conf;
  using QvModuleDidarorUrorad::local_disk_files;
  using QvModuleDidarorUrorad::pending_export_deadline;
  using QvModuleDidarorUrorad::pending_export_task;
  using QvModuleDidarorUrorad::sleeper_;
  using QvModuleUniversal::options_;
  using QvModuleUniversal::reference_snapshot_directory;
};

// A fresh directory, removed with its content at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& text);
// "" when the file cannot be read.
std::string read_file(const std::string& path);
// Names of the entries of `directory`, sorted.
std::vector<std::string> list_directory(const std::string& directory);

// The platform simulator, started with `seed` and stopped at the end of the scope.
class Simulator {
 public:
  Simulator(const boost::json::object& seed, const std::string& work_dir);
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // POSTs `payload` to /_sim/<path> (GET when payload is null); the answer.
  boost::json::value control(const std::string& path, const boost::json::value& payload = nullptr);
  // The journalled platform requests whose path ends in `suffix`.
  std::vector<boost::json::object> requests(const std::string& suffix);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qv_backup_test
