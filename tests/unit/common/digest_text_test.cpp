/*
 * Checks the two text forms of a digest: a returned string of joined hex pairs, sized in bytes,
 * and a printed line of spaced pairs, sized in bits.
 */
#include "common/utils/digest_text.h"

#include <gtest/gtest.h>

namespace {

TEST(DigestText, HexWithLeadingZeros) {
  const unsigned char bytes[] = {0x00, 0xab, 0x0f, 0xf0};
  EXPECT_EQ(qv_utils_common::digest_as_string(bytes, 2), "00ab");
  EXPECT_EQ(qv_utils_common::digest_as_string(bytes, 4), "00ab0ff0");
  EXPECT_EQ(qv_utils_common::digest_as_string(bytes, 0), "");
}

TEST(DigestText, PrintRendersWholeBytesOfTheBitLength) {
  unsigned char bytes[] = {0x01, 0xab, 0xcd};
  // Bits are divided by 8 and rounded down: 12 gives one byte, 7 gives none and prints just the
  // line break.
  struct Case {
    unsigned int bits;
    const char* line;
  } cases[] = {{12, "01 \n"}, {16, "01 ab \n"}, {24, "01 ab cd \n"}, {7, "\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    testing::internal::CaptureStdout();
    qv_utils_common::print_digest(bytes, c.bits);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

}  // namespace
