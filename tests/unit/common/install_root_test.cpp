/*
 * Checks that the installation paths are all built from one root, which is QORVANE_ROOT or a fixed
 * default. The variable is read again on each call, so the tests can change it between calls, and
 * a guard object puts the former value back afterwards.
 */
#include "common/utils/install_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Restores QORVANE_ROOT when a test ends.
class RootGuard {
 public:
  // The value is copied before the test changes it, and a flag keeps an unset variable apart from
  // an empty one.
  RootGuard() {
    const char* v = std::getenv("QORVANE_ROOT");
    had_ = v != nullptr;
    if (had_) saved_ = v;
  }
  ~RootGuard() {
    if (had_) setenv("QORVANE_ROOT", saved_.c_str(), 1);
    else unsetenv("QORVANE_ROOT");
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(InstallRoot, DefaultRootGivesTheSystemPaths) {
  RootGuard guard;
  // The cast gives both list elements the same type, without which the loop's list would not
  // compile. An empty value must act like an unset one.
  for (const char* unset_value : {static_cast<const char*>(nullptr), ""}) {
    if (unset_value == nullptr) unsetenv("QORVANE_ROOT");
    else setenv("QORVANE_ROOT", unset_value, 1);
    EXPECT_EQ(qv_install_root::root(), "/opt/qorvane");
    EXPECT_EQ(qv_install_root::module_config_file(), "/opt/qorvane/etc/qv_module_didaror_urorad.conf");
    EXPECT_EQ(qv_install_root::module_log_file(), "/opt/qorvane/log/qv_module_didaror_urorad.log");
    EXPECT_EQ(qv_install_root::main_config_file(), "/opt/qorvane/etc/config.file");
    EXPECT_EQ(qv_install_root::qvfd_binary(), "/opt/qorvane/bin/qvfd");
    EXPECT_EQ(qv_install_root::keys_directory(), "/opt/qorvane/keys/");
    EXPECT_EQ(qv_install_root::tasks_directory(), "/opt/qorvane/var/tasks/");
    EXPECT_EQ(qv_install_root::scripts_directory(), "/opt/qorvane/scripts/");
  }
}

TEST(InstallRoot, EnvironmentMovesEveryPath) {
  RootGuard guard;
  // The slashes at the end are dropped, so joined paths get a single one, and the blank is kept.
  setenv("QORVANE_ROOT", "/tmp/qv root//", 1);
  EXPECT_EQ(qv_install_root::root(), "/tmp/qv root");
  EXPECT_EQ(qv_install_root::qvfd_binary(), "/tmp/qv root/bin/qvfd");
  EXPECT_EQ(qv_install_root::tasks_directory(), "/tmp/qv root/var/tasks/");
}

}  // namespace
