// Test helper: makes log lines comparable by replacing each date-time
// prefix "[YYYY-MM-DD HH:MM:SS] " by "[T] ". Single-threaded test use.
#pragma once

#include <string>

namespace qv_test {

// `text` with every well-formed "[%Y-%m-%d %X] " prefix replaced by "[T] ".
// A bracketed part of any other shape is left as it is.
std::string mask_stamps(const std::string& text);

}  // namespace qv_test
