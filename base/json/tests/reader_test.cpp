// The text reader: syntax rules, error texts and positions, limits.
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

using namespace base::json;

// Folds both outcomes into one string, so a single table can hold refusals and accepted texts. A
// value that reads comes back as "ok " and its compact form, as "1e-400" gives "ok 0.0".
std::string parse_error(std::string_view text) {
  auto r = parse_value(text);
  return r ? "ok " + dump_compact(*r) : r.error().message();
}

TEST(Reader, SyntaxErrorsAndPositions) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,2]\n]", "trailing characters at line 2 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"00", "invalid number at line 1 column 2"},
      {"[1,\n2,]", "trailing comma at line 2 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"}, {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "ok 0.0"},
      {"-0", "ok -0.0"},
      {"18446744073709551615", "ok 18446744073709551615"},
      {"18446744073709551616", "ok 1.8446744073709552e+19"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      {"{\"a\":1,\"a\":2}", "ok {\"a\":2}"},
      {" [\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"] ", "ok [\"\\\"\\\\/\\b\\f\\n\\r\\té\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;
}

TEST(Reader, NestingLimitCountsFromTheTop) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // 127 levels are read and the 128th opening bracket is the one refused, so the column in the
  // message is that bracket's own place.
  EXPECT_TRUE(parse_value(nest(127)));
  auto r = parse_value(nest(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
}

struct Cfg {
  // The initialisers serve as defaults for keys the text leaves out: the first text below names no
  // port and still yields 7799.
  uint16_t port = 7799;
  std::optional<std::string> name;
  std::map<std::string, uint64_t> seen;
  int64_t delta = 0;
  double ratio = 0.5;
  bool history = true;
  std::optional<std::string> legacy;
};
constexpr auto json_schema(std::type_identity<Cfg>) {
  // The order of this table is the order of the written keys and of the elements in the array
  // form, so moving a field changes what an array text means.
  return record<Cfg>("struct Cfg", field("port", &Cfg::port), field("name", &Cfg::name),
                     field("seen", &Cfg::seen), field("delta", &Cfg::delta), field("ratio", &Cfg::ratio),
                     field("history", &Cfg::history), field("legacy", &Cfg::legacy).read_only());
}

TEST(Reader, RecordsReadStraightFromText) {
  // The repeated "b" sits inside a map, where the later value wins. A repeated record field is
  // refused instead, as the `port` case further down shows.
  auto r = read_text<Cfg>(R"({"legacy":"x","seen":{"b":2,"a":1,"b":3},"delta":-5})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->port, 7799);
  EXPECT_TRUE(r->history);
  EXPECT_EQ(r->legacy, "x");
  EXPECT_EQ(r->seen.at("b"), 3u);
  // Legacy keys are read but never written; an absent optional with no rule is written as null.
  EXPECT_EQ(to_compact(*r), R"({"port":7799,"name":null,"seen":{"a":1,"b":3},"delta":-5,"ratio":0.5,"history":true})");
  struct Case {
    const char* text;
    const char* want;
  };
  // A refused scalar has been read to its end, so 65536 is placed at column 13, its last digit. A
  // refused container is not entered, so `seen` is placed at column 8, just before the bracket.
  // The array case fills the seven fields in table order and fails on the eighth element.
  const Case cases[] = {
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":null})", "invalid type: null, expected u16 at line 1 column 12"},
      {R"({"port":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 11"},
      {R"({"seen":[]})", "invalid type: sequence, expected a map at line 1 column 8"},
      {R"({"delta":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {R"([80,null,{},1,2.5,false,null,1])", "trailing characters at line 1 column 30"},
      {R"(null)", "invalid type: null, expected struct Cfg at line 1 column 4"},
      {R"({"port":1,"port":2})", "duplicate field `port` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto e = read_text<Cfg>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.want) << c.text;
  }
  // No field of Cfg is required, so an array may end before its first element and leave the
  // defaults standing.
  EXPECT_TRUE(read_text<Cfg>("[]"));
}

// A word read as a view of the text: no copy, the text's own bytes; a word spelt
// with an escape has no such view and is refused, for the caller's general way.
struct Word {
  // Points into the text that was read, so that text has to outlive the Word.
  std::string_view kind;
  // Owns its bytes, so unlike `kind` it can hold a string whose escapes had to be decoded.
  std::optional<std::string> text;
};
constexpr auto json_schema(std::type_identity<Word>) {
  return record<Word>("struct Word", field("kind", &Word::kind), field("text", &Word::text)).only_object();
}

TEST(Reader, ViewMembersAreTheTextsOwnBytes) {
  const std::string text = R"({"text":"a\nb","kind":"content_block_delta"})";
  auto r = read_text<Word>(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "content_block_delta");
  // Equal contents would also pass with a copy; equal addresses show that the view lies in the
  // text itself.
  EXPECT_EQ(r->kind.data(), text.data() + text.find("content_block_delta"));
  EXPECT_EQ(r->text, "a\nb");
  // A view into this text stays valid after the call because a string literal lives as long as the
  // program.
  auto empty = read_text<Word>(R"({"kind":""})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->kind, "");
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"kind":"content\u005fblock"})", "invalid value: string \"content_block\", expected a string without escapes at line 1 column 28"},
      {R"({"kind":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto e = read_text<Word>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.want) << c.text;
  }
}

TEST(Reader, SkipsDeepUnknownMembersWithoutRecursion) {
  std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(read_text<Cfg>(deep));
  // The prefix is 5 bytes long and 200000 brackets follow, so the brace is byte 200006. It stands
  // where the innermost array wants a value, hence "expected value" and not a complaint about a
  // missing bracket.
  std::string broken = R"({"x":)" + std::string(200000, '[') + "}";
  auto r = read_text<Cfg>(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected value at line 1 column 200006");
}

}  // namespace
