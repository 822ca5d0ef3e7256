/*
 * Gives a test a throwaway installation root by setting QORVANE_ROOT and puts the environment back
 * when the scope ends, so a scope must open before the configuration is written.
 */
#include "tests/unit/didaror_urorad/didaror_module_helpers.h"

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>

#include "common/utils/install_root.h"

namespace didaror_module_test {

ScopedModuleRoot::ScopedModuleRoot() {
  namespace fs = boost::filesystem;
  path_ = (fs::temp_directory_path() / fs::unique_path("qv-module-root-%%%%%%%%")).string();
  fs::create_directories(path_ + "/etc");
  // The flag keeps an unset variable apart from one that was set to an empty string.
  if (const char* previous = std::getenv("QORVANE_ROOT")) {
    had_previous_ = true;
    previous_ = previous;
  }
  setenv("QORVANE_ROOT", path_.c_str(), 1);
}

ScopedModuleRoot::~ScopedModuleRoot() {
  if (had_previous_) {
    setenv("QORVANE_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("QORVANE_ROOT");
  }
  // The error_code overload doesn't throw, which a destructor needs.
  boost::system::error_code ignored;
  boost::filesystem::remove_all(path_, ignored);
}

void ScopedModuleRoot::write_module_config(const std::string& text) const {
  std::ofstream out(qv_install_root::module_config_file(), std::ios::binary | std::ios::trunc);
  out << text;
}

ModuleUnderTest::ModuleUnderTest(QvModuleMode mode) : QvModuleDidarorUrorad(QvModuleOptions()) {
  options_.mode = mode;
}

}  // namespace didaror_module_test
