// The backup system's main configuration file, etc/config.file under the
// installation root: lines of a key, a blank and a value.
//
// Reading rules: tabs count as blanks; every line is trimmed and inner runs
// of white space are reduced to their first character; empty lines and lines
// starting with '#' are skipped; a line belongs to a key when it begins with
// the key followed by a blank (case-sensitive); the last such line wins.
//
// The installation's identifier settings live here too:
//   identifier_key <93 decimal digits>   (HMAC key of the lock name and host id)
//   identifier_iv  <15 characters>       (initialisation vector of the host-bound cipher)
//
// Thread-safety: stateless; every call reads the file anew.
#pragma once

#include <istream>
#include <optional>
#include <string>

namespace qv_utils_common {

// Applies the reading rules to one raw line: tabs to blanks, trimmed, inner
// white-space runs reduced to their first character.
std::string normalize_config_line(const std::string& raw);

// The value of `key` (given without its trailing blank) in the lines of
// `in`, by the rules above; nullopt when no line carries it.
std::optional<std::string> find_config_value(std::istream& in, const std::string& key);

// The same, read from the file at `path`. `opened` (when given) tells
// whether the file could be opened at all.
std::optional<std::string> read_config_value(const std::string& path, const std::string& key,
                                             bool* opened = nullptr);

struct IdentifierSettings {
  std::string key;  // 93 decimal digits
  std::string iv;   // 15 characters
};

// Reads identifier_key and identifier_iv from the main configuration file
// (qv_install_root::main_config_file() unless `path` is given). On failure
// returns false and sets `error` to a sentence naming the file and the key:
// a missing file, a missing key, or a value of the wrong form.
bool load_identifier_settings(IdentifierSettings& out, std::string& error,
                              const std::string& path = std::string());

// The same for identifier_key alone, for a user that needs no vector: a
// missing or malformed identifier_iv does not matter here. `key` is set only
// on success.
bool load_identifier_key(std::string& key, std::string& error,
                         const std::string& path = std::string());

}  // namespace qv_utils_common
