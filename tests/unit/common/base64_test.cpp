#include "common/utils/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qv_utils_common::base64_decode;
using qv_utils_common::base64_encode;

TEST(Base64, KnownEncodingsAndPadding) {
  // RFC 4648 section 10 vectors plus bytes that use '+' and '/'.
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0", 1), "AA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

TEST(Base64, RoundTripOfEveryByteValueAndLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Every prefix length covers the three padding cases many times over.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string bytes = all.substr(0, n);
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text.size() % 4, 0u);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    ASSERT_EQ(base64_decode(text), bytes);
  }
  // Each byte value alone, in every position of a group.
  for (int b = 0; b < 256; ++b) {
    for (std::size_t pos = 0; pos < 3; ++pos) {
      std::string bytes(3, 'x');
      bytes[pos] = static_cast<char>(b);
      ASSERT_EQ(base64_decode(base64_encode(bytes)), bytes) << b << " at " << pos;
    }
  }
}

TEST(Base64, DecodingOfIrregularTexts) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"Zg", "f"},            // no padding: two characters give one byte
      {"Zm8", "fo"},          // three give two
      {"Zm9vYg", "foob"},
      {"Zh==", "f"},          // left-over bits are dropped
      {"Z===", ""},           // six bits make no byte
      {"Zg==Zg==", std::string("f\0\0f", 4)},  // inner '=' are zero bits
      {"Z", ""},              // length 1 mod 4
      {"Zm9vY", ""},          // length 5
      {"Zm9v\nYmFy", ""},     // line break
      {"Zm9 v", ""},          // blank
      {"Zm9v*A==", ""},       // outside the alphabet
      {"Zm9-", ""},           // URL alphabet is not accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

}  // namespace
