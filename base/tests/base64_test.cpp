/*
 * Checks the padded and the URL-safe base64 codecs against fixed vectors, malformed input and
 * round trips.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

namespace b64 = base::base64;

TEST(Base64, StandardVectors) {
  const std::pair<std::string, std::string> v[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& [raw, text] : v) {
    EXPECT_EQ(b64::encode(raw), text);
    auto d = b64::decode(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, raw);
  }
}

TEST(Base64, StrictDecodingRejects) {
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm 9v", "Zm9v\n",
                          "Zm-v", "Zg=a", "=Zg="}) {
    auto d = b64::decode(bad);
    EXPECT_FALSE(d) << bad;
  }
  // "h" is 33, or 100001: one byte uses only its top two bits, so the low 0001 is left over and
  // must be refused.
  EXPECT_EQ(b64::decode("Zh==").error().message(), "invalid base64: non-zero trailing bits");
}

TEST(Base64, UrlSafeNoPad) {
  std::string raw("\xFB\xFF\xBF\x01", 4);
  EXPECT_EQ(b64::encode_url(raw), "-_-_AQ");
  EXPECT_EQ(*b64::decode_url("-_-_AQ"), raw);
  EXPECT_EQ(b64::encode_url("f"), "Zg");
  EXPECT_EQ(*b64::decode_url("Zm8"), "fo");
  // Padding, the other alphabet, a lone digit (6 bits, less than a byte) and leftover bits are all
  // refused.
  for (const char* bad : {"Zg==", "+/+/", "Z", "Zh", "Zm9"})
    EXPECT_FALSE(b64::decode_url(bad)) << bad;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  // 37 is 1 modulo 3, so the lengths 0, 37, 74 and on go through every tail size.
  for (size_t n = 0; n < all.size(); n += 37) {
    auto part = all.substr(0, n);
    EXPECT_EQ(*b64::decode_url(b64::encode_url(part)), part);
    EXPECT_EQ(*b64::decode(b64::encode(part)), part);
  }
}

}  // namespace
