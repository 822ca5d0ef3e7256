#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/logger/log_stream.h"
#include "module_framework/module_options.h"
#include "module_framework/module_universal.h"
#include "common/utils/signal_guard.h"

namespace {

const char* const kReadLocalRestrictions =
    "std::vector<std::__cxx11::basic_string<char> > QvModuleUniversal::read_local_restrictions() const";
const char* const kCheckListRestrictions =
    "bool ResourceList::check_local_restrictions(const std::vector<std::__cxx11::basic_string<char> >&) "
    "const";
const char* const kParseJsonFile = "bool ResourceList::parse_json_file(const string&)";

// The JSON reader descends one call per nesting level; a file of a few hundred
// kilobytes of "[" would overflow the stack. A resource list needs two levels.
constexpr int kMaxJsonDepth = 1000;

// Throws the reader's own error, naming the file and the line, when the JSON
// text in `in` nests arrays and objects deeper than kMaxJsonDepth. Brackets
// inside strings do not count; the text is not checked otherwise.
void check_json_depth(std::istream& in, const std::string& path) {
  int depth = 0;
  unsigned long line = 1;
  bool in_string = false;
  bool escaped = false;
  char c;
  while (in.get(c)) {
    if (c == '\n') ++line;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw boost::property_tree::json_parser_error(
            "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", path, line);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

std::vector<std::string> QvModuleUniversal::read_local_restrictions() const {
  std::vector<std::string> entries;
  const std::string& path = options_.restriction_list_path;
  boost::system::error_code ec;
  if (path.empty() || !boost::filesystem::exists(path, ec)) return entries;

  qv_utils_common::SignalGuard guard;  // a file stream's open and close (signal_guard.h)
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    QvLogStream(QvLogLvl::Error) << kReadLocalRestrictions << ": unable to open " << path
                                 << std::endl;
    return entries;
  }
  // Lines are taken exactly: no trimming, a carriage return stays part of its entry.
  std::string line;
  while (std::getline(in, line)) entries.push_back(line);
  return entries;
}

bool QvModuleUniversal::check_local_restrictions() const {
  for (const std::string& entry : read_local_restrictions()) {
    if (entry == options_.resource) return false;
  }
  return true;
}

bool ResourceList::check_local_restrictions(const std::vector<std::string>& restricted) const {
  for (const std::string& entry : restricted) {
    for (const std::string& path : paths) {
      if (entry == path) {
        QvLogStream(QvLogLvl::Error) << kCheckListRestrictions
                                     << ": Unable to backup this resource from ResourceList: "
                                     << entry << ". Local restriction" << std::endl;
        return false;
      }
    }
  }
  return true;
}

bool ResourceList::parse_json_file(const std::string& path) {
  paths.clear();
  try {
    if (!boost::filesystem::exists(path)) {
      QvLogStream(QvLogLvl::Error) << kParseJsonFile << ": resource list file does not exist: "
                                   << path << std::endl;
      return false;
    }
    boost::property_tree::ptree tree;
    {
      qv_utils_common::SignalGuard guard;  // a file stream's open and close (signal_guard.h)
      {
        std::ifstream in(path, std::ios::binary);
        check_json_depth(in, path);
      }
      boost::property_tree::read_json(path, tree);
    }
    // Only "path" members of the second level count: [{"path": ...}, ...] or
    // {"a": {"path": ...}, ...}.
    for (const auto& top : tree) {
      for (const auto& member : top.second) {
        if (member.first == "path") paths.push_back(member.second.data());
      }
    }
    if (paths.empty()) {
      QvLogStream(QvLogLvl::Warning) << kParseJsonFile << ": there is no any resource in json file: "
                                     << path << std::endl;
    }
    return true;
  } catch (const boost::property_tree::json_parser_error& e) {
    paths.clear();
    QvLogStream(QvLogLvl::Error) << kParseJsonFile << ": json parser error: " << e.what()
                                 << std::endl;
  } catch (const boost::filesystem::filesystem_error& e) {
    paths.clear();
    QvLogStream(QvLogLvl::Error) << kParseJsonFile << ": filesystem error: " << e.what()
                                 << std::endl;
  }
  return false;
}
