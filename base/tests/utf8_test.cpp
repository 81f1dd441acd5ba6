#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/split.h"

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

// The ASCII trim is the UTF-8 one on ASCII text; splitting keeps empty pieces by a
// separator and drops them between spaces.
TEST(Utf8, AsciiTrimAndTheSplits) {
  using V = std::vector<std::string_view>;
  for (std::string_view s : {"", " ", "a", " \t\v\f\r\nx y\r\n", "\x01x\x01"})
    EXPECT_EQ(base::ascii::trim(s), utf8::trim(s)) << s;
  EXPECT_EQ(base::split("", '/'), V{""});
  EXPECT_EQ(base::split("/a//b/", '/'), (V{"", "a", "", "b", ""}));
  EXPECT_EQ(base::split("1.2.3", '.'), (V{"1", "2", "3"}));
  std::string nbsp = "\xC2\xA0";
  EXPECT_EQ(base::split_white(""), V{});
  EXPECT_EQ(base::split_white(" \t "), V{});
  EXPECT_EQ(base::split_white(" cmd+a" + nbsp + "\tshift+b \xFF "), (V{"cmd+a", "shift+b", "\xFF"}));
  EXPECT_TRUE(base::ascii::iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(base::ascii::iequals("\xC3\x84", "\xC3\xA4"));  // letters past ASCII are not folded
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

// Every check of the host follows one rule, whether it sees the text whole,
// in pieces (split anywhere), a character at a time, or as a stream's end.
TEST(Utf8, OneRuleForEveryCheck) {
  struct Case {
    const char* what;
    std::string text;
    size_t valid_up_to;
    size_t incomplete_tail;  // what a reader of pieces keeps for the next one
  };
  const Case cases[] = {
      {"ascii longer than eight", "plain ascii text, longer than eight", 35, 0},
      {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9, 0},
      {"highest characters", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 7, 0},
      {"lowest of each length", std::string("\x00\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 10), 10, 0},
      {"overlong two bytes", "ab\xC0\xAF", 2, 0},
      {"overlong C1 lead", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"first surrogate", "x\xED\xA0\x80", 1, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, 0},
      {"just below surrogates", "\xED\x9F\xBF", 3, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead past F4", "\xF5\x80\x80\x80", 0, 0},
      {"five byte form", "\xF8\x88\x80\x80\x80", 0, 0},
      {"lone continuation", "ok\x80", 2, 0},
      {"lead then ascii", "bad \xC3 here", 4, 0},
      {"truncated two", "caf\xC3", 3, 1},
      {"truncated three", "\xE2\x82", 0, 2},
      {"truncated four", "tail \xF0\x9F\x98", 5, 3},
      {"truncated surrogate is no prefix", "\xED\xA0", 0, 0},
      {"truncated past U+10FFFF is no prefix", "\xF4\x90", 0, 0},
      {"bad then truncated", "\xFF\xE2\x82", 0, 2},
  };
  for (const auto& c : cases) {
    const std::string& s = c.text;
    bool ok = c.valid_up_to == s.size();
    EXPECT_EQ(utf8::valid(s), ok) << c.what;
    EXPECT_EQ(utf8::valid_up_to(s), c.valid_up_to) << c.what;
    EXPECT_EQ(utf8::incomplete_tail(s), c.incomplete_tail) << c.what;

    // A character at a time stops where the whole check does.
    size_t pos = 0;
    while (utf8::decode_at(s, pos)) {
    }
    EXPECT_EQ(pos, c.valid_up_to) << c.what;

    utf8::Stream whole;
    EXPECT_EQ(whole.feed(s.data(), s.size()) && whole.complete(), ok) << c.what;
    for (size_t cut = 0; cut <= s.size(); ++cut) {
      utf8::Stream split;
      bool fed = split.feed(s.data(), cut);
      fed = split.feed(s.data() + cut, s.size() - cut) && fed;
      EXPECT_EQ(fed && split.complete(), ok) << c.what << " cut at " << cut;
    }
    // A stream that only lacks its end is still open, not refused.
    utf8::Stream open;
    EXPECT_EQ(open.feed(s.data(), s.size()), c.valid_up_to + c.incomplete_tail == s.size()) << c.what;
  }
}

// The word-at-a-time ASCII scan sees a high byte wherever it stands: in the
// four-word steps, the single words or the tail, at every length up to three steps.
TEST(Utf8, AsciiScanFindsAHighByteAnywhere) {
  for (size_t n = 0; n <= 100; ++n) {
    std::string s(n, 'a');
    EXPECT_TRUE(utf8::is_ascii(s)) << n;
    for (size_t at = 0; at < n; ++at) {
      for (char high : {'\x80', '\xff'}) {
        std::string t = s;
        t[at] = high;
        EXPECT_FALSE(utf8::is_ascii(t)) << n << " at " << at;
      }
    }
  }
  EXPECT_TRUE(utf8::is_ascii(std::string("\x00\x7f", 2)));
}
