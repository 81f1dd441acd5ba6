// Golden corpus: frames in, compact text / value text / error text out.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "runner/protocol/protocol.h"

namespace {

using namespace runner::protocol;
namespace json = base::json;

// The wire tags as an unknown-variant error lists them. The order is part of the expected text, so
// a new or moved wire kind changes this string.
const std::string kWireList = "one of `request`, `response`, `event`, `hello`, `paired`, `part`";
// The same for event kinds. A kind's place in this list is also the index it can be read by,
// `status` being 0, and the count of 20 shows up again in the table's error for an index out of
// range.
const std::string kEventList =
    "one of `status`, `user_message`, `queued`, `turn_started`, `text_delta`, `reasoning`, `tool_start`, "
    "`tool_end`, `turn_ended`, `permission_request`, `permission_resolved`, `question_request`, "
    "`question_resolved`, `heartbeat`, `retrying`, `steered`, `plan`, `tasks`, `info`, `error`";

// One row of the table. Either `compact` or `error` is filled, and an empty `error` is what marks
// a row as one that must read, so a failing row without its error text would be tested as a good
// one.
struct Golden {
  std::string frame;
  std::string compact;  // written back; empty when reading fails
  std::string error;    // error text when reading fails
};

// Puts event JSON into a frame with a fixed envelope, so rows differ only in the event. The
// argument is pasted in as it stands, which lets a row pass an array, a string or an object with
// repeated names.
std::string ev(const std::string& event) {
  return R"({"type":"event","session_id":"s1","seq":7,"ts":1700000000000,"event":)" + event + "}";
}

// Rows are grouped by what they exercise. In these errors a fault in the syntax or in the frame's
// own tag carries a position, while a fault in a member does not: {"type":"Request" is refused at
// column 17, the closing quote of the tag, but a missing `id` is reported bare. Good rows show
// what the writer normalizes: the tag moves to the front, unknown names such as `machine_id`
// vanish, free JSON objects come out with sorted names, and defaults such as "params":null are
// filled in.
const std::vector<Golden> kFrames = {
    // requests
    {R"({"type":"request","id":"1","method":"daemon.status"})",
     R"({"type":"request","id":"1","method":"daemon.status","params":null})", ""},
    {R"(["request","1","daemon.status"])", R"({"type":"request","id":"1","method":"daemon.status","params":null})", ""},
    {R"({"id":"1","type":"request","machine_id":"m","method":"x","params":{"b":1,"a":[1.5,-2,3]}})",
     R"({"type":"request","id":"1","method":"x","params":{"a":[1.5,-2,3],"b":1}})", ""},
    {R"({"type":"request","id":"1","method":"a","method":"b"})", "", "duplicate field `method`"},
    {R"({"type":"request","id":"1","id":"2"})", "", "duplicate field `id`"},
    {R"({"type":"request","method":"m"})", "", "missing field `id`"},
    {R"({"type":"request","id":"1"})", "", "missing field `method`"},
    {R"({"type":"request","id":null,"method":"m"})", "", "invalid type: null, expected a string"},
    // responses
    {R"({"type":"response","id":"1","result":null})", R"({"type":"response","id":"1"})", ""},
    {R"({"type":"response","id":"1","error":null})", R"({"type":"response","id":"1"})", ""},
    {R"({"type":"response","id":"1","result":{"z":"\u0001\n/","a":"é"},"error":"e"})",
     R"({"type":"response","id":"1","result":{"a":"é","z":"\u0001\n/"},"error":"e"})", ""},
    {R"(["response","1"])", R"({"type":"response","id":"1"})", ""},
    // tags
    {R"({"type":"Request","id":"1"})", "", "unknown variant `Request`, expected " + kWireList + " at line 1 column 17"},
    {R"({"type":"ping"})", "", "unknown variant `ping`, expected " + kWireList + " at line 1 column 14"},
    {R"({"type":5})", "", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
    {R"({"id":"1","method":"m"})", "", "missing field `type` at line 1 column 23"},
    {R"([])", "", "missing field `type` at line 1 column 2"},
    {R"({})", "", "missing field `type` at line 1 column 2"},
    {R"({"type":"paired","type":"paired","token":"t"})", "", "duplicate field `type` at line 1 column 23"},
    {R"("request")", "", "invalid type: string \"request\", expected internally tagged enum WireMsg at line 1 column 9"},
    {R"(null)", "", "invalid type: null, expected internally tagged enum WireMsg at line 1 column 4"},
    // array forms
    {R"(["hello"])", "", "invalid length 0, expected struct variant WireMsg::Hello with 1 element"},
    {R"(["paired","a","b"])", "", "invalid length 2, expected 1 element in sequence"},
    {R"(["paired"])", "", "invalid length 0, expected struct variant WireMsg::Paired with 1 element"},
    {R"(["part","x",0,1])", "", "invalid length 3, expected struct variant WireMsg::Part with 4 elements"},
    // paired and part
    {R"({"type":"paired","token":null})", "", "invalid type: null, expected a string"},
    {R"({"token":"t","type":"paired"})", R"({"type":"paired","token":"t"})", ""},
    {R"({"type":"part","id":"x","index":4294967296,"count":1,"data":""})", "",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"type":"part","id":"x","index":-1,"count":1,"data":""})", "", "invalid value: integer `-1`, expected u32"},
    {R"({"type":"part","id":"x","index":1.0,"count":1,"data":""})", "", "invalid type: floating point `1.0`, expected u32"},
    {R"({"type":"part","data":"","count":1})", "", "missing field `id`"},
    {R"({"type":"part","id":"x","data":""})", "", "missing field `index`"},
    // events
    {ev(R"({"text":"hi","kind":"text_delta"})"),
     R"({"type":"event","session_id":"s1","seq":7,"ts":1700000000000,"event":{"kind":"text_delta","text":"hi"}})", ""},
    {ev(R"({"kind":0,"status":"idle"})"),
     R"({"type":"event","session_id":"s1","seq":7,"ts":1700000000000,"event":{"kind":"status","status":"idle"}})", ""},
    {ev(R"([0,"idle"])"),
     R"({"type":"event","session_id":"s1","seq":7,"ts":1700000000000,"event":{"kind":"status","status":"idle"}})", ""},
    {ev(R"({"kind":20})"), "", "invalid value: integer `20`, expected variant index 0 <= i < 20"},
    {ev(R"({"kind":-1})"), "", "invalid type: integer `-1`, expected variant identifier"},
    {ev(R"({"kind":1.0})"), "", "invalid type: floating point `1.0`, expected variant identifier"},
    {ev(R"({"kind":null})"), "", "invalid type: null, expected variant identifier"},
    {ev(R"({"kind":"Status","status":"x"})"), "", "unknown variant `Status`, expected " + kEventList},
    {ev(R"({"kind":"status ","status":"x"})"), "", "unknown variant `status `, expected " + kEventList},
    {ev(R"({"kind":"status","kind":"status","status":"x"})"), "", "duplicate field `kind`"},
    {ev(R"({"kind":"nope","kind":"status"})"), "", "unknown variant `nope`, expected " + kEventList},
    {ev(R"({"status":"x"})"), "", "missing field `kind`"},
    {ev(R"([])"), "", "missing field `kind`"},
    {ev(R"("status")"), "", "invalid type: string \"status\", expected internally tagged enum AgentEvent"},
    {ev(R"({"kind":"status"})"), "", "missing field `status`"},
    {ev(R"({"kind":"status","status":"a","status":"b"})"), "", "duplicate field `status`"},
    {ev(R"({"kind":"tool_end"})"), "", "missing field `call_id`"},
    {ev(R"({"kind":"tool_end","call_id":"c"})"), "", "missing field `ok`"},
    {ev(R"({"kind":"tool_end","call_id":"c","ok":true,"output":null})"), "", "invalid type: null, expected a string"},
    {ev(R"(["queued","t"])"), "", "invalid length 1, expected struct variant AgentEvent::Queued with 2 elements"},
    {ev(R"(["question_resolved","r"])"), "",
     "invalid length 2, expected struct variant AgentEvent::QuestionResolved with 3 elements"},
    {ev(R"(["status","a","b"])"), "", "invalid length 2, expected 1 element in sequence"},
    {ev(R"(["info","a","b","c"])"), "", "invalid length 3, expected 2 elements in sequence"},
    {ev(R"(["permission_request","r","t"])"), "",
     "invalid length 4, expected struct variant AgentEvent::PermissionRequest with 7 elements"},
    {ev(R"({"kind":"queued","turn_id":"t","position":-1})"), "", "invalid value: integer `-1`, expected usize"},
    {ev(R"({"kind":"queued","turn_id":"t","position":2.0})"), "", "invalid type: floating point `2.0`, expected usize"},
    {ev(R"({"kind":"heartbeat","turn_id":"t","elapsed_ms":1,"idle_ms":2,"stalled":"false"})"), "",
     "invalid type: string \"false\", expected a boolean"},
    {ev(R"({"kind":"heartbeat","turn_id":"t","elapsed_ms":1,"idle_ms":-1,"stalled":false})"), "",
     "invalid value: integer `-1`, expected u64"},
    {ev(R"({"kind":"plan"})"), "", "missing field `entries`"},
    {ev(R"({"kind":"plan","entries":null})"),
     R"({"type":"event","session_id":"s1","seq":7,"ts":1700000000000,"event":{"kind":"plan","entries":null}})", ""},
    {ev(R"({"kind":"turn_started","Turn_id":"t"})"), "", "missing field `turn_id`"},
    {ev(R"({"kind":"permission_request","request_id":"r","tool":"t","options":[1],"expires_at":0})"), "",
     "invalid type: integer `1`, expected a string"},
    {R"({"type":"event","session_id":"s","seq":1})", "", "missing field `ts`"},
    {R"({"type":"event","session_id":"s"})", "", "missing field `seq`"},
    {R"({"type":"event","session_id":"s","seq":18446744073709551616,"ts":1,"event":{"kind":"info"}})", "",
     "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {R"({"type":"event","session_id":"s","seq":18446744073709551615,"ts":0,"event":{"kind":"info"}})",
     R"({"type":"event","session_id":"s","seq":18446744073709551615,"ts":0,"event":{"kind":"info"}})", ""},
    {R"(["event","s",1,2,["retrying"]])",
     R"({"type":"event","session_id":"s","seq":1,"ts":2,"event":{"kind":"retrying","message":""}})", ""},
    {R"(["event","s",1,2])", "", "invalid length 3, expected struct EventEnvelope with 4 elements"},
    // hello
    {R"({"type":"hello","machine":null})", "", "invalid type: null, expected struct MachineInfo"},
    {R"({"type":"hello","machine":{"machine_id":"m","hostname":"h","os":"macos","arch":"x86_64","version":"0.3.31"}})",
     "", "missing field `agents`"},
    {R"({"type":"hello","machine":{"machine_id":"m","os":"macos","agents":[]}})", "", "missing field `hostname`"},
    {R"({"type":"hello","machine":{"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","agents":[{"id":"c","available":1}]}})",
     "", "invalid type: integer `1`, expected a boolean"},
    {R"({"type":"hello","machine":{"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","agents":[],"product":null,"home":""}})",
     R"({"type":"hello","machine":{"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","protocol":0,"agents":[],"tools":[],"started_at":0}})",
     ""},
    {R"({"type":"hello","machine":["m","h","o","a","v"]})", "",
     "invalid length 6, expected struct MachineInfo with 13 elements"},
    {R"({"type":"hello","machine":{"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","agents":[["c"]]}})",
     "", "invalid length 4, expected struct AgentInfo with 14 elements"},
    {R"({"type":"hello","machine":{"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","agents":[],"product":{"name":"p"}}})",
     "", "missing field `version`"},
    // syntax (positions)
    {"", "", "EOF while parsing a value at line 1 column 0"},
    {R"({"type":"paired","token":"t"} x)", "", "trailing characters at line 1 column 31"},
    {"{\"type\":\"paired\",\"token\":\"t\"}\n \r\t", R"({"type":"paired","token":"t"})", ""},
    {"{\"type\":\"paired\",\n\"token\":\"t\",}", "", "trailing comma at line 2 column 13"},
    {R"({"type":"paired","token":"a)", "", "EOF while parsing a string at line 1 column 27"},
    {R"({"type":"paired","token":tru})", "", "expected ident at line 1 column 29"},
    {R"({"type":"paired" "token":"t"})", "", "expected `,` or `}` at line 1 column 18"},
    {R"({"type":"paired","token"})", "", "expected `:` at line 1 column 25"},
    {R"({"type":"paired",1:2})", "", "key must be a string at line 1 column 18"},
    {R"({"type":"paired","token":"\q"})", "", "invalid escape at line 1 column 28"},
    {"{\"type\":\"paired\",\"token\":\"a\x01\"}", "", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 28"},
    {"{\"type\":\"paired\",\"token\":\"\xff\"}", "", "invalid unicode code point at line 1 column 28"},
    {R"({"type":"paired","token":"\ud800"})", "", "unexpected end of hex escape at line 1 column 33"},
    {R"({"type":"paired","token":"\udc00"})", "", "lone leading surrogate in hex escape at line 1 column 32"},
    {R"({"type":"paired","token":"\ud83d\ude00"})", "{\"type\":\"paired\",\"token\":\"\xf0\x9f\x98\x80\"}", ""},
    {R"({"type":"paired","x":01})", "", "invalid number at line 1 column 23"},
    {R"({"type":"paired","x":1e999})", "", "number out of range at line 1 column 26"},
    {R"({"type":"paired","x":[1,]})", "", "trailing comma at line 1 column 25"},
    {R"({"type":"paired","x":@})", "", "expected value at line 1 column 22"},
    {R"({"type":"paired","x":[1 2]})", "", "expected `,` or `]` at line 1 column 25"},
    {R"([)", "", "EOF while parsing a list at line 1 column 1"},
};

TEST(Golden, FramesReadAndWriteBack) {
  for (const auto& g : kFrames) {
    auto r = parse_wire_msg(g.frame);
    if (g.error.empty()) {
      // An ASSERT ends the whole test at the first bad row, which is needed here because the next
      // lines use the value. The message after << is built only on failure, so error() is not
      // asked of a good result.
      ASSERT_TRUE(r) << g.frame << "\n  " << r.error().message();
      EXPECT_EQ(serialize_wire_msg(*r), g.compact) << g.frame;
      // The written text reads back to the same message, through every source.
      auto again = parse_wire_msg(g.compact);
      ASSERT_TRUE(again) << g.compact;
      // Compares the messages as values, which catches a member that the writer drops even though
      // the text itself matched the table.
      EXPECT_EQ(*again, *r);
      // The third source is a value parsed by nlohmann, so a good row must also be valid JSON for
      // that parser; if it were not, parse() would throw and fail the test.
      auto from_value = read_wire_msg_from_value(nlohmann::json::parse(g.frame));
      ASSERT_TRUE(from_value) << g.frame << "\n  " << from_value.error().message();
      EXPECT_EQ(serialize_wire_msg(*from_value), g.compact);
    } else {
      ASSERT_FALSE(r) << g.frame;
      // The whole text is compared, position included, so a change in wording or in column
      // counting shows up here.
      EXPECT_EQ(r.error().message(), g.error) << g.frame;
      // Bytes follow the same rules; a parsed value gives the same message without a position.
      auto b = read_wire_msg_from_bytes(g.frame);
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), g.error);
    }
  }
}

// Runs the failing rows again from a parsed value. Such a value has no line or column, so the
// expected text is the table's error with its position cut off. Rows that cannot be expressed as a
// parsed value are passed over.
TEST(Golden, ValueSourceMatchesTextWithoutPositions) {
  int compared = 0;
  for (const auto& g : kFrames) {
    if (g.error.empty()) continue;
    nlohmann::json v;
    try {
      // parse() throws on malformed text, which rules out the syntax rows, the empty frame, the
      // number out of range and the bytes that are not UTF-8.
      v = nlohmann::json::parse(g.frame);
    } catch (...) {
      continue;  // not JSON at all
    }
    // An nlohmann object holds one member per name, so a duplicate can't be reported from it. The
    // rows are found by pieces of their text: two different places for "kind":" mean a repeated
    // tag, while a row without it gives npos twice and is kept. A new row with a repeated name may
    // need a condition of its own here.
    if (g.frame.find("\"type\":\"paired\",\"type\"") != std::string::npos ||
        g.frame.find("\"kind\":\"") != g.frame.rfind("\"kind\":\"") ||
        g.frame.find("\"a\",\"method\"") != std::string::npos || g.frame.find("\"id\":\"2\"") != std::string::npos ||
        g.frame.find("\"status\":\"a\",\"status\"") != std::string::npos)
      continue;  // repeated names merge in a parsed value
    auto r = read_wire_msg_from_value(v);
    ASSERT_FALSE(r) << g.frame;
    std::string want = g.error.substr(0, g.error.find(" at line "));
    EXPECT_EQ(r.error().message(), want) << g.frame;
    ++compared;
  }
  // A floor under the number of rows compared, so that the skips above can't quietly empty the
  // test.
  EXPECT_GT(compared, 40);
}

// Shows that the two output forms order members differently. The value form goes through nlohmann
// objects, which sort names, while the text form follows the schema.
TEST(Golden, ValueFormIsByteSorted) {
  auto r = parse_wire_msg(ev(R"({"kind":"tool_end","call_id":"c","ok":true,"images":[{"mime_type":"image/png","data":"AA=="}]})"));
  ASSERT_TRUE(r);
  const auto& env = *r->get<WireMsg::Event>();
  // Sorting applies at each depth: `event` comes before `seq`, and inside the image `data` comes
  // before `mime_type`. The empty `output` appears although the frame did not give one, because it
  // is written at its default.
  EXPECT_EQ(json::dump_compact(env.to_value()),
            R"({"event":{"call_id":"c","images":[{"data":"AA==","mime_type":"image/png"}],"kind":"tool_end","ok":true,"output":""},"seq":7,"session_id":"s1","ts":1700000000000})");
  // The same envelope in schema order, `session_id` first and the tag `kind` leading the event.
  EXPECT_EQ(serialize_event_envelope(env),
            R"({"session_id":"s1","seq":7,"ts":1700000000000,"event":{"kind":"tool_end","call_id":"c","ok":true,"output":"","images":[{"mime_type":"image/png","data":"AA=="}]}})");
}

TEST(Golden, HistoryAndCommandLineTwinsTakeOnlyTextTags) {
  // Inside a frame, "kind":0 reads as `status`, as the table shows. An event read on its own takes
  // the tag only as text, and the error points at the digit, column 9.
  auto h = read_history_event(R"({"kind":0,"status":"x"})");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "invalid type: integer `0`, expected variant identifier at line 1 column 9");
  // The value reader refuses the index as well, with the same words and no position.
  auto v = read_agent_event_from_value(nlohmann::json::parse(R"({"kind":0,"status":"x"})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid type: integer `0`, expected variant identifier");
  // In the array form the first element is the tag and the rest are members, so `status` gets two
  // values where it has one member. The length in the error does not count the tag.
  auto a = read_agent_event_from_value(nlohmann::json::parse(R"(["status","a","b"])"));
  EXPECT_EQ(a.error().message(), "invalid length 2, expected 1 element in sequence");
  // A kind's member fault in a history file is placed at the enclosing envelope.
  auto list = read_history(R"([{"session_id":"s","seq":1,"ts":2,"event":{"kind":"status"}}])");
  ASSERT_FALSE(list);
  // Column 60 is the closing brace of the envelope; the event's own brace is at 59.
  EXPECT_EQ(list.error().message(), "missing field `status` at line 1 column 60");
  // An empty object is not taken for an empty list.
  auto not_list = read_event_envelope_list(nlohmann::json::object());
  EXPECT_EQ(not_list.error().message(), "invalid type: map, expected a sequence");
}

TEST(Golden, NestingLimitInFramesButNotInSkippedFileMembers) {
  // nest(3) gives [[[]]], so the argument is the number of levels added.
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The frame object is level 1, so an unknown member may nest 126 more levels.
  EXPECT_TRUE(parse_wire_msg(R"({"type":"paired","token":"t","x":)" + nest(126) + "}"));
  // With the frame object this makes 128 levels, one more than is accepted.
  auto r = parse_wire_msg(R"({"type":"paired","token":"t","x":)" + nest(127) + "}");
  ASSERT_FALSE(r);
  // The text before the nested value is 33 bytes long, so the bracket that goes too deep, the
  // 127th, is at column 160.
  EXPECT_EQ(r.error().message(), fmt::format("recursion limit exceeded at line 1 column {}", 33 + 127));
  // Tag after the deep member: buffered path, same rule.
  auto r2 = parse_wire_msg(R"({"x":)" + nest(127) + R"(,"type":"paired","token":"t"})");
  // Here the prefix is 5 bytes, which puts the same bracket at column 132. The tag comes later in
  // the text, yet the limit is reported first.
  EXPECT_EQ(r2.error().message(), fmt::format("recursion limit exceeded at line 1 column {}", 5 + 127));
  // A history envelope (read straight from text) skips an unknown member at any depth.
  auto h = read_event_envelope(R"({"session_id":"s","seq":1,"ts":2,"x":)" + nest(300) +
                               R"(,"event":{"kind":"info"}})");
  EXPECT_TRUE(h) << h.error().message();
}

}  // namespace

namespace {

// The text delta's event has a reading of its own for the shape the writer
// gives it. Every frame near that shape (cut short, with a byte replaced or
// added anywhere) must read as the general reader reads it, errors included.
TEST(Golden, TextDeltaFramesNearTheCommonShapeReadAsEveryOtherFrame) {
  // Three frames the quick reader accepts: a plain one, one with an empty text and a phase, and
  // one with a sequence number of nineteen digits and characters of two, three and four UTF-8
  // bytes, followed by 0x7f, which is not below the control limit of 0x20.
  const std::vector<std::string> bases = {
      R"({"type":"event","session_id":"a1b2c3d4e5f6","seq":42,"ts":1734567890123,"event":{"kind":"text_delta","text":"Hello world"}})",
      R"({"type":"event","session_id":"s","seq":0,"ts":7,"event":{"kind":"text_delta","text":"","phase":"final_answer"}})",
      "{\"type\":\"event\",\"session_id\":\"s\",\"seq\":9999999999999999999,\"ts\":1,\"event\":{\"kind\":\"text_delta\","
      "\"text\":\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\"}}",
  };
  // Bytes that matter to a JSON reader: quotes, escapes, digits, punctuation, control bytes and
  // pieces of broken UTF-8. The zero byte is added by count, since a string built from a literal
  // would stop at it.
  const std::string bytes = std::string("\\\"0 9,:{}[]-.eEnx") + std::string(1, '\0') + "\x01\x80\xc3\xed\xff";
  std::vector<std::string> frames;
  for (const auto& b : bases) {
    frames.push_back(b);
    // Trailing white space makes the quick reader decline a frame that the general reader accepts.
    frames.push_back(b + " \n");
    // The bound includes the end of the text, so the whole frame also counts as a cut and bytes
    // are added after the last brace; replacing needs a byte to replace, hence the inner test.
    // With 23 bytes to try, a base of n bytes gives 47n + 26 frames.
    for (size_t i = 0; i <= b.size(); ++i) {
      frames.push_back(b.substr(0, i));
      for (char c : bytes) {
        if (i < b.size()) frames.push_back(b.substr(0, i) + c + b.substr(i + 1));
        frames.push_back(b.substr(0, i) + c + b.substr(i));
      }
    }
  }
  size_t read = 0;
  for (const auto& f : frames) {
    auto fast = parse_wire_msg(f);
    // This is the same call parse_wire_msg falls back to, so the comparison bites where the quick
    // reader accepted the frame: it must not accept what the general reader refuses, nor read it
    // differently.
    auto general = json::read_text<WireMsg>(f);
    ASSERT_EQ(fast.ok(), general.ok()) << f;
    if (fast) {
      EXPECT_EQ(*fast, *general) << f;
      ++read;
    } else {
      EXPECT_EQ(fast.error().message(), general.error().message()) << f;
    }
    auto bytes_read = read_wire_msg_from_bytes(f);
    ASSERT_EQ(bytes_read.ok(), fast.ok()) << f;
    if (bytes_read) {
      EXPECT_EQ(*bytes_read, *fast) << f;
    }
  }
  // The table holds frames of both outcomes, and the common shape itself reads.
  EXPECT_GT(read, 100u);
  // Together with the floor on `read`, this proves that both branches of the loop ran often enough
  // to mean something.
  EXPECT_GT(frames.size() - read, 1000u);
  auto m = parse_wire_msg(bases[1]);
  ASSERT_TRUE(m);
  const auto* td = m->get<WireMsg::Event>()->event.get<AgentEvent::TextDelta>();
  ASSERT_TRUE(td);
  // Comparing the optional with a string fails when it is empty, so this also checks that the
  // phase is present.
  EXPECT_EQ(td->phase, "final_answer");
  // Past nineteen digits a number is the general reader's, to its bound.
  auto big = parse_wire_msg(R"({"type":"event","session_id":"s","seq":18446744073709551615,"ts":1,"event":{"kind":"text_delta","text":"x"}})");
  ASSERT_TRUE(big);
  // The number has twenty digits and is the largest that fits in 64 bits. The quick reader turns
  // it down by length, so the exact value shows that the fallback took over.
  EXPECT_EQ(big->get<WireMsg::Event>()->seq, UINT64_MAX);
  // One more than that maximum no longer fits and must be refused, not wrapped to 0.
  EXPECT_FALSE(parse_wire_msg(R"({"type":"event","session_id":"s","seq":18446744073709551616,"ts":1,"event":{"kind":"text_delta","text":"x"}})"));
}

// Frames read straight from the text agree with the buffered reading, errors included.
TEST(Golden, DirectReadingAgreesWithBufferedCopy) {
  for (const auto& g : kFrames) {
    auto direct = parse_wire_msg(g.frame);
    // Calls the buffered reader directly, whereas parse_wire_msg chooses its own way through the
    // text. The rows cover tags that come first, later, twice or not at all, the cases where the
    // two ways could drift apart.
    auto buffered = base::json::detail::read_text_buffered<WireMsg>(g.frame);
    ASSERT_EQ(direct.ok(), buffered.ok()) << g.frame;
    // Error texts are compared with their positions, so both readings must also stop at the same
    // place.
    if (direct) EXPECT_EQ(*direct, *buffered) << g.frame;
    else EXPECT_EQ(direct.error().message(), buffered.error().message()) << g.frame;
  }
}

}  // namespace
