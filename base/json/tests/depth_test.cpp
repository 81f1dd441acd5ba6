// Nesting bounds: measured at any depth without recursion, and the same bound
// on what is written as on what is read back.
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

using namespace base::json;

std::string arrays(size_t levels, std::string_view inside = "") {
  return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

nlohmann::json nested(size_t levels) {
  nlohmann::json v = "leaf";
  for (size_t i = 0; i < levels; ++i) v = nlohmann::json{{"k", std::move(v)}};
  return v;
}

TEST(Depth, TextNestingCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t levels;
    bool within;
  } cases[] = {
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{}]})", 3, true},
      {R"({"a":[{}]})", 2, false},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["a\"[[[", "\\", [[]]])", 3, true},
      {R"(["a\"[[[", "\\", [[]]])", 2, false},
      {R"(["\\\"[[["])", 1, true},
      {"[[]][[]]", 2, true},  // siblings, not levels
      {"]]]][[", 2, true},     // stray closers are the parser's to refuse
      {"[\"unterminated [[[[", 1, true},
      {arrays(100000), 99999, false},
      {arrays(100000), 100000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(nesting_within(c.text, c.levels), c.within);
  }
}

TEST(Depth, ValueNestingAtAnyDepth) {
  EXPECT_TRUE(value_within(nlohmann::json(1), 0));
  EXPECT_FALSE(value_within(nlohmann::json::array(), 0));
  EXPECT_TRUE(value_within(nested(5), 5));
  EXPECT_FALSE(value_within(nested(5), 4));
  nlohmann::json wide = nlohmann::json::array({1, nested(3), "x", nested(7)});
  EXPECT_TRUE(value_within(wide, 8));
  EXPECT_FALSE(value_within(wide, 7));
  auto deep = nested(200000);  // built and destroyed without recursion by nlohmann
  EXPECT_FALSE(value_within(deep, max_nesting));
  EXPECT_TRUE(value_within(deep, 200000));
}

TEST(Depth, ReadersRefuseDeepTextWithoutOverflowing) {
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  for (const auto& text : {arrays(100000, "1"), objects, "{\"a\":" + arrays(100000) + "}"}) {
    auto r = parse_value(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("recursion limit exceeded")) << r.error().message();
  }
}

TEST(Depth, WhatIsWrittenAtTheBoundReadsBack) {
  // The deepest value the reader takes, through every writer and back.
  auto v = nested(max_nesting);
  for (const auto& text : {dump_compact(v), dump_pretty(v)}) {
    ASSERT_TRUE(nesting_within(text, max_nesting));
    auto back = parse_value(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v);
  }
  // One level more is refused on reading, and measured as too deep before writing.
  auto over = nested(max_nesting + 1);
  EXPECT_FALSE(value_within(over, max_nesting));
  EXPECT_FALSE(parse_value(dump_compact(over)));
}

}  // namespace
