/*
 * Builds the table from level values to names by walking a word list and a value array in step.
 * Only the position ties a name to its value, so a new level must be inserted at the same place in
 * both lists.
 */
#include "common/logger/log_levels.h"

#include <algorithm>
#include <sstream>

namespace QvLogLvl {

namespace {

std::map<unsigned, std::string> build_level_names() {
  static const char* const kNames =
      "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, FuncDetail, "
      "FuncCycle, FuncAny, Measure, SqlReq, ErrorMask, WarningMask, InfoMask, DebugMask, "
      "Debug1Mask, Debug2Mask, Debug3Mask, Debug4Mask, FuncAll";
  static const unsigned kValues[] = {
      Error,     Warning,     Info,       Debug,      Debug1,     Debug2,
      Debug3,    Debug4,      FuncBase,   FuncDetail, FuncCycle,  FuncAny,
      Measure,   SqlReq,      ErrorMask,  WarningMask, InfoMask,  DebugMask,
      Debug1Mask, Debug2Mask, Debug3Mask, Debug4Mask, FuncAll};

  std::map<unsigned, std::string> names;
  std::istringstream words(kNames);
  std::string word;
  for (unsigned value : kValues) {
    if (!(words >> word)) break;
    // Extraction splits at white space only, so a word arrives as "Error," and loses its comma
    // here.
    word.erase(std::remove(word.begin(), word.end(), ','), word.end());
    names.emplace(value, word);  // keeps the first name of a value
  }
  return names;
}

}  // namespace

const std::map<unsigned, std::string> log_levels_info_ = build_level_names();

std::string to_string(Level level) {
  // An exact lookup, not a bit test: 3 gives "WarningMask", while 5 gives "Unknown".
  auto it = log_levels_info_.find(static_cast<unsigned>(level));
  return it == log_levels_info_.end() ? std::string("Unknown") : it->second;
}

}  // namespace QvLogLvl
