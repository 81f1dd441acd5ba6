// Written form: every text taken as written form must read back and write out
// as the same bytes, through the kit's writer and through nlohmann's.
#include "base/json/written_form.h"

#include <random>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

using namespace base::json;

// Reading the text and writing it with either writer gives the text back.
void expect_round_trip(std::string_view text) {
  auto v = parse_value(text);
  ASSERT_TRUE(v.ok()) << text;
  EXPECT_EQ(dump_compact(*v), text);
  EXPECT_EQ(v->dump(), text);
}

TEST(WrittenForm, TakesOnlyWhatWritesBackUnchanged) {
  struct Case {
    std::string text;
    bool written;
  } cases[] = {
      {"null", true}, {"true", true}, {"false", true}, {"0", true}, {"-7", true},
      {"123456789012345678", true}, {R"("")", true}, {"{}", true}, {"[]", true},
      {R"({"a":1,"b":[true,null,{}],"c":"x"})", true},
      {R"({"":0,"a":0})", true},
      {R"(["q\"b\\s\b\f\n\r\t","\u0001\u001f"])", true},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true},
      {"\"\x7f/\"", true},
      {R"({"a":{"b":{"c":[[[]]]}}})", true},
      // What a writer never makes, or makes otherwise.
      {"", false}, {" 1", false}, {"1 ", false}, {"[1, 2]", false}, {R"({"a": 1})", false},
      {R"({"b":1,"a":2})", false},            // keys out of order
      {R"({"a":1,"a":2})", false},            // a key twice
      {R"({"\u0061":1})", false},             // a key with an escape
      {"-0", false}, {"01", false}, {"1.5", false}, {"1e3", false}, {"1234567890123456789", false},
      {R"("\/")", false}, {R"("\u0041")", false}, {R"("\u000a")", false}, {R"("\u001F")", false},
      {R"("\ud83d\ude00")", false},
      {"\"\x01\"", false},                    // a raw control byte
      {"\"\xC3\"", false}, {"\"\xC0\xAF\"", false}, {"\"\xED\xA0\x80\"", false}, {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xE0\x80\xAF\"", false}, {"\"\xF0\x80\x80\xAF\"", false}, {"\"\xFF\"", false},
      {"[1,]", false}, {"[,1]", false}, {"{\"a\"}", false}, {"{\"a\":}", false}, {"[1", false}, {"\"abc", false},
      {"nul", false}, {"True", false}, {"[][]", false}, {"{}}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_written_form(c.text), c.written) << c.text;
    if (c.written) expect_round_trip(c.text);
  }
}

TEST(WrittenForm, NestingIsBoundedAndMeasuredWithoutRecursion) {
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(is_written_form(arrays(3), 3));
  EXPECT_FALSE(is_written_form(arrays(4), 3));
  EXPECT_TRUE(is_written_form(arrays(max_nesting)));
  EXPECT_FALSE(is_written_form(arrays(max_nesting + 1)));
  // Past any level the reader takes: refused at once, whatever the length.
  EXPECT_FALSE(is_written_form(arrays(1000000), 1000000));
}

TEST(WrittenForm, ValueEndsAndPlainStringsInsideLargerText) {
  std::string_view t = R"({"k":[1,{"a":"b"}],"n":"plain","e":"a\nb"})";
  EXPECT_EQ(written_value_end(t, 5), t.find(",\"n\""));
  EXPECT_EQ(written_value_end(t, 4), std::string_view::npos);  // the colon starts nothing
  std::string_view content;
  size_t end = 0;
  ASSERT_TRUE(plain_string_at(t, t.find("\"plain\""), content, end));
  EXPECT_EQ(content, "plain");
  EXPECT_EQ(t[end], ',');
  EXPECT_FALSE(plain_string_at(t, t.find("\"a\\nb\""), content, end));
}

// Random values written by either writer are in written form unless they hold
// what it refuses on purpose (floats, keys with escapes); random edits of them
// are taken only when they still write back unchanged.
TEST(WrittenForm, RandomValuesAndTheirMutations) {
  std::mt19937 rng(44);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string pieces[] = {"a", "b", "\xC3\xA9", "\n", "\"", "\\", std::string(1, '\x02'), "z", "\x7f", ""};
  auto text = [&] {
    std::string s;
    for (int i = pick(4); i > 0; --i) s += pieces[pick(10)];
    return s;
  };
  std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
    switch (depth > 4 ? pick(4) : pick(6)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<int64_t>(rng()) - static_cast<int64_t>(rng());
      case 3: return text();
      case 4: {
        nlohmann::json a = nlohmann::json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        for (int i = pick(4); i > 0; --i) o[std::string(1, static_cast<char>('a' + pick(5)))] = value(depth + 1);
        return o;
      }
    }
  };
  int taken = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string t = value(0).dump();
    ASSERT_EQ(dump_compact(nlohmann::json::parse(t)), t);
    ASSERT_TRUE(is_written_form(t)) << t;
    for (int m = 0; m < 4; ++m) {
      std::string u = t;
      size_t at = static_cast<size_t>(pick(static_cast<int>(u.size())));
      switch (pick(3)) {
        case 0: u.erase(at, 1); break;
        case 1: u.insert(at, 1, "\"{}[],:0-\\ a\x80"[pick(13)]); break;
        default: u[at] = "\"{}[],:0-\\ a\x80"[pick(13)]; break;
      }
      if (!is_written_form(u)) continue;
      ++taken;
      expect_round_trip(u);
    }
  }
  EXPECT_GT(taken, 100);  // the mutations reached both sides of the check
}

}  // namespace
