// Base64 coding with the standard alphabet of RFC 4648, '=' padding and no
// line breaks.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <string>

namespace qv_utils_common {

// The Base64 text of `bytes`; its length is a multiple of 4. "" for "".
std::string base64_encode(const std::string& bytes);

// The bytes of a Base64 text. Trailing '=' give no bytes; a text without
// padding is accepted; a '=' followed by other characters counts as six
// zero bits; bits left over after the last whole byte are dropped.
// Returns "" for a character outside the alphabet and '=' (white space
// included) and for a length that leaves 1 on division by 4.
std::string base64_decode(const std::string& text);

}  // namespace qv_utils_common
