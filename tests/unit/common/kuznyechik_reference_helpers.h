// Reference Kuznyechik block encryption for tests: one block in electronic
// codebook mode from the OpenSSL GOST provider, independent of the code
// under test.
#pragma once

#include <string>

namespace qv_test {

// E(key, block) for a 32-byte key and a 16-byte block; "" when the provider
// is not available.
std::string kuznyechik_encrypt_block(const std::string& key, const std::string& block);

// Bytes from hexadecimal text.
std::string from_hex(const std::string& hex);

}  // namespace qv_test
