// Test helpers of the VM backup: a module whose members are reachable, the
// shared scratch directory and file helpers, and a platform simulator process
// (the real fakes/platform/simulator.py) with its control interface.
//
// Thread-safety: test code, main thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "didaror_urorad/module_didaror_urorad.h"
#include "tests/unit/common/scratch_root_helpers.h"

namespace qv_backup_test {

// The module with its members and the framework's options opened up.
class BackupModule : public QvModuleDidarorUrorad {
 public:
  explicit BackupModule(const QvModuleOptions& options = QvModuleOptions())
      : QvModuleDidarorUrorad(options) {}
  using QvModuleDidarorUrorad::conf;
  using QvModuleDidarorUrorad::local_disk_files;
  using QvModuleDidarorUrorad::platform_task;
  using QvModuleDidarorUrorad::sleeper_;
  using QvModuleUniversal::options_;
  using QvModuleUniversal::signal_handler;
  using QvModuleUniversal::reference_snapshot_directory;
};

using qv_test::read_file;  // "" when the file cannot be read
using qv_test::TempDir;
using qv_test::write_file;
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
