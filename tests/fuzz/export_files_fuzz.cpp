// Fuzzes the export-file name parser: QvModuleDidarorUrorad::parse_DE_disk_as_json,
// which reads the path of a disk export that the platform's task answer names.
//
// Properties: no exception leaves it; a record it gives has the directory
// before the last "backup-" as "backupPath" and only digits of the
// documented lengths in "date" and "time".

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "didaror_urorad/module_didaror_urorad.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool all_digits(const boost::json::value& v, std::size_t length) {
  if (!v.is_string()) return false;
  const boost::json::string& s = v.get_string();
  return (length == 0 ? !s.empty() : s.size() == length) &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv_fuzz::silence_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QvModuleDidarorUrorad module{QvModuleOptions()};
  const std::string name = qv_fuzz::as_text(data, size);
  const boost::json::object record = module.parse_DE_disk_as_json(name);
  if (record.empty()) return 0;
  qv_fuzz::require(record.at("backupPath").as_string() == name.substr(0, name.rfind("backup-")),
                   "backupPath is the text before the last backup-");
  qv_fuzz::require(all_digits(record.at("vmid"), 0) && all_digits(record.at("diskId"), 0) &&
                       all_digits(record.at("date"), 8) && all_digits(record.at("time"), 6),
                   "ids, date and time are digits");
  return 0;
}
