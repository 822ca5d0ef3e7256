/*
 * Both functions work byte by byte: one searches for a line end, the other escapes control bytes
 * so that none is left in its result.
 */
#include "common/utils/line_text.h"

namespace qv_utils_common {

bool has_line_end(std::string_view text) {
  return text.find_first_of("\n\r") != std::string_view::npos;
}

std::string one_line(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      // Doubling keeps a backslash already in the text distinct from the escapes added below.
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0x0f];
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace qv_utils_common
