// Texts that must stay on one line: a name in a line-based file (the qvfd
// list file), and a piece of outside text in a log line, where a line end
// would begin a line of its own.
//
// Thread-safety: stateless; any thread may call these.
#pragma once

#include <string>
#include <string_view>

namespace qv_utils_common {

// Whether `text` holds a line end: a line feed or a carriage return.
bool has_line_end(std::string_view text);

// `text` as one line for a log message: a backslash is written as two
// backslashes, a line feed as "\n", a carriage return as "\r" and every other
// control character (below 0x20, and 0x7f) as "\x" and two lower-case
// hexadecimal digits; everything else stays as it is.
std::string one_line(std::string_view text);

}  // namespace qv_utils_common
