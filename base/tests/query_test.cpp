// The one query reader: the daemon's and the hub's token and code queries, the
// desktop's media paths and its cached-list keys.
#include "base/query.h"

#include <gtest/gtest.h>

namespace {

using base::query::Pairs;

TEST(Query, OneRuleForRawBytesEscapesAndBadText) {
  struct Case {
    std::string in;
    Pairs bytes;
    bool text;  // whether a text reader can read it
  };
  const Case cases[] = {
      {"", {}, true},
      {"token=abc", {{"token", "abc"}}, true},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, true},
      {"&&a=1&", {{"a", "1"}}, true},
      {"flag", {{"flag", ""}}, true},
      {"=x", {{"", "x"}}, true},
      {"k=a=b", {{"k", "a=b"}}, true},
      {"q=a+b%20c%2Bd", {{"q", "a b c+d"}}, true},
      {"a%3Db=c%26d", {{"a=b", "c&d"}}, true},
      {"q=%41%4a", {{"q", "AJ"}}, true},
      {"q=100%&r=%zz&s=%4", {{"q", "100%"}, {"r", "%zz"}, {"s", "%4"}}, true},
      {"q=%%41", {{"q", "%A"}}, true},
      {"q=a b#c", {{"q", "a b#c"}}, true},            // raw bytes a strict URL refuses
      {"q=caf\xC3\xA9", {{"q", "caf\xC3\xA9"}}, true},  // raw UTF-8
      {"q=caf%C3%A9", {{"q", "caf\xC3\xA9"}}, true},
      {"q=%FF", {{"q", "\xFF"}}, false},
      {"q=\xFF", {{"q", "\xFF"}}, false},
      {"other=%C3&token=t", {{"other", "\xC3"}, {"token", "t"}}, false},
      {"%ED%A0%80=1", {{"\xED\xA0\x80", "1"}}, false},  // a surrogate
      {"q=%00", {{"q", std::string(1, '\0')}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::query::parse(c.in), c.bytes);
    auto text = base::query::parse_text(c.in);
    EXPECT_EQ(text.has_value(), c.text);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

}  // namespace
