// The Kuznyechik block cipher (GOST R 34.12-2015: 128-bit block, 256-bit
// key) in counter mode, from the OpenSSL GOST provider. Used by the
// host-bound string encryption.
//
// Thread-safety: any thread; the provider is loaded once, into a library
// context of its own, on first use.
#pragma once

#include <string>

namespace qv_utils_common {

// XORs `data` with the keystream E(key, c0), E(key, c0 + 1), ... where the
// initial counter block c0 is the first two bytes of `iv` followed by 14 zero
// bytes and the counter is incremented as a 128-bit big-endian number. The
// last block may be partial. Encryption and decryption are the same call.
//
// `key` must hold 32 bytes and `iv` at least 2. Throws std::runtime_error
// when they do not, or when the cipher cannot be loaded or fails.
std::string kuznyechik_ctr(const std::string& key, const std::string& iv, const std::string& data);

}  // namespace qv_utils_common
