// Test helpers of the Didaror Urorad module's configuration and listing: a
// temporary installation root and a module whose settings are reachable.
//
// Thread-safety: test code, main thread only.
#pragma once

#include <string>

#include "didaror_urorad/module_didaror_urorad.h"

namespace didaror_module_test {

// QORVANE_ROOT points at a fresh temporary directory (with etc/) for the
// length of the scope; the previous value comes back afterwards.
class ScopedModuleRoot {
 public:
  ScopedModuleRoot();
  ~ScopedModuleRoot();
  ScopedModuleRoot(const ScopedModuleRoot&) = delete;
  ScopedModuleRoot& operator=(const ScopedModuleRoot&) = delete;

  const std::string& path() const { return path_; }
  // Replaces etc/qv_module_didaror_urorad.conf by `text`.
  void write_module_config(const std::string& text) const;

 private:
  std::string path_;
  bool had_previous_ = false;
  std::string previous_;
};

// The module with its settings and framework members reachable.
class ModuleUnderTest : public QvModuleDidarorUrorad {
 public:
  explicit ModuleUnderTest(QvModuleMode mode = QvModuleMode::NoMode);

  using QvModuleDidarorUrorad::conf;
  using QvModuleDidarorUrorad::module_conf;
  using QvModuleUniversal::custom_params;
  using QvModuleUniversal::options_;
};

}  // namespace didaror_module_test
