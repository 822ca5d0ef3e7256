/*
 * Turns the text in options_.module_params, for example "last:true,foo:bar", into typed members
 * and a map. The text is cut at commas and each piece at its first colon; known keys fill their
 * members, and the rest land in custom_params, where find_special_param looks them up. The virtual
 * load_custom_module_parameters runs last, so a replacement finds everything already filled in.
 */
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "common/logger/log_stream.h"
#include "module_framework/module_universal.h"

namespace {

const char* const kParceParamString = "void QvModuleUniversal::parce_param_string()";

bool is_t_or_true(const std::string& value) { return value == "t" || value == "true"; }

}  // namespace

void QvModuleUniversal::parce_param_string() {
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, options_.module_params, boost::algorithm::is_any_of(","));
  for (const std::string& token : tokens) {
    // Empty pieces come from an empty parameter text or from doubled or trailing commas, and are
    // passed over without a warning.
    if (token.empty()) continue;
    const std::string::size_type colon = token.find(':');
    if (colon == std::string::npos) {
      QvLogStream(QvLogLvl::Warning) << kParceParamString << ": " << "Separator '" << ":"
                                     << "' is not found in string: " << token << std::endl;
      continue;
    }
    // Only the first colon separates, so "a:b:c" gives key "a" and value "b:c"; a value cannot
    // contain a comma.
    const std::string key = token.substr(0, colon);
    const std::string value = token.substr(colon + 1);

    if (key == "qvd_hash_algorithm") {
      qvd_hash_algorithm = value;
    } else if (key == "qvd_hash_length") {
      // std::stoi throws "stoi" on a value without a leading number or out of
      // range; the command-line parse reports it and fails.
      qvd_hash_length = std::stoi(value);
    } else if (key == "qvd_block_size") {
      qvd_block_size = static_cast<std::uint32_t>(std::stoi(value));
    } else if (key == "file_list") {
      file_list = is_t_or_true(value);
    } else if (key == "numeric_owner") {
      numeric_owner = is_t_or_true(value);
    } else if (key == "last") {
      // "t" counts as false for this key.
      last = value == "true";
    } else if (key == "tmp_catalog") {
      tmp_catalog = value;
    } else if (key == "without_deployment_restore") {
      // This only switches the flag on: a later "no" does not undo an earlier "yes".
      if (value == "yes") without_deployment_restore = true;
    } else {
      custom_params.emplace(key, value);  // the first pair with a key stays
    }
  }
  load_custom_module_parameters();
}

bool QvModuleUniversal::find_special_param(const std::string& key, std::string& value) const {
  const auto it = custom_params.find(key);
  if (it == custom_params.end()) return false;
  // Copied before the emptiness test, so a stored pair "k:" clears the caller's `value` and still
  // returns false.
  value = it->second;
  return !value.empty();
}

void QvModuleUniversal::load_custom_module_parameters() {}
