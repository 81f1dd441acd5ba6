// Member tables driving the reader and the three writers, on small example records.
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace example {

// Gives the tests one field for each writing or reading rule they check; the initialisers are what
// a text that leaves the field out ends up with.
struct Item {
  std::string id;
  std::optional<std::string> header;
  std::string prompt;
  std::vector<std::string> tags;
  bool multi = false;
  uint64_t size = 7;
  uint32_t small = 0;
  nlohmann::json extra;
};

// Stands in the namespace of Item because an unqualified call with type_identity<Item> also
// searches the namespace of the template argument. Moved elsewhere, such a call would no longer
// find it.
constexpr auto json_schema(std::type_identity<Item>) {
  using namespace base::json;
  // `id`, `header` and `multi` vanish from the output when empty, absent or false, while `tags` is
  // written even when empty. `promptText` is a second spelling of the same field: using both
  // counts as a duplicate, and messages name it `prompt`. `size` differs from a plain uint64_t in
  // its messages, which say usize where Window's fields say u64.
  return record<Item>("struct Item", field("id", &Item::id).omit_if_empty(),
                      field("header", &Item::header).omit_if_none(),
                      field("prompt", &Item::prompt).required().also("promptText"),
                      field("tags", &Item::tags), field("multi", &Item::multi).omit_if_false(),
                      field("size", &Item::size).usize(), field("small", &Item::small),
                      field("extra", &Item::extra));
}

// A read window: `limit` may be left out of an object, but an array must reach it.
struct Window {
  std::string id;
  uint64_t from = 0;
  // In the array form a null counts as reaching this element, so a window without a limit is spelt
  // ["e",1,null].
  std::optional<uint64_t> limit;
  uint64_t wait = 0;
};
constexpr auto json_schema(std::type_identity<Window>) {
  using namespace base::json;
  // `from` and `wait` fall back to their initialisers in both forms, `id` is needed in both, and
  // `limit` is needed in the array form alone.
  return record<Window>("struct Window", field("id", &Window::id).required(), field("from", &Window::from),
                        field("limit", &Window::limit).needs_element(), field("wait", &Window::wait));
}

struct Ping {
  std::string text;
};
struct Pong {
  uint64_t n = 0;
  std::optional<std::string> note;
};
struct Msg {
  // The order of the alternatives matters: the tag names in the table of Msg are matched to them
  // by position.
  std::variant<Ping, Pong> v;
};
constexpr auto json_schema(std::type_identity<Ping>) {
  using namespace base::json;
  // This name is what length errors quote, as in "expected struct variant Msg::Ping with 1
  // element"; the tag is not one of the counted elements.
  return record<Ping>("struct variant Msg::Ping", field("text", &Ping::text).required());
}
constexpr auto json_schema(std::type_identity<Pong>) {
  using namespace base::json;
  return record<Pong>("struct variant Msg::Pong", field("n", &Pong::n).required(),
                      field("note", &Pong::note).omit_if_none());
}
constexpr auto json_schema(std::type_identity<Msg>) {
  using namespace base::json;
  // "ping" goes with the first alternative of Msg::v and "pong" with the second. A new alternative
  // needs its name at the same position, and the names are also listed in the unknown variant
  // message.
  return tagged<Msg>("t", "internally tagged enum Msg", &Msg::v, "", "ping", "pong");
}

}  // namespace example

namespace {

using namespace base::json;
using example::Item;
using example::Msg;

std::string err_text(const base::Error& e) { return e.message(); }

TEST(Record, RoundTripsThroughEveryForm) {
  // `zz` is in no table, so it is skipped whole, nested containers included, and appears in none
  // of the outputs.
  auto r = read_text<Item>(R"({"prompt":"q","tags":["a"],"extra":{"b":1,"a":[true,null]},"zz":[[{}]]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size, 7u);  // default from the initialiser
  // Fields come out in table order, but the keys inside `extra` come out sorted, because an
  // nlohmann object keeps its keys in order. `id`, `header` and `multi` are left out by their omit
  // rules.
  EXPECT_EQ(to_compact(*r), R"({"prompt":"q","tags":["a"],"size":7,"small":0,"extra":{"a":[true,null],"b":1}})");
  // Going through a value loses the table order: the record is now an nlohmann object too, so its
  // own keys are sorted as well.
  EXPECT_EQ(dump_compact(to_value(*r)), R"({"extra":{"a":[true,null],"b":1},"prompt":"q","size":7,"small":0,"tags":["a"]})");
  EXPECT_EQ(to_pretty(*r),
            "{\n  \"prompt\": \"q\",\n  \"tags\": [\n    \"a\"\n  ],\n  \"size\": 7,\n  \"small\": 0,\n"
            "  \"extra\": {\n    \"a\": [\n      true,\n      null\n    ],\n    \"b\": 1\n  }\n}");
  auto back = read_value<Item>(to_value(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(to_compact(*back), to_compact(*r));
}

TEST(Record, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // Null suits an optional field such as `header`, but not a string or a vector. Unknown keys may
  // repeat, and key names are case-sensitive, so `Prompt` is unknown and `prompt` is then missing.
  // An array may stop once the required `prompt` at index 2 is filled: three elements read, two
  // give "invalid length 2". 1.0 is refused for an integer field although its value is whole.
  const Case cases[] = {
      {R"({"prompt":"q"})", ""},
      {R"({"promptText":"q"})", ""},
      {R"({"prompt":"q","promptText":"r"})", "duplicate field `prompt` at line 1 column 26"},
      {R"({})", "missing field `prompt` at line 1 column 2"},
      {R"({"prompt":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"prompt":"q","header":null})", ""},
      {R"({"prompt":"q","size":-1})", "invalid value: integer `-1`, expected usize at line 1 column 23"},
      {R"({"prompt":"q","small":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"prompt":"q","small":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 25"},
      {R"({"prompt":"q","size":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 41"},
      {R"({"prompt":"q","tags":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"prompt":"q","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"({"prompt":"q","multi":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {R"({"Prompt":"q"})", "missing field `prompt` at line 1 column 14"},
      {R"({"prompt":"q","x":1,"x":2})", ""},
      {R"(["","h","q"])", ""},
      {R"(["",null])", "invalid length 2, expected struct Item with 8 elements at line 1 column 9"},
      {R"(["",null,"q",[],false,1,2,null,9])", "trailing characters at line 1 column 32"},
      {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
      {R"({"prompt":"q"} x)", "trailing characters at line 1 column 16"},
      {"{\"prompt\":\"q\"}\n \t", ""},
  };
  for (const auto& c : cases) {
    auto r = read_text<Item>(c.text);
    if (!*c.error) {
      // The error is asked for only when the check fails, since gtest evaluates the streamed part
      // just then; on success there would be no error to read.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(err_text(r.error()), c.error) << c.text;
    }
  }
}

TEST(Record, ValueSourceHasNoPositionAndItsOwnLengthText) {
  // Item has eight fields. The text reader stops at the ninth element and calls it trailing
  // characters, while the value reader knows the whole array and reports its length, 9.
  auto r = read_value<Item>(nlohmann::json::parse(R"(["",null,"q",[],false,1,2,null,9])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid length 9, expected fewer elements in array");
  auto m = read_value<Item>(nlohmann::json::object());
  EXPECT_EQ(m.error().message(), "missing field `prompt`");
}

TEST(Record, OneBufferOfManyRecordsMatchesThemOneByOne) {
  // Values, long texts and numbers interleaved, appended after what the buffer holds.
  std::vector<Item> items(300);
  // Lengths vary from 0 to 2093 bytes for the prompt and from 0 to 49 for the inner string, so
  // short and long pieces follow one another in changing proportions.
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].prompt = std::string(i * 7, 'p');
    items[i].extra = {{"k", i}, {"s", std::string(i % 50, 'e')}};
    items[i].tags = {std::string(100, 't'), "\n"};
  }
  // The buffer starts out filled because the writers append: a writer that cleared it or wrote
  // from its start would lose "head:".
  std::string one = "head:";
  write_compact(one, items);
  std::string pieces = "head:[";
  for (size_t i = 0; i < items.size(); ++i) pieces += (i ? "," : "") + to_compact(items[i]);
  EXPECT_EQ(one, pieces + "]");
  std::string pretty = "head:";
  write_pretty(pretty, items);
  EXPECT_EQ(pretty, "head:" + to_pretty(items));
}

TEST(Record, ElementNeededOnlyInTheArrayForm) {
  using example::Window;
  struct Case {
    const char* text;
    const char* result;  // compact text on success, else the error text
  };
  // The length in these messages is the index of the element that had to be there, not the number
  // of elements given. For ["e"], `from` at index 1 takes its default and `limit` at index 2 does
  // not, so the message says 2; for [] the required `id` fails at index 0.
  const Case cases[] = {
      {R"({"id":"e"})", R"({"id":"e","from":0,"limit":null,"wait":0})"},
      {R"({"id":"e","limit":null,"wait":3})", R"({"id":"e","from":0,"limit":null,"wait":3})"},
      {R"(["e",1,null])", R"({"id":"e","from":1,"limit":null,"wait":0})"},
      {R"(["e",1,2,3])", R"({"id":"e","from":1,"limit":2,"wait":3})"},
      {R"(["e",1])", "invalid length 2, expected struct Window with 4 elements at line 1 column 7"},
      {R"(["e"])", "invalid length 2, expected struct Window with 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Window with 4 elements at line 1 column 2"},
      {R"(["e",1,"x"])", "invalid type: string \"x\", expected u64 at line 1 column 10"},
      {R"(["e",1,2,3,4])", "trailing characters at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Window>(c.text);
    EXPECT_EQ(r ? to_compact(*r) : err_text(r.error()), c.result) << c.text;
  }
  // The same rule without positions, from a parsed value.
  auto v = read_value<Window>(nlohmann::json::parse(R"(["e"])"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid length 2, expected struct Window with 4 elements");
  EXPECT_TRUE(read_value<Window>(nlohmann::json::parse(R"({"id":"e"})")));
}

TEST(Union, TagAnywhereAndBufferedRules) {
  struct Case {
    const char* text;
    const char* result;  // compact text on success, else the error text
  };
  // Faults in the tag or the syntax carry a position because they are met while the text is read.
  // Faults in the members, such as a missing `text`, are found after buffering and have none. A
  // tag repeated later is still placed, at column 26, whereas a repeated `text` is not. In the
  // array form the tag is the first element and is left out of the count, so ["ping"] has length
  // 0.
  const Case cases[] = {
      {R"({"t":"ping","text":"a"})", R"({"t":"ping","text":"a"})"},
      {R"({"text":"a","t":"ping"})", R"({"t":"ping","text":"a"})"},
      {R"(["pong",5])", R"({"t":"pong","n":5})"},
      {R"({"t":"pong","n":5,"note":null})", R"({"t":"pong","n":5})"},
      {R"({"t":"Ping","text":"a"})", "unknown variant `Ping`, expected `ping` or `pong` at line 1 column 11"},
      {R"({"t":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
      {R"({"text":"a"})", "missing field `t` at line 1 column 12"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"({"t":"ping","t":"ping"})", "duplicate field `t` at line 1 column 15"},
      {R"({"t":"ping"})", "missing field `text`"},
      {R"({"t":"pong","n":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["ping"])", "invalid length 0, expected struct variant Msg::Ping with 1 element"},
      {R"(["ping","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"t":"ping","text":"a","t":"pong"})", "duplicate field `t` at line 1 column 26"},
      {R"({"t":"ping","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"t":"ping","text":"a"} ,)", "trailing characters at line 1 column 25"},
      {R"({"t":"ping","text":"a",)", "EOF while parsing a value at line 1 column 23"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Msg at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Msg>(c.text);
    EXPECT_EQ(r ? to_compact(*r) : r.error().message(), c.result) << c.text;
  }
}

TEST(Union, NestingLimitAppliesToBufferedMembers) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = read_text<Msg>(R"({"t":"ping","text":"a","x":)" + deep + "}");
  ASSERT_FALSE(r);
  // The text before the first bracket is 27 bytes long. The outer object takes one level and 126
  // arrays take the rest of the 127 allowed, so the 127th bracket is refused.
  EXPECT_EQ(r.error().message(), fmt::format("recursion limit exceeded at line 1 column {}", 27 + 127));
  // A plain record skips the same member at any depth.
  auto plain = read_text<Item>(R"({"prompt":"a","x":)" + deep + "}");
  EXPECT_TRUE(plain) << plain.error().message();
}

}  // namespace
