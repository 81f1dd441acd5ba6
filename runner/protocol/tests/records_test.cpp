// Round trips of every record, omission rules, number forms and pretty text.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "runner/protocol/protocol.h"

namespace {

using namespace runner::protocol;
namespace bj = base::json;
using J = nlohmann::json;

// Sends one record through each form it has: compact text, parsed value and pretty text, and each
// must read back equal to the start. The ASSERT lines return from this helper only, not from the
// calling test, so after one bad record the caller goes on to the next.
template <class T>
void expect_round_trip(const T& rec) {
  // The text is kept because the checks below print it on failure and the member comparison parses
  // it again.
  std::string text = bj::to_compact(rec);
  auto back = bj::read_text<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().message();
  EXPECT_EQ(*back, rec) << text;
  // The value path uses a different writer and reader from the text path, so a member handled in
  // one and forgotten in the other shows up here.
  auto from_value = bj::read_value<T>(bj::to_value(rec));
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, rec);
  // Value form and compact form hold the same members: only the order differs.
  EXPECT_EQ(bj::dump_compact(bj::to_value(rec)), bj::dump_compact(J::parse(text)));
  auto pretty = bj::read_text<T>(bj::to_pretty(rec));
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, rec);
}

// Builds a machine whose optional members are all set, with two agents at opposite ends. Values
// are matched by position, so a member added in the middle of a record shifts those after it, here
// and in the other tests that build records this way.
MachineInfo full_machine() {
  AgentInfo claude{"claude", "Claude Code", "<svg/>", "claude", true, "/usr/bin/claude", "1.0.3",
                   {"warm", "approvals"}, "ready", "/Applications/Claude.app",
                   InstallInfo{"npm", "@x/claude", "/usr", "npm i -g x", "npm up x", "npm rm x", "https://g"},
                   "1.0.4", "available", {"browser"}};
  // The sparse agent: empty strings, empty lists and unset optionals, but with an InstallInfo that
  // is present and empty. Present and empty must come back as such, not as absent.
  AgentInfo bare{"codex", "", std::nullopt, "", false, std::nullopt, std::nullopt, {}, "", std::nullopt,
                 InstallInfo{}, std::nullopt, std::nullopt, {}};
  // Both agents go into one list, so a reader that carried a member over from the first agent to
  // the second would break the comparison.
  return MachineInfo{"m-1", "box", "macos", "x86_64", "0.3.31", 1, {claude, bare}, {"fs.read", "exec"},
                     "/home/u", 1700000000000, Product{"Corvane", "2.0"}, "Box", "Mac14,2"};
}

// Returns at least one event of each of the 20 kinds, the same count that bounds the variant index
// in KindLookups; a new kind needs a row here to be covered. Kinds with optional members mostly
// appear twice, once set and once unset. Some values sit at the edges: the heartbeat holds
// 18446744073709551615, the largest u64, which neither a signed 64-bit integer nor a double can
// hold exactly, and the plan holds a JSON null that must stay a value.
std::vector<AgentEvent> every_kind() {
  // One option is recommended and has no second text, the other is the reverse, so each optional
  // part of an option is seen both set and unset.
  QuestionItem q{"q1", "Pick", "Which?", {{"A (recommended)", std::nullopt, true}, {"B", "the other", false}}, true};
  // A running task has no end time, summary or output file; the finished one below has all three
  // but an empty kind and description.
  BackgroundTask t1{"t1", "shell", "build", "running", 5, std::nullopt, std::nullopt, std::nullopt};
  BackgroundTask t2{"t2", "", "", "done", 0, 9, "ok", "/tmp/out"};
  return {
      AgentEvent::Status{"idle"},
      AgentEvent::UserMessage{"t", "hello \"world\"\n"},
      AgentEvent::Queued{"t", 2},
      AgentEvent::TurnStarted{"t"},
      AgentEvent::TextDelta{"x", "final"},
      AgentEvent::TextDelta{"x", std::nullopt},
      AgentEvent::Reasoning{"hmm"},
      AgentEvent::ToolStart{"c", "bash", J::parse(R"({"cmd":"ls","n":[1,-2,2.5]})")},
      AgentEvent::ToolEnd{"c", true, "out", {ToolImage{"image/png", "AAAA", false}, ToolImage{"image/png", "", true}}},
      AgentEvent::ToolEnd{"c", false, "", {}},
      AgentEvent::TurnEnded{"t", "failed", "boom", J::parse(R"({"in":1})"), std::nullopt, "final"},
      AgentEvent::TurnEnded{"t", "completed", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      AgentEvent::PermissionRequest{"r", "bash", "", J(nullptr), {}, 0, std::nullopt},
      AgentEvent::PermissionRequest{"r", "bash", "Run ls", J::parse("[1]"), {"allow", "deny"}, 99, "policy"},
      AgentEvent::PermissionResolved{"r", "allow", "client"},
      AgentEvent::QuestionRequest{"r", {q, QuestionItem{"", std::nullopt, "Why?", {}, false}}, 7},
      AgentEvent::QuestionResolved{"r", J::parse(R"({"q1":["A"]})"), "client"},
      AgentEvent::Heartbeat{"t", 18446744073709551615ull, 3, true},
      AgentEvent::Retrying{""},
      AgentEvent::Steered{"t2", "t1"},
      AgentEvent::Plan{J(nullptr)},
      AgentEvent::Tasks{{t1, t2}},
      AgentEvent::Info{std::nullopt, std::nullopt},
      AgentEvent::Info{"native", "opus"},
      AgentEvent::Error{"bad"},
  };
}

TEST(Records, EveryRecordRoundTrips) {
  expect_round_trip(full_machine());
  expect_round_trip(MachineInfo{});
  // Agents are also sent alone, since a failure inside the whole machine would not show which
  // agent caused it.
  for (const auto& a : full_machine().agents) expect_round_trip(a);
  expect_round_trip(Product{"p", "1"});
  // Each event is tried at three depths: bare, inside an envelope and inside the wire union. Each
  // wrapper has its own writer and reader, so passing at one depth does not prove the next.
  for (const auto& e : every_kind()) {
    expect_round_trip(e);
    EventEnvelope env{"s", 3, 4, e};
    expect_round_trip(env);
    expect_round_trip(WireMsg(env));
    // The event's own writer gives the union's bytes, after text already in the buffer too.
    std::string own = "x";
    serialize_event_msg(env, own);
    EXPECT_EQ(own, "x" + serialize_wire_msg(WireMsg(env)));
  }
  // Passed without a WireMsg around it, so the template runs on the Request type itself; the lines
  // below wrap their record and so test the union, with its type tag. The null inside the params
  // must survive as a member.
  expect_round_trip(WireMsg::Request{"1", "m", J::parse(R"({"a":null})")});
  // Result and error are set together: the record itself does not make them exclude each other.
  expect_round_trip(WireMsg(WireMsg::Response{"1", J::parse("[null]"), "e"}));
  expect_round_trip(WireMsg(WireMsg::Hello{full_machine()}));
  expect_round_trip(WireMsg(WireMsg::Paired{"tok"}));
  // 4294967295 is the largest u32. An index far above the count still round trips, because the
  // record only carries numbers; PartJoiner is what refuses such a part.
  expect_round_trip(WireMsg(WireMsg::Part{"id", 4294967295u, 1, "AA=="}));
}

// Fixes the exact bytes written when members are empty. Omission is decided member by member, not
// by one rule for empty values: an empty `features` is written as `[]` while empty capabilities
// vanish, and `started_at` 0 is written while an empty `home` is not. Changing any of these
// changes what a peer receives.
TEST(Records, OmissionRules) {
  // Both sides are plain strings, so a mismatch prints the two texts in full.
  struct Case {
    std::string got, want;
  };
  // Only the empty `home` and the three unset optionals disappear; the empty lists and the zero
  // start time stay.
  MachineInfo bare{"m", "h", "macos", "x86_64", "0.3.31", 1, {}, {}, "", 0, std::nullopt, std::nullopt, std::nullopt};
  // The InstallInfo is present but has nothing set, so the expected text ends in `"install":{}`
  // and does not drop the member.
  AgentInfo agent{"a", "", std::nullopt, "", true, std::nullopt, std::nullopt, {}, "", std::nullopt, InstallInfo{},
                  std::nullopt, std::nullopt, {}};
  const Case cases[] = {
      {bj::to_compact(bare), R"({"machine_id":"m","hostname":"h","os":"macos","arch":"x86_64","version":"0.3.31","protocol":1,"agents":[],"tools":[],"started_at":0})"},
      {bj::dump_compact(bare.to_value()), R"({"agents":[],"arch":"x86_64","hostname":"h","machine_id":"m","os":"macos","protocol":1,"started_at":0,"tools":[],"version":"0.3.31"})"},
      {bj::to_compact(agent), R"({"id":"a","name":"","protocol":"","available":true,"features":[],"install":{}})"},
      {bj::to_compact(QuestionItem{"", std::nullopt, "p", {}, false}), R"({"prompt":"p","options":[]})"},
      {bj::dump_compact(bj::to_value(QuestionItem{"", std::nullopt, "p", {}, false})), R"({"options":[],"prompt":"p"})"},
      {bj::to_compact(QuestionOption{"l", std::nullopt, false}), R"({"label":"l"})"},
      {bj::to_compact(BackgroundTask{"t", "", "", "s", 0, std::nullopt, std::nullopt, std::nullopt}),
       R"({"id":"t","kind":"","description":"","status":"s","started_at":0})"},
      {bj::dump_compact(bj::to_value(BackgroundTask{"t", "k", "d", "s", 1, 2, "m", "o"})),
       R"({"description":"d","ended_at":2,"id":"t","kind":"k","output_file":"o","started_at":1,"status":"s","summary":"m"})"},
      {bj::to_compact(ToolImage{"image/png", "", true}), R"({"mime_type":"image/png","data":"","omitted":true})"},
      {bj::to_compact(AgentEvent(AgentEvent::Info{})), R"({"kind":"info"})"},
      {bj::to_compact(AgentEvent(AgentEvent::PermissionRequest{"r", "t", "", nullptr, {}, 0, std::nullopt})),
       R"({"kind":"permission_request","request_id":"r","tool":"t","title":"","input":null,"options":[],"expires_at":0})"},
      {bj::to_compact(AgentEvent(AgentEvent::ToolEnd{"c", true, "", {}})), R"({"kind":"tool_end","call_id":"c","ok":true,"output":""})"},
      {bj::to_compact(WireMsg(WireMsg::Response{"1", std::nullopt, std::nullopt})), R"({"type":"response","id":"1"})"},
      {bj::to_compact(WireMsg(WireMsg::Response{"1", J(nullptr), std::nullopt})), R"({"type":"response","id":"1","result":null})"},
      {bj::to_compact(AgentEvent(AgentEvent::UserMessage{"t", "\x01\b\t\n\f\r\"\\/\x7f\xc3\xa9"})),
       "{\"kind\":\"user_message\",\"turn_id\":\"t\",\"text\":\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/\x7f\xc3\xa9\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Shows what the value readers accept, fill in or refuse. A good input is written out again and
// compared as text, a bad one is compared by its error message, so the wording of errors is fixed
// too.
TEST(Records, ReadingDefaultsAndFaults) {
  struct Case {
    std::string text;
    std::string want;  // compact text after reading, or the error
  };
  // The input must itself be valid JSON: J::parse throws on a syntax error, which would end the
  // test before any row is compared.
  auto agent = [](const std::string& t) {
    auto r = bj::read_value<AgentInfo>(J::parse(t));
    return r ? bj::to_compact(*r) : r.error().message();
  };
  // QuestionItem also reads from an array, by position. Its only required member, `prompt`, is
  // third, so `["",null,"p"]` is enough while `["",null]` fails.
  auto question = [](const std::string& t) {
    auto r = bj::read_value<QuestionItem>(J::parse(t));
    return r ? bj::to_compact(*r) : r.error().message();
  };
  // Here `status` is the last required member, at index 3: three elements fail, four pass, and the
  // rest take their defaults, such as 0 for `started_at`.
  auto task = [](const std::string& t) {
    auto r = bj::read_value<BackgroundTask>(J::parse(t));
    return r ? bj::to_compact(*r) : r.error().message();
  };
  auto image = [](const std::string& t) {
    auto r = bj::read_value<ToolImage>(J::parse(t));
    return r ? bj::to_compact(*r) : r.error().message();
  };
  // Goes through the record's own from_value, where the other helpers call bj::read_value, so this
  // entry point is held to the same rules.
  auto machine = [](const std::string& t) {
    auto r = MachineInfo::from_value(J::parse(t));
    return r ? bj::to_compact(*r) : r.error().message();
  };
  // Rules the rows fix: unknown members are skipped; names match by exact case; null is taken for
  // an optional member such as `icon`, but refused for one that merely has a default, such as
  // `name` or `home`. In a short array the reported length is the index of the first required
  // element that is missing, not the array's size: `["a"]` gives 4, since the elements at 1 to 3
  // may be absent and `available` at 4 may not. A u32 refuses 4294967296 as a value, but 1.0 as a
  // type, though it is whole.
  const Case cases[] = {
      {agent(R"({"id":"a","available":false,"x":{"y":[1]}})"), R"({"id":"a","name":"","protocol":"","available":false,"features":[]})"},
      {agent(R"({"id":"a","name":"n"})"), "missing field `available`"},
      {agent(R"({"id":"a","available":"true"})"), "invalid type: string \"true\", expected a boolean"},
      {agent(R"({"id":"a","available":true,"name":null})"), "invalid type: null, expected a string"},
      {agent(R"({"id":"a","available":true,"install":null,"icon":null})"), R"({"id":"a","name":"","protocol":"","available":true,"features":[]})"},
      {agent(R"({"id":"a","available":true,"install":{"zz":1}})"), R"({"id":"a","name":"","protocol":"","available":true,"features":[],"install":{}})"},
      {agent(R"({"id":"a","available":true,"features":["x",2]})"), "invalid type: integer `2`, expected a string"},
      {agent(R"(["a"])"), "invalid length 4, expected struct AgentInfo with 14 elements"},
      {machine(R"({"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","agents":null})"), "invalid type: null, expected a sequence"},
      {machine(R"({"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","agents":[],"protocol":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {machine(R"({"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","agents":[],"protocol":-1})"), "invalid value: integer `-1`, expected u32"},
      {machine(R"({"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","agents":[],"protocol":1.0})"), "invalid type: floating point `1.0`, expected u32"},
      {machine(R"({"machine_id":"m","Hostname":"h","os":"o","arch":"a","version":"v","agents":[]})"), "missing field `hostname`"},
      {machine(R"({"machine_id":"m","hostname":"h","os":"o","arch":"a","version":"v","agents":[],"started_at":18446744073709551615,"home":null})"), "invalid type: null, expected a string"},
      {question(R"({"prompt":"p"})"), R"({"prompt":"p","options":[]})"},
      {question(R"(["",null,"p"])"), R"({"prompt":"p","options":[]})"},
      {question(R"(["",null])"), "invalid length 2, expected struct QuestionItem with 5 elements"},
      {question(R"(["",null,"p",[],false,1])"), "invalid length 6, expected fewer elements in array"},
      {question(R"({"prompt":"p","id":null})"), "invalid type: null, expected a string"},
      {question(R"({"prompt":"p","multi_select":null})"), "invalid type: null, expected a boolean"},
      {question(R"({"prompt":"p","options":[{"label":"a","recommended":"true"}]})"), "invalid type: string \"true\", expected a boolean"},
      {question(R"({"prompt":"p","options":{}})"), "invalid type: map, expected a sequence"},
      {question(R"({"prompt":"p","options":["a"]})"), "invalid type: string \"a\", expected struct QuestionOption"},
      {task(R"({"id":"t"})"), "missing field `status`"},
      {task(R"({})"), "missing field `id`"},
      {task(R"({"id":"t","status":"s","ended_at":null})"), R"({"id":"t","kind":"","description":"","status":"s","started_at":0})"},
      {task(R"(["t","k","d"])"), "invalid length 3, expected struct BackgroundTask with 8 elements"},
      {task(R"(["t","k","d","s"])"), R"({"id":"t","kind":"k","description":"d","status":"s","started_at":0})"},
      {task(R"({"id":"t","status":"s","started_at":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {image(R"({"mime_type":"image/png"})"), R"({"mime_type":"image/png","data":""})"},
      {image(R"({"data":""})"), "missing field `mime_type`"},
  };
  // The readers already ran while the table was built; this loop only compares strings.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want);
}

// Fixes how numbers are named in errors and how they are written. An integer too low for a signed
// 64-bit type turns into a floating point number: -9223372036854775808 is still an integer, one
// lower is not. `-0` is also read as floating point, which keeps its sign.
TEST(Records, FloatAndNumberForms) {
  // `in` is pasted into the JSON as it stands, so a string case must bring its own quotes.
  struct Case {
    const char* in;
    const char* found;
  };
  // Found-descriptions of numbers in type errors (a u64 member given these).
  const Case cases[] = {
      {"1.5", "floating point `1.5`"},       {"1e5", "floating point `100000.0`"},
      {"0.00001", "floating point `0.00001`"}, {"1e16", "floating point `1e+16`"},
      {"2.5e-7", "floating point `2.5e-7`"},  {"-0.0", "floating point `-0.0`"},
      {"-0", "floating point `-0.0`"},        {"1e15", "floating point `1000000000000000.0`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e+18`"},
      {"\"5\"", "string \"5\""},              {"[]", "sequence"},
      {"{}", "map"},                          {"true", "boolean `true`"},
  };
  for (const auto& c : cases) {
    // The envelope stops after `seq`, with no time and no event. The expected error is still the
    // one about `seq`, so a bad value must be reported before missing members are.
    auto r = bj::read_text<EventEnvelope>(std::string(R"({"session_id":"s","seq":)") + c.in + "}");
    // Must be an ASSERT: error() below has a meaning only when reading failed.
    ASSERT_FALSE(r) << c.in;
    std::string msg = r.error().message();
    // Compares only the part before ", expected". A negative integer has the right type but lies
    // out of range, so it is reported as "invalid value"; the other rows say "invalid type". The
    // test for it looks for the minus sign at index 9, just after "integer `". The first two
    // comparisons stop the chain before index 9 is read in a short text such as "map".
    EXPECT_EQ(msg.substr(0, msg.find(", expected")), std::string("invalid ") +
                                                         (c.found[0] == 'i' && c.found[1] == 'n' &&
                                                                  c.found[9] == '-'
                                                              ? "value: "
                                                              : "type: ") +
                                                         c.found)
        << c.in;
  }
  // Parsed-value numbers keep their kind through a JSON value member.
  auto ev = read_agent_event_from_value(J::parse(R"({"kind":"plan","entries":[1,-1,1.0,0.1,1e300]})"));
  ASSERT_TRUE(ev);
  // 1 and 1.0 stay distinct, and the large number comes back in the writer's own form, `1e+300`
  // for `1e300`.
  EXPECT_EQ(bj::to_compact(*ev), R"({"kind":"plan","entries":[1,-1,1.0,0.1,1e+300]})");
}

// Fixes the pretty layout: two spaces a level, empty lists and objects kept on one line, no
// newline at the end.
TEST(Records, PrettyForms) {
  AgentInfo a{"a", "A", std::nullopt, "acp", true, std::nullopt, std::nullopt, {}, "", std::nullopt, InstallInfo{},
              std::nullopt, std::nullopt, {"x"}};
  // Members come in the record's own order here, unlike pretty_value below, which puts `a` before
  // `b` although the input has them the other way round.
  EXPECT_EQ(pretty_agent_list({a}),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"A\",\n    \"protocol\": \"acp\",\n    \"available\": true,\n"
            "    \"features\": [],\n    \"install\": {},\n    \"capabilities\": [\n      \"x\"\n    ]\n  }\n]");
  EXPECT_EQ(pretty_agent_list({}), "[]");
  EXPECT_EQ(pretty_value(J::parse(R"({"b":{},"a":[1,{"c":null}]})")),
            "{\n  \"a\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"b\": {}\n}");
}

TEST(Records, IdentifiersAndTime) {
  // Two calls in a row must differ, so the id cannot come from the clock in milliseconds alone.
  std::string a = short_id(), b = short_id();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string u = uuid_simple();
  EXPECT_EQ(u.size(), 32u);
  // Without hyphens the version digit of a UUID follows 8 + 4 digits, at index 12; 4 marks a
  // random UUID.
  EXPECT_EQ(u[12], '4');
  // The bound is a moment in 2020 counted in milliseconds. A clock read in seconds would give a
  // number about a thousand times smaller and fail.
  EXPECT_GT(now_ms(), 1600000000000ull);
  // The limit is inclusive: a body of exactly kMaxImageBase64 is kept, and one character more
  // drops the whole body and sets `omitted`, instead of cutting it to a broken image.
  EXPECT_TRUE(make_tool_image("image/png", std::string(kMaxImageBase64, 'A')).data.size() == kMaxImageBase64);
  auto big = make_tool_image("image/png", std::string(kMaxImageBase64 + 1, 'A'));
  EXPECT_TRUE(big.omitted);
  EXPECT_TRUE(big.data.empty());
}

// Covers the ways a variant is found: by tag, where case matters, and by number. The indexes
// follow the order of the tags, as the message for `Part` lists them, so reordering the variants
// changes what a number means.
TEST(Records, KindLookups) {
  EXPECT_EQ(*AgentEvent::variant_of_tag("error"), 19u);
  EXPECT_FALSE(AgentEvent::variant_of_tag("Status"));
  EXPECT_EQ(*WireMsg::variant_of_tag("part"), 5u);
  EXPECT_EQ(WireMsg::variant_of_tag("Part").error().message(),
            "unknown variant `Part`, expected one of `request`, `response`, `event`, `hello`, `paired`, `part`");
  EXPECT_EQ(AgentEvent(AgentEvent::Heartbeat{}).kind_name(), "heartbeat");
  // A hand-built Content stands for an identifier given as a number: 19 is the last event kind, 20
  // the first refused.
  bj::Content n;
  n.kind = bj::Content::Kind::U64;
  n.u = 19;
  EXPECT_EQ(*read_event_kind(n), 19u);
  n.u = 20;
  EXPECT_EQ(read_event_kind(n).error().message(), "invalid value: integer `20`, expected variant index 0 <= i < 20");
  // Only the kind changes. The 20 left in `u` is no longer looked at, and the message shows the
  // boolean's default, false.
  n.kind = bj::Content::Kind::Bool;
  EXPECT_EQ(read_event_kind(n).error().message(), "invalid type: boolean `false`, expected variant identifier");
}

}  // namespace

namespace {

// The history writer appends to its buffer, so text already there must survive, and the array has
// no spaces or line breaks.
TEST(Records, HistoryIsOneCompactArray) {
  std::vector<EventEnvelope> events;
  for (uint64_t i = 1; i <= 3; ++i) events.push_back({"s", i, 10 * i, AgentEvent::TurnStarted{"t"}});
  std::string text = "prefix";
  write_history(events, text);
  EXPECT_EQ(text, "prefix[{\"session_id\":\"s\",\"seq\":1,\"ts\":10,\"event\":{\"kind\":\"turn_started\",\"turn_id\":\"t\"}},"
                  "{\"session_id\":\"s\",\"seq\":2,\"ts\":20,\"event\":{\"kind\":\"turn_started\",\"turn_id\":\"t\"}},"
                  "{\"session_id\":\"s\",\"seq\":3,\"ts\":30,\"event\":{\"kind\":\"turn_started\",\"turn_id\":\"t\"}}]");
  // Skips the six letters of "prefix", since the reader needs text that starts at the array.
  auto back = read_history(std::string_view(text).substr(6));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, events);
  std::string empty;
  // No events still give a valid array, not an empty text.
  write_history({}, empty);
  EXPECT_EQ(empty, "[]");
}

}  // namespace
