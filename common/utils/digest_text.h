// Digests as lower-case hexadecimal text, two digits per byte.
//
// Thread-safety: digest_as_string is stateless; print_digest writes to
// standard output, which callers share.
#pragma once

#include <string>

namespace qv_utils_common {

// Writes the first `bits` / 8 bytes of `digest` to standard output, each as
// two hexadecimal digits followed by a blank, then a line end; flushes.
void print_digest(unsigned char* digest, unsigned int bits);

// The first `length` bytes of `digest` as hexadecimal digits without
// separators (64 characters for a 32-byte digest).
std::string digest_as_string(const unsigned char digest[], unsigned int length);

}  // namespace qv_utils_common
