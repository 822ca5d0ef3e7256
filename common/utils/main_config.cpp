/*
 * Looks up settings in a stream by normalizing each line and comparing its start with the key and
 * a space. Both identifier loaders share one routine, which scans the open file for the key and,
 * when a vector is wanted too, rewinds and scans it again. The first check that fails ends the
 * load, so the error describes the first problem found.
 */
#include "common/utils/main_config.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "common/utils/install_root.h"

namespace qv_utils_common {

std::string normalize_config_line(const std::string& raw) {
  std::string line = raw;
  // This must come before the collapsing, which keeps the first character of a run: "key", a tab
  // and "v" has to become "key v" to match a prefix that ends in a space.
  std::replace(line.begin(), line.end(), '\t', ' ');
  std::string out;
  out.reserve(line.size());
  bool in_space = false;
  for (char c : line) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!in_space) out.push_back(c);
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  out.erase(out.begin(), std::find_if(out.begin(), out.end(), not_space));
  // base() of the reverse iterator points just past the last character to keep. The carriage
  // return that getline leaves on a CRLF line is white space and goes here too.
  out.erase(std::find_if(out.rbegin(), out.rend(), not_space).base(), out.end());
  return out;
}

std::optional<std::string> find_config_value(std::istream& in, const std::string& key) {
  // The space keeps a key from matching a longer one that starts the same way. A line with the key
  // but no value loses its trailing blank in the trimming, so it counts as not found.
  const std::string prefix = key + " ";
  std::optional<std::string> value;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = normalize_config_line(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, prefix.size(), prefix) == 0) value = line.substr(prefix.size());
  }
  return value;
}

std::optional<std::string> read_config_value(const std::string& path, const std::string& key,
                                             bool* opened) {
  std::ifstream in(path);
  // Set before the early return, so that a caller can tell an unopened file from a missing key,
  // both of which give nullopt.
  if (opened != nullptr) *opened = static_cast<bool>(in);
  if (!in) return std::nullopt;
  return find_config_value(in, key);
}

namespace {

// Reads identifier_key, and identifier_iv as well when `iv` is given, from
// `path` (the main configuration file when empty). Sets the outputs only
// when everything read is well-formed; otherwise sets `error`.
bool load_identifier(const std::string& path, std::string& key_out, std::string* iv_out,
                     std::string& error) {
  const std::string file = path.empty() ? qv_install_root::main_config_file() : path;
  std::ifstream in(file);
  if (!in) {
    error = "Can't open the main configuration file " + file +
            (iv_out != nullptr ? " for the settings identifier_key and identifier_iv"
                               : " for the setting identifier_key");
    return false;
  }
  const auto key = find_config_value(in, "identifier_key");
  if (!key) {
    error = "The main configuration file " + file + " has no identifier_key setting";
    return false;
  }
  if (key->size() != 93 ||
      !std::all_of(key->begin(), key->end(), [](unsigned char c) { return std::isdigit(c); })) {
    error = "The setting identifier_key in " + file + " must be 93 decimal digits";
    return false;
  }
  if (iv_out != nullptr) {
    // The first scan read to the end and left the stream in a failed state; without clear() the
    // seek would fail and the second scan would find nothing.
    in.clear();
    in.seekg(0);
    const auto iv = find_config_value(in, "identifier_iv");
    if (!iv) {
      error = "The main configuration file " + file + " has no identifier_iv setting";
      return false;
    }
    if (iv->size() != 15) {
      error = "The setting identifier_iv in " + file + " must be 15 characters";
      return false;
    }
    *iv_out = *iv;
  }
  key_out = *key;
  return true;
}

}  // namespace

bool load_identifier_settings(IdentifierSettings& out, std::string& error, const std::string& path) {
  return load_identifier(path, out.key, &out.iv, error);
}

bool load_identifier_key(std::string& key, std::string& error, const std::string& path) {
  // The null pointer skips the second scan and its checks, and selects the error text that names
  // one setting.
  return load_identifier(path, key, nullptr, error);
}

}  // namespace qv_utils_common
