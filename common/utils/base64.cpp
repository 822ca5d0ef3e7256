/*
 * Converts between bytes and Base64 text with Boost's iterator adaptors, which regroup 8-bit units
 * into 6-bit ones and back. The adaptors neither add padding nor know where the real data ends, so
 * both functions work that out from the lengths. Either one returns an empty string on a standard
 * exception.
 */
#include "common/utils/base64.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

namespace qv_utils_common {

namespace {

using namespace boost::archive::iterators;
using EncodeIt = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
using DecodeIt = transform_width<binary_from_base64<std::string::const_iterator>, 8, 6>;

// Takes unsigned char because isalnum is undefined for negative values other than EOF.
bool in_alphabet(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

}  // namespace

std::string base64_encode(const std::string& bytes) {
  try {
    std::string text(EncodeIt(bytes.begin()), EncodeIt(bytes.end()));
    // One byte left over gets two '=', two get one, and a multiple of three gets none through the
    // outer % 3.
    text.append((3 - bytes.size() % 3) % 3, '=');
    return text;
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string base64_decode(const std::string& text) {
  // A single character beyond whole groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::string();
  for (const char c : text) {
    if (c != '=' && !in_alphabet(static_cast<unsigned char>(c))) return std::string();
  }
  try {
    // Padding at the end gives no bits; a '=' inside the text stands for zero bits.
    std::string body = text.substr(0, text.find_last_not_of('=') + 1);
    // 'A' is the digit with value zero.
    std::replace(body.begin(), body.end(), '=', 'A');
    // "QQ==" leaves the body "QQ": 12 bits, so one whole byte, and the loop below stops before the
    // 4 spare bits.
    const std::size_t whole_bytes = body.size() * 6 / 8;
    std::string bytes;
    bytes.reserve(whole_bytes);
    for (DecodeIt it(body.cbegin()), end(body.cend()); it != end && bytes.size() < whole_bytes; ++it) {
      bytes.push_back(static_cast<char>(*it));
    }
    return bytes;
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace qv_utils_common
