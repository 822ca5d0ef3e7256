#include "common/utils/hmac_sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const std::array<unsigned char, qv_utils_common::kHmacSha256Size>& d) {
  std::string out;
  char buf[3];
  for (unsigned char b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(HmacSha256, MatchesRfc4231Vectors) {
  // Test case 2 (short key), and test case 6 (a key longer than the block,
  // which is hashed first, as the 93-digit identifier key is).
  EXPECT_EQ(hex(qv_utils_common::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(qv_utils_common::hmac_sha256(
                std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
