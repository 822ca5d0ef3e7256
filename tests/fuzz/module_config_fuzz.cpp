// Fuzzes the module configuration file: QvModuleDidarorUrorad::load_module_config
// reading etc/qv_module_didaror_urorad.conf under a scratch installation root.
//
// A malformed time-out may only end in the conversion errors of std::stoi
// (the hook's documented exception); a loaded file has both disk time-outs
// at least one minute. The log messages are built and dropped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "didaror_urorad/module_didaror_urorad.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class ConfiguredModule : public QvModuleDidarorUrorad {
 public:
  ConfiguredModule() : QvModuleDidarorUrorad(QvModuleOptions()) {}
  using QvModuleDidarorUrorad::conf;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv_fuzz::silence_log();
  const std::string& root = qv_fuzz::scratch_directory();
  std::filesystem::create_directories(root + "/etc");
  setenv("QORVANE_ROOT", root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv_fuzz::write_scratch_file("etc/qv_module_didaror_urorad.conf", data, size);
  ConfiguredModule module;
  bool loaded = false;
  try {
    loaded = module.load_module_config();
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  if (!loaded) return 0;
  qv_fuzz::require(module.conf.backup_disk_timeout >= 1 && module.conf.restore_disk_timeout >= 1,
                   "disk time-outs are at least one minute");
  return 0;
}
