// HMAC over SHA-256 (RFC 2104, FIPS 180-4), computed by OpenSSL. Used for the
// name of the resource lock and for the host identifier, both keyed with the
// installation's identifier key.
//
// Thread-safety: stateless; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qv_utils_common {

constexpr std::size_t kHmacSha256Size = 32;

// The 32-byte HMAC-SHA-256 of `data` keyed with `key` (a key longer than the
// 64-byte block is hashed first, as RFC 2104 prescribes). Throws
// std::runtime_error when OpenSSL cannot compute it.
std::array<unsigned char, kHmacSha256Size> hmac_sha256(std::string_view key, std::string_view data);

}  // namespace qv_utils_common
