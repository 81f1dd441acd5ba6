// The writers: string escapes, number forms, pretty layout.
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

using namespace base::json;

TEST(Writer, StringEscapes) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  // Of these bytes only the quote and the backslash need an escape. The slash, the 0x7f byte and
  // the two- and four-byte UTF-8 sequences must come out unchanged.
  all += "\"\\/\x7f\xc3\xa9\xf0\x9f\x98\x80";
  std::string out;
  write_string(out, all);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
  // The compact record writer escapes the same way, long runs included.
  std::string big(100000, 'a');
  // The newline becomes two bytes, and two quotes are added around the text, which makes the three
  // extra bytes checked below.
  big[50000] = '\n';
  std::string viaSink;
  write_compact(viaSink, big);
  std::string viaPlain;
  write_string(viaPlain, big);
  EXPECT_EQ(viaSink, viaPlain);
  EXPECT_EQ(viaSink.size(), big.size() + 3);
}

TEST(Writer, NumberForms) {
  struct Case {
    double v;
    const char* want;
  };
  // A whole number keeps ".0" so that it reads back as a float and not as an integer. 0.00001 and
  // 123456789012345.6 are still written out in full, while 2.5e-7 and 1e16 take an exponent, with
  // an explicit plus sign when it is positive.
  const Case cases[] = {{1.5, "1.5"}, {100000.0, "100000.0"}, {0.00001, "0.00001"}, {1e16, "1e+16"},
                        {2.5e-7, "2.5e-7"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"},
                        {123456789012345.6, "123456789012345.6"}, {1.8446744073709552e19, "1.8446744073709552e+19"}};
  for (const auto& c : cases) EXPECT_EQ(float_form(c.v), c.want);
  EXPECT_EQ(dump_compact(nlohmann::json::parse(R"([18446744073709551615,-9223372036854775808,0.5])")),
            "[18446744073709551615,-9223372036854775808,0.5]");

}

TEST(Writer, QuotedFormOfFoundStrings) {
  // The zero byte is added as a char because a literal converted to a string would end there. The
  // no-break space (c2 a0) is shown by its code, while the accented letter after it and the single
  // quote stay as they are.
  std::string s = std::string("a\"b\\\t\r\n") + '\0' + "'\x01\xc2\xa0\xc3\xa9";
  EXPECT_EQ(quoted_form(s), "\"a\\\"b\\\\\\t\\r\\n\\0'\\u{1}\\u{a0}\xc3\xa9\"");
  EXPECT_EQ(invalid_type(Found::string("a\"b"), "struct X").message, "invalid type: string \"a\\\"b\", expected struct X");
}

TEST(Writer, PrettyLayout) {
  nlohmann::json v = nlohmann::json::parse(R"({"b":[],"a":{"x":[1,{}],"y":"\u0001"}})");
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"a\": {\n    \"x\": [\n      1,\n      {}\n    ],\n    \"y\": \"\\u0001\"\n  },\n  \"b\": []\n}");
  EXPECT_EQ(dump_pretty(nlohmann::json::object()), "{}");
  EXPECT_EQ(dump_pretty(nlohmann::json(3)), "3");
  // Deep levels indent as far as they go (the same layout as nlohmann's two-space dump).
  nlohmann::json deep = "leaf";
  // Forty levels put the line with "leaf" behind 80 spaces, and the array beside it gives each
  // level a sibling to lay out.
  for (int i = 0; i < 40; ++i) deep = nlohmann::json{{"k", std::move(deep)}, {"n", nlohmann::json::array({i})}};
  EXPECT_EQ(dump_pretty(deep), deep.dump(2));
}

}  // namespace
