// The one percent codec: the host's query and form readers, the link's proxy
// credentials, the desktop's gateway and media paths, and every URL writer.
#include "base/percent.h"

#include <gtest/gtest.h>

namespace {

namespace pc = base::percent;
using pc::Plus;

TEST(Percent, DecodingKeepsBrokenEscapesAndReadsPlusOnlyInForms) {
  struct Case {
    const char* in;
    Plus plus;
    std::string out;
  };
  const Case cases[] = {
      {"a%20b", Plus::kLiteral, "a b"},
      {"%41%4a%4A", Plus::kLiteral, "AJJ"},
      {"a+b", Plus::kLiteral, "a+b"},
      {"a+b", Plus::kSpace, "a b"},
      {"a%2Bb", Plus::kSpace, "a+b"},  // an escaped plus is a plus in a form too
      {"%", Plus::kLiteral, "%"},
      {"a%4", Plus::kLiteral, "a%4"},
      {"%zz%4g", Plus::kLiteral, "%zz%4g"},
      {"%%41", Plus::kLiteral, "%A"},
      {"100%", Plus::kSpace, "100%"},
      {"%41", Plus::kLiteral, "A"},  // an escape that ends the text
      {"%00x", Plus::kLiteral, std::string("\0x", 2)},
      {"%C3%A9", Plus::kLiteral, "\xC3\xA9"},
      {"%FF", Plus::kLiteral, "\xFF"},  // bytes: UTF-8 is the caller's check
      {"", Plus::kSpace, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pc::decode(c.in, c.plus), c.out) << c.in << (c.plus == Plus::kSpace ? " (form)" : "");
}

TEST(Percent, EachEncoderKeepsItsSetAndRoundTrips) {
  struct Case {
    std::string in, form, segment, component;
  };
  const Case cases[] = {
      {"abcXYZ019", "abcXYZ019", "abcXYZ019", "abcXYZ019"},
      {"a b", "a+b", "a%20b", "a%20b"},
      {"-._~", "-._%7E", "-._~", "-._~"},
      {"*", "*", "*", "%2A"},
      {"+", "%2B", "+", "%2B"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"!$&'()*+,;=:@", "%21%24%26%27%28%29*%2B%2C%3B%3D%3A%40", "!$&'()*+,;=:@",
       "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40"},
      {"100%", "100%25", "100%25", "100%25"},
      {"\xC3\xA9\xFF", "%C3%A9%FF", "%C3%A9%FF", "%C3%A9%FF"},
      {std::string("\0\n", 2), "%00%0A", "%00%0A", "%00%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pc::encode_form(c.in), c.form);
    EXPECT_EQ(pc::encode_segment(c.in), c.segment);
    EXPECT_EQ(pc::encode_component(c.in), c.component);
    EXPECT_EQ(pc::decode(c.form, Plus::kSpace), c.in);
    EXPECT_EQ(pc::decode(c.segment), c.in);
    EXPECT_EQ(pc::decode(c.component), c.in);
  }
}

}  // namespace
