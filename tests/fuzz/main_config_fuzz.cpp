// Fuzzes the reading rules of the main configuration file (etc/config.file):
// normalize_config_line, find_config_value and load_identifier_settings.
//
// Properties: a normalised line has no tab, no white space at either end and
// no run of white space, and normalising it again changes nothing; the
// identifier settings are accepted only in their documented form and then
// equal the values the reading rules give.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/utils/main_config.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void check_normalized(const std::string& raw) {
  const std::string line = qv_utils_common::normalize_config_line(raw);
  qv_fuzz::require(line.find('\t') == std::string::npos, "no tab remains");
  qv_fuzz::require(line.empty() || (!is_space(line.front()) && !is_space(line.back())),
                   "trimmed at both ends");
  for (std::size_t i = 1; i < line.size(); ++i) {
    qv_fuzz::require(!(is_space(line[i - 1]) && is_space(line[i])), "no run of white space");
  }
  qv_fuzz::require(qv_utils_common::normalize_config_line(line) == line, "normalising is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qv_fuzz::as_text(data, size);

  std::istringstream lines(text);
  std::string raw;
  while (std::getline(lines, raw)) check_normalized(raw);

  std::istringstream for_key(text);
  const auto key = qv_utils_common::find_config_value(for_key, "identifier_key");
  std::istringstream for_iv(text);
  const auto iv = qv_utils_common::find_config_value(for_iv, "identifier_iv");

  const std::string path = qv_fuzz::write_scratch_file("config.file", data, size);
  qv_utils_common::IdentifierSettings settings;
  std::string error;
  const bool ok = qv_utils_common::load_identifier_settings(settings, error, path);
  if (ok) {
    qv_fuzz::require(key && *key == settings.key && iv && *iv == settings.iv,
                     "the settings are the values of the reading rules");
    qv_fuzz::require(settings.key.size() == 93 &&
                         std::all_of(settings.key.begin(), settings.key.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; }),
                     "the key is 93 digits");
    qv_fuzz::require(settings.iv.size() == 15, "the IV is 15 characters");
  } else {
    qv_fuzz::require(!error.empty() && error.find(path) != std::string::npos,
                     "a refusal names the file");
  }

  bool opened = false;
  const auto again = qv_utils_common::read_config_value(path, "identifier_key", &opened);
  qv_fuzz::require(opened && again == key, "reading the file equals reading the stream");
  return 0;
}
