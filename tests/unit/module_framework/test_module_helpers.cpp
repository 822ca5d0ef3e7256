/*
 * Supplies neutral hook results for a module under test: true where a hook returns bool, 0 where
 * it returns int, and no action in the void ones but one. Framework code that calls these hooks
 * therefore carries on as after a success, and a test observes the framework's own work.
 */
#include "tests/unit/module_framework/test_module_helpers.h"

namespace qv_test {

TestModule::TestModule(const QvModuleOptions& options) : QvModuleUniversal(options) {}

bool TestModule::prepare_resource_before_backup(const bool&) { return true; }
bool TestModule::release_resource_after_backup() { return true; }
bool TestModule::load_module_config() { return true; }
void TestModule::usage_custom() {}
int TestModule::check_client(const bool&) { return 0; }
std::string TestModule::get_full_module_version() { return full_version; }
int TestModule::list_header_labels() { return 0; }
int TestModule::list_all_resources() { return 0; }
int TestModule::list_all_resources_with_header_labels() { return 0; }
bool TestModule::resource_exists() { return true; }
bool TestModule::before_restore() { return true; }
bool TestModule::after_restore() { return true; }
bool TestModule::after_restore_last_file() { return true; }
bool TestModule::deployment(const bool&) { return true; }
void TestModule::autonomous_options() {}
void TestModule::make_archiving() {}
// Counts calls, since a void hook has no result by which a test could tell that it ran.
void TestModule::load_custom_module_parameters() { ++custom_parameter_loads; }

}  // namespace qv_test
