#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace utf8 = base::utf8;
const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"\x80", R},                                  // lone continuation
      {"\xC3", R},                                  // truncated at end
      {"\xC3(", R + "("},                           // bad continuation is kept
      {"\xE2\x82", R},                              // one subpart, not two
      {"\xE2\x82(", R + "("},
      {"\xF0\x9F\x98", R},                          // truncated 4-byte
      {"\xF0\x80\x80\x80", R + R + R + R},          // overlong: F0 needs 90..BF
      {"\xC0\xAF", R + R},                          // C0 never starts a sequence
      {"\xED\xA0\x80", R + R + R},                  // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\xFF\xFE", R + R},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b", "a" + R + R + R + "b"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::decode_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(utf8::valid(utf8::decode_lossy(c.in)));
  }
  EXPECT_EQ(utf8::valid_up_to("ab\xC3"), 2u);
}

TEST(Utf8, WhiteSpaceIsTheFullProperty) {
  const char32_t ws[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                         0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : ws) EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << uint32_t(c);
  const char32_t not_ws[] = {'a', 0x00, 0x1C, 0x180E, 0x200B, 0x200D, 0x2060, 0xFEFF, 0x1F600};
  for (char32_t c : not_ws) EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << uint32_t(c);
}

TEST(Utf8, Trim) {
  std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  EXPECT_EQ(utf8::trim(" \t" + nbsp + "x y" + ideo + nel + "\n"), "x y");
  EXPECT_EQ(utf8::trim_start("  a "), "a ");
  EXPECT_EQ(utf8::trim_end("  a "), "  a");
  EXPECT_EQ(utf8::trim(nbsp + ideo), "");
  // Bytes that only look like the tail of a space are not trimmed.
  EXPECT_EQ(utf8::trim_end("a\xA0"), "a\xA0");
  EXPECT_EQ(utf8::trim_end("a\x80\x80\x80\x80 "), "a\x80\x80\x80\x80");
  EXPECT_TRUE(utf8::is_blank(" " + ideo + "\t"));
  EXPECT_FALSE(utf8::is_blank(" . "));
  EXPECT_TRUE(utf8::is_blank(""));
}

TEST(Utf8, TruncationKeepsCharactersWhole) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 : 1+2+3+4 bytes
  size_t expect[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (size_t i = 0; i < std::size(expect); ++i) EXPECT_EQ(utf8::floor_boundary(s, i), expect[i]) << i;
  EXPECT_EQ(utf8::truncate_bytes(s, 5), "a\xC3\xA9");
  EXPECT_EQ(utf8::truncate_chars(s, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8::truncate_chars(s, 100), s);
  EXPECT_EQ(utf8::char_count(s), 4u);
  EXPECT_EQ(utf8::char_count("\xE2\x82" "a"), 2u);
  EXPECT_EQ(utf8::truncate_bytes("\x80\x80\x80", 2), "\x80\x80");
}

TEST(Utf8, EncodeDecodeRoundTrip) {
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    utf8::append(s, cp);
    size_t pos = 0;
    auto back = utf8::decode_at(s, pos);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cp);
    EXPECT_EQ(pos, s.size());
  }
  std::string s;
  utf8::append(s, 0xD800);
  EXPECT_EQ(s, R);
}

}  // namespace

TEST(Utf8, WhiteSpaceAnywhereAndUtf16Form) {
  struct Case {
    std::string text;
    bool white;
  } cases[] = {{"", false},          {"abc", false},          {"a b", true},
               {"a\u00a0b", true},   {"a\u3000", true},       {"\xff\xfe", false},
               {"\xe2\x80", false},  {"x\xe2\x80\x83y", true}};
  for (const auto& c : cases) EXPECT_EQ(base::utf8::has_white_space(c.text), c.white) << c.text;
  EXPECT_EQ(base::utf8::to_utf16("a\u00e9\U0001F600"), std::u16string(u"a\u00e9\U0001F600"));
  EXPECT_EQ(base::utf8::to_utf16("a\xff" "b"), std::u16string(u"a\uFFFDb"));
}
