/*
 * Computes HMAC-SHA-256 with OpenSSL's one-shot call into a fixed-size array, and turns a null
 * result or an unexpected length into an exception.
 */
#include "common/utils/hmac_sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace qv_utils_common {

std::array<unsigned char, kHmacSha256Size> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, kHmacSha256Size> digest{};
  unsigned int length = 0;
  // An empty key or message still needs valid pointers.
  static const unsigned char kEmpty = 0;
  // A default-constructed string_view has a null data(). The substitute byte does not enter the
  // result, because the length passed stays 0.
  const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  const unsigned char* data_ptr =
      data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data_ptr, data.size(), digest.data(),
           &length) == nullptr ||
      length != kHmacSha256Size) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return digest;
}

}  // namespace qv_utils_common
