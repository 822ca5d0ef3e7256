// Log levels of the logging library: one bit per level, the masks that
// combine a level with every more severe one, and the level names that
// begin each log message.
//
// Thread-safety: the name table is built during static initialisation and
// only read afterwards, so any thread may call to_string.
#pragma once

#include <map>
#include <string>

namespace QvLogLvl {

// One bit per level, most severe first.
enum Level : unsigned {
  Error = 1,
  Warning = 2,
  Info = 4,
  Debug = 8,
  Debug1 = 0x10,
  Debug2 = 0x20,
  Debug3 = 0x40,
  Debug4 = 0x80,
  FuncBase = 0x100,
  FuncDetail = 0x200,
  FuncCycle = 0x400,
  FuncAny = 0x800,
  Measure = 0x10000,
  SqlReq = 0x20000,
};

// A level or-ed with all more severe ones; the key of the per-mask
// destination lists of QvLogStream.
enum MaskLevel : unsigned {
  ErrorMask = 1,
  WarningMask = 3,
  InfoMask = 7,
  DebugMask = 15,
  Debug1Mask = 31,
  Debug2Mask = 63,
  Debug3Mask = 127,
  Debug4Mask = 255,
  FuncAll = 0xF00,
};

// Value -> name, 22 entries. The first name given for a value wins, so 1 is
// "Error" (not "ErrorMask").
extern const std::map<unsigned, std::string> log_levels_info_;

// The name of `level` in log_levels_info_, or "Unknown" when the value is not
// in the table (for example a combination of bits).
std::string to_string(Level level);

}  // namespace QvLogLvl
