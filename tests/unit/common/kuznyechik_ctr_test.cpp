#include "common/utils/kuznyechik_ctr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/unit/common/kuznyechik_reference_helpers.h"

namespace {

using qv_test::from_hex;
using qv_test::kuznyechik_encrypt_block;

const std::string kKey = from_hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");

TEST(KuznyechikCtr, ReferenceBlockCipherMatchesTheStandardVector) {
  EXPECT_EQ(kuznyechik_encrypt_block(kKey, from_hex("1122334455667700ffeeddccbbaa9988")),
            from_hex("7f679d90bebc24305a468d42b9d4edcd"));
}

// The counter block of block `index`: iv[0] iv[1], then zeros, with the index
// added as a big-endian number.
std::string counter_block(const std::string& iv, unsigned index) {
  std::string block(16, '\0');
  block[0] = iv[0];
  block[1] = iv[1];
  for (int pos = 15; pos >= 2 && index != 0; --pos, index >>= 8) {
    block[static_cast<std::size_t>(pos)] = static_cast<char>(index & 0xff);
  }
  return block;
}

TEST(KuznyechikCtr, KeystreamIsTheEncryptedBigEndianCounter) {
  const std::string iv = "\xfe\x01 and the rest is not used";
  // 257 whole blocks run the counter across the carry from the last byte
  // into the one before it; 5 more bytes make a partial last block.
  const std::size_t blocks = 257;
  const std::string zeros(blocks * 16 + 5, '\0');
  const std::string stream = qv_utils_common::kuznyechik_ctr(kKey, iv, zeros);
  ASSERT_EQ(stream.size(), zeros.size());
  for (unsigned index : {0u, 1u, 2u, 15u, 255u, 256u}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(stream.substr(index * 16, 16), kuznyechik_encrypt_block(kKey, counter_block(iv, index)));
  }
  EXPECT_EQ(stream.substr(blocks * 16),
            kuznyechik_encrypt_block(kKey, counter_block(iv, blocks)).substr(0, 5));

  // Only the first two bytes of the vector count.
  EXPECT_EQ(qv_utils_common::kuznyechik_ctr(kKey, "\xfe\x01", zeros), stream);
  EXPECT_NE(qv_utils_common::kuznyechik_ctr(kKey, "\xfe\x02", zeros), stream);
}

TEST(KuznyechikCtr, SameCallDecryptsAndDataIsXored) {
  const std::string iv = "ab";
  const std::string text = "some text that spans more than one block";
  const std::string cipher = qv_utils_common::kuznyechik_ctr(kKey, iv, text);
  EXPECT_NE(cipher, text);
  EXPECT_EQ(qv_utils_common::kuznyechik_ctr(kKey, iv, cipher), text);
  EXPECT_EQ(qv_utils_common::kuznyechik_ctr(kKey, iv, ""), "");
}

TEST(KuznyechikCtr, RejectsWrongKeyAndVectorLengths) {
  EXPECT_THROW(qv_utils_common::kuznyechik_ctr(kKey.substr(1), "ab", "x"), std::runtime_error);
  EXPECT_THROW(qv_utils_common::kuznyechik_ctr(kKey, "a", "x"), std::runtime_error);
}

}  // namespace
