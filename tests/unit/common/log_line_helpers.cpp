/*
 * Copies a text and swaps each bracketed stamp for a fixed mark; the stamp is matched by position
 * and digit alone, so 9999-99-99 99:99:99 passes too.
 */
#include "tests/unit/common/log_line_helpers.h"

#include <cctype>

namespace qv_test {

namespace {

// "dddd-dd-dd dd:dd:dd" followed by "] ", starting at `pos`.
bool stamp_at(const std::string& text, std::size_t pos) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd] ";
  constexpr std::size_t kLength = sizeof kShape - 1;
  if (pos + kLength > text.size()) return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    const char c = text[pos + i];
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string mask_stamps(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[' && stamp_at(text, i + 1)) {
      out += "[T] ";
      // `i` stands on the '[': adding 21 reaches the blank that ends the prefix, and the loop's
      // own step moves past it.
      i += 21;  // the stamp and its "] "
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace qv_test
