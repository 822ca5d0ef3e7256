#include "didaror_urorad/token_text/token_text.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "common/utils/line_text.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `count` hexadecimal digits at `at`, or -1.
int hex_at(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// `text` in lower case with each "%XX", and each "\uXXXX" of an ASCII
// character after one or more backslashes, read once.
std::string lower_unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      const int value = hex_at(text, i + 1, 2);
      if (value >= 0) {
        out += lower(static_cast<char>(value));
        i += 3;
        continue;
      }
    } else if (text[i] == '\\') {
      std::size_t after = i;
      while (after < text.size() && text[after] == '\\') ++after;
      const int value = after < text.size() && text[after] == 'u' ? hex_at(text, after + 1, 4) : -1;
      if (value >= 0 && value < 0x80) {
        out += lower(static_cast<char>(value));
        i = after + 5;
        continue;
      }
      out.append(text.substr(i, after - i));
      i = after;
      continue;
    }
    out += lower(text[i]);
    ++i;
  }
  return out;
}

bool names_token(std::string_view lowered) {
  return lowered.find("access_token") != std::string_view::npos ||
         lowered.find("id_token") != std::string_view::npos;
}

}  // namespace

bool MayHoldToken(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  // Both readings: an escape can hide a name, and a stray "%" before a plain
  // name ("%access_token") would swallow its first letters when read.
  return names_token(lowered) || names_token(lower_unescaped(text));
}

std::string NotShownText(std::string_view text) {
  return "(" + std::to_string(text.size()) + " bytes, not shown: it may hold a token)";
}

std::string LoggableText(std::string_view text) {
  return MayHoldToken(text) ? NotShownText(text) : qv_utils_common::one_line(text);
}
