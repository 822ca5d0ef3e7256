/*
 * Turns raw digest bytes into lower-case hexadecimal text, printed or returned; both public
 * functions go through append_hex and so share one digit format.
 */
#include "common/utils/digest_text.h"

#include <iostream>

namespace qv_utils_common {

namespace {

void append_hex(std::string& out, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  // High half first: 0xa7 gives index 10, 'a', then index 7, '7'.
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0x0f]);
}

}  // namespace

void print_digest(unsigned char* digest, unsigned int bits) {
  std::string line;
  // The division drops an incomplete last byte: 20 bits print 2 bytes.
  for (unsigned int i = 0; i < bits / 8; ++i) {
    append_hex(line, digest[i]);
    line.push_back(' ');
  }
  std::cout << line << std::endl;
}

std::string digest_as_string(const unsigned char digest[], unsigned int length) {
  std::string text;
  text.reserve(2 * static_cast<std::size_t>(length));
  for (unsigned int i = 0; i < length; ++i) append_hex(text, digest[i]);
  return text;
}

}  // namespace qv_utils_common
