#include "tests/unit/common/kuznyechik_reference_helpers.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace qv_test {

std::string kuznyechik_encrypt_block(const std::string& key, const std::string& block) {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "gostprov");
    return c;
  }();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, "kuznyechik-ecb", nullptr);
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  std::string out(32, '\0');
  int n = 0;
  int m = 0;
  const bool ok =
      cipher != nullptr && key.size() == 32 && block.size() == 16 &&
      EVP_EncryptInit_ex2(cctx, cipher, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                          nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(cctx, 0) == 1 &&
      EVP_EncryptUpdate(cctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(block.data()), 16) == 1 &&
      EVP_EncryptFinal_ex(cctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(cctx);
  EVP_CIPHER_free(cipher);
  if (!ok || n + m != 16) return std::string();
  out.resize(16);
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace qv_test

// The GOST provider registers key methods when it is loaded and never frees
// them; in a sanitizer build that one-off allocation is not ours to report.
// The provider is built without frame pointers, so the suppression can only
// see it with the slow unwinder.
extern "C" const char* __lsan_default_suppressions() { return "leak:gostprov.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
