// Fuzzes the module parameters of option -e: QvModuleUniversal::parce_param_string.
//
// Properties: a malformed number throws only the documented conversion
// errors; otherwise the hook runs once, no framework key lands among the
// custom parameters, and find_special_param gives back every stored value.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

const char* const kFrameworkKeys[] = {"qvd_hash_algorithm", "qvd_hash_length", "qvd_block_size",
                                      "file_list",          "numeric_owner",   "last",
                                      "tmp_catalog",        "without_deployment_restore"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv_fuzz::silence_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QvModuleOptions options;
  options.module_params = qv_fuzz::as_text(data, size);
  qv_test::TestModule module(options);
  try {
    module.parce_param_string();
  } catch (const std::invalid_argument&) {
    // A rejected number ends the input here, before the properties, which describe completed
    // parsing. An exception of another type escapes and counts as a crash.
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }

  qv_fuzz::require(module.custom_parameter_loads == 1, "the hook runs once");
  for (const char* key : kFrameworkKeys) {
    qv_fuzz::require(module.custom_params.count(key) == 0, "framework keys stay out");
  }
  for (const auto& [key, value] : module.custom_params) {
    // Only the key is checked for ':', so a value such as "b:c" passes.
    qv_fuzz::require(key.find(',') == std::string::npos && key.find(':') == std::string::npos,
                     "a key holds neither ',' nor ':'");
    qv_fuzz::require(value.find(',') == std::string::npos, "a value holds no ','");
    // The marker shows whether the call wrote to found. A stored empty value must return false and
    // still replace the marker with "", because found == value is required in both cases.
    std::string found = "untouched";
    qv_fuzz::require(module.find_special_param(key, found) == !value.empty() && found == value,
                     "find_special_param gives the stored value");
  }
  std::string absent = "untouched";
  // The input can itself define this key, and then the check is skipped. The literal is in two
  // parts because \x takes as many hex digits as follow, and the "ab" of "absent" would join the
  // escape.
  if (module.custom_params.count("\x01" "absent") == 0) {
    qv_fuzz::require(!module.find_special_param("\x01" "absent", absent) && absent == "untouched",
                     "an absent key leaves the value untouched");
  }
  return 0;
}
