#include "common/utils/kuznyechik_ctr.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <stdexcept>

namespace qv_utils_common {

namespace {

constexpr const char* kProvider = "gostprov";
constexpr const char* kCipher = "kuznyechik-ctr";
constexpr int kKeyLength = 32;
// The provider's counter-mode IV is 8 bytes: the first half of the initial
// counter block, whose second half starts at zero. Two bytes from the
// installation's vector and six zero bytes give the counter block
// iv[0] iv[1] 0 ... 0.
constexpr int kIvLength = 8;

// The cipher, fetched once from a library context that holds only the GOST
// provider, so that no other OpenSSL user of the process sees it. It lives
// until the process ends and is never freed, so that nothing depends on the
// order of OpenSSL's own clean-up at exit.
class GostCipher {
 public:
  GostCipher() {
    ctx_ = OSSL_LIB_CTX_new();
    if (ctx_ == nullptr) return;
    provider_ = OSSL_PROVIDER_load(ctx_, kProvider);
    if (provider_ == nullptr) return;
    cipher_ = EVP_CIPHER_fetch(ctx_, kCipher, nullptr);
  }
  GostCipher(const GostCipher&) = delete;
  GostCipher& operator=(const GostCipher&) = delete;

  const EVP_CIPHER* cipher() const { return cipher_; }

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* provider_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
};

const EVP_CIPHER* gost_ctr_cipher() {
  static const GostCipher* const instance = new GostCipher();
  if (instance->cipher() == nullptr) {
    throw std::runtime_error(std::string("cipher ") + kCipher + " of the OpenSSL provider " + kProvider +
                             " is not available");
  }
  return instance->cipher();
}

}  // namespace

std::string kuznyechik_ctr(const std::string& key, const std::string& iv, const std::string& data) {
  if (key.size() != kKeyLength) throw std::runtime_error("kuznyechik_ctr: the key must be 32 bytes");
  if (iv.size() < 2) throw std::runtime_error("kuznyechik_ctr: the initialisation vector is too short");
  const EVP_CIPHER* cipher = gost_ctr_cipher();
  if (EVP_CIPHER_get_key_length(cipher) != kKeyLength || EVP_CIPHER_get_iv_length(cipher) != kIvLength) {
    throw std::runtime_error("kuznyechik_ctr: unexpected key or IV length of the provider's cipher");
  }

  unsigned char counter_half[kIvLength] = {static_cast<unsigned char>(iv[0]),
                                           static_cast<unsigned char>(iv[1])};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int written = 0;
  int final_len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                          counter_half, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &final_len) != 1 ||
      static_cast<std::size_t>(written + final_len) != data.size()) {
    throw std::runtime_error("kuznyechik_ctr: the cipher failed");
  }
  return out;
}

}  // namespace qv_utils_common
