// Turn events into the streaming preview: each event type, the defaults of
// members of the wrong type, the 100 ms rule for deltas and the sequence number.
#include "desktop-core/sync/turn_event.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace desktop_core::sync {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace u = turn_update;

// Times are passed in as arguments, so these tests need no clock: each instant is an offset from
// t0.
const Instant t0 = Instant{} + 1000s;

// The sender is set because previews copy it from the state, not from the event. Nothing is
// buffered or shown yet, and the stage reads "working" until an event changes it.
TurnState fresh() {
  TurnState s;
  s.sender_id = "ag_1";
  s.sender_name = "Helper";
  return s;
}

// Changes the state it is given, so calls in a row build on each other. The order differs from
// apply_turn_event, which takes the id before the data. Calls that leave out the time all happen
// at t0.
TurnUpdate apply(TurnState& s, std::string data, std::optional<std::string> event = std::nullopt,
                 Instant at = t0, std::optional<std::string> id = std::nullopt) {
  return apply_turn_event(s, event, id, data, at);
}

// Uses EXPECT because a fatal assertion cannot leave a function that returns a value. On another
// kind of update it returns an empty preview, so the caller's comparison fails instead of the test
// crashing.
StreamingPreview preview_of(const TurnUpdate& up) {
  auto* p = std::get_if<u::Preview>(&up);
  EXPECT_TRUE(p) << "not a preview: index " << up.index();
  return p ? p->preview : StreamingPreview{};
}

TEST(TurnEvent, OneEventOnAFreshState) {
  // event is the SSE event name; without one, the type is taken from the data. When both are
  // present the name decides: "status" with {"type":"done"} is a status whose missing stage
  // becomes "working".
  struct Case {
    const char* name;
    std::optional<std::string> event;
    std::string data;
    TurnUpdate want;
  };
  StreamingPreview msg{"m1", "ag_1", "Helper", "working", "hello", json{{"k", 1}}, {}};
  StreamingPreview bare{"m1", "ag_1", "Helper", "working", "", std::nullopt, {}};
  // A delta without an id goes under the name "preview", whereas a complete message without one
  // keeps an empty id. A delta that is not a string counts as empty text.
  StreamingPreview delta_default{"preview", "ag_1", "Helper", "working", "", std::nullopt, {}};
  std::vector<Case> cases = {
      {"status", std::nullopt, R"({"type":"status","stage":"thinking"})", u::Stage{"thinking"}},
      {"status with an empty stage", std::nullopt, R"({"type":"status","stage":""})", u::Stage{""}},
      {"status with a numeric stage", std::nullopt, R"({"type":"status","stage":3})", u::Stage{"working"}},
      {"event name wins over type", "status", R"({"type":"done"})", u::Stage{"working"}},
      {"activity without screen", std::nullopt, R"({"type":"activity","stage":"reading"})", u::Stage{"reading"}},
      {"message", std::nullopt, R"({"type":"message","id":"m1","content":"hello","ui":{"k":1}})", u::Preview{msg}},
      {"message with ui not an object", std::nullopt, R"({"type":"message","id":"m1","ui":[1]})", u::Preview{bare}},
      {"message without id", std::nullopt, R"({"type":"message","id":5})",
       u::Preview{StreamingPreview{"", "ag_1", "Helper", "working", "", std::nullopt, {}}}},
      {"delta without id or delta", std::nullopt, R"({"type":"message_delta","delta":7})", u::Preview{delta_default}},
      {"retract of nothing shown", std::nullopt, R"({"type":"message_retract","id":"m9"})", u::Ignored{}},
      {"done", std::nullopt, R"({"type":"done","waiting":true})", u::Done{true}},
      {"done waiting as a string", std::nullopt, R"({"type":"done","waiting":"true"})", u::Done{false}},
      {"error with defaults", std::nullopt, R"({"type":"error","code":1})", u::Error{"turn_error", "Agent turn failed"}},
      {"error", std::nullopt, R"({"type":"error","code":"quota","message":"no credits"})",
       u::Error{"quota", "no credits"}},
      {"request", std::nullopt, R"({"type":"connector_approval","id":"r1"})",
       u::Request{"connector_approval", "r1", json{{"type", "connector_approval"}, {"id", "r1"}}}},
      {"request without id", "setup_request", R"({"x":1})", u::Request{"setup_request", "", json{{"x", 1}}}},
      {"unknown type", std::nullopt, R"({"type":"Status"})", u::Ignored{}},
      {"type not a string", std::nullopt, R"({"type":1})", u::Ignored{}},
      {"not an object", std::nullopt, R"([1,2])", u::Ignored{}},
      {"bare word", std::nullopt, "hello", u::Ignored{}},
      {"trailing garbage", std::nullopt, R"({"type":"done"} x)", u::Ignored{}},
      {"trailing white space", std::nullopt, "{\"type\":\"done\"} \r\n\t", u::Done{false}},
      {"empty data", "done", "", u::Ignored{}},
  };
  for (const auto& c : cases) {
    // Each case gets its own state, so the cases can be reordered. The retraction case depends on
    // this: it is ignored because nothing is on screen.
    auto s = fresh();
    EXPECT_EQ(apply(s, c.data, c.event), c.want) << c.name;
  }
}

TEST(TurnEvent, DeltasArePublishedAtMostEveryHundredMilliseconds) {
  auto s = fresh();
  auto first = apply(s, R"({"type":"message_delta","id":"m","delta":"a"})", std::nullopt, t0);
  EXPECT_EQ(preview_of(first).content, "a");  // no earlier flush: at once
  // The deltas come 20, 40, 60 and 80 ms after the first, all within the 100 ms that its
  // publication started, so they only add to the text.
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(apply(s, R"({"type":"message_delta","id":"m","delta":"b"})", std::nullopt, t0 + i * 20ms),
              TurnUpdate(u::Buffered{}));
  // A flush does not wait for the 100 ms to pass: at 90 ms it hands out "a" plus the four buffered
  // "b".
  auto flushed = flush_turn_preview(s, t0 + 90ms);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->content, "abbbb");
  EXPECT_FALSE(flush_turn_preview(s, t0 + 91ms));  // once
  // The flush restarted the 100 ms: 99.999 ms later still buffered, at 100 ms published.
  EXPECT_EQ(apply(s, R"({"type":"message_delta","id":"m","delta":"c"})", std::nullopt, t0 + 90ms + 99999us),
            TurnUpdate(u::Buffered{}));
  // 190 ms is exactly 100 ms after the flush, so this delta is published and brings the "c"
  // buffered just before it along.
  EXPECT_EQ(preview_of(apply(s, R"({"type":"message_delta","id":"m","delta":"d"})", std::nullopt,
                             t0 + 190ms)).content,
            "abbbbcd");
}

// A stream that never ends grows neither one message's text nor the count of
// messages past their bounds; a cut never splits a character.
TEST(TurnEvent, TextAndMessageCountAreBounded) {
  auto s = fresh();
  // With the two-byte character a piece has 65,538 bytes, and 80 of them make 5,243,040, enough to
  // run into the limit. The character at the end of each piece is what a careless cut could split.
  std::string piece(64 * 1024, 'x');
  piece += "\u00e9";  // two bytes
  std::string frame = R"({"type":"message_delta","id":"m","delta":")" + piece + R"("})";
  // 200 ms between the deltas is more than the publishing interval, so none of them is held back
  // as buffered. The last comes at 15.8 s, before the second series starts at 20 s, so time does
  // not run backwards.
  for (int i = 0; i < 80; ++i) apply(s, frame, std::nullopt, t0 + i * 200ms);
  const std::string& text = s.contents.at("m");
  EXPECT_LE(text.size(), kMaxTurnText);
  // The text has to end within one piece of the limit: it is filled up and then cut, not emptied
  // or stopped early.
  EXPECT_GT(text.size(), kMaxTurnText - piece.size());
  EXPECT_TRUE(base::utf8::valid(text));
  for (int i = 0; i < 200; ++i)
    apply(s, R"({"type":"message_delta","id":"n)" + std::to_string(i) + R"(","delta":"y"})", std::nullopt,
          t0 + 20s + i * 200ms);
  EXPECT_LE(s.contents.size(), kMaxTurnMessages);
  // The newest message is still there, so room is made by dropping others and not by refusing
  // newcomers.
  EXPECT_EQ(s.contents.count("n199"), 1u);
}

TEST(TurnEvent, MessagesRetractionsAndTheScreen) {
  auto s = fresh();
  apply(s, R"({"type":"message_delta","id":"m","delta":"par"})", std::nullopt, t0);
  // One millisecond after a published delta, so this text is buffered and a flush is pending when
  // the complete message arrives.
  apply(s, R"({"type":"message_delta","id":"m","delta":"tial"})", std::nullopt, t0 + 1ms);
  // A complete message without content takes the text built so far; its pending flush goes.
  EXPECT_EQ(preview_of(apply(s, R"({"type":"message","id":"m"})")).content, "partial");
  // Without dropping the pending flush, the finished message would be followed by a second preview
  // of the same text.
  EXPECT_FALSE(flush_turn_preview(s, t0 + 2ms));
  EXPECT_TRUE(s.contents.empty());
  // Its own content wins over deltas.
  apply(s, R"({"type":"message_preview","id":"n","content":"draft"})");
  EXPECT_EQ(preview_of(apply(s, R"({"type":"message","id":"n","content":"final"})")).content, "final");

  // Six steps and an app: the last four remain, objects carry the app, others unchanged.
  auto screen = apply(s, R"({"type":"activity","stage":"clicking","screen":{"app":"Safari",
      "steps":[{"n":1},{"n":2},{"n":3},{"n":4},"five",{"n":6}]}})");
  auto p = preview_of(screen);
  // Steps 1 and 2 fall away. "five" is not an object and cannot take the "app" member, yet it
  // still counts as one of the four.
  std::vector<json> want = {json{{"n", 3}, {"app", "Safari"}}, json{{"n", 4}, {"app", "Safari"}}, json("five"),
                            json{{"n", 6}, {"app", "Safari"}}};
  EXPECT_EQ(p.screen, want);
  EXPECT_EQ(p.message_id, "n");  // the last preview's message stays on screen
  EXPECT_EQ(p.content, "final");
  EXPECT_EQ(p.stage, "clicking");

  // Retracting the shown message clears it but keeps sender, stage and screen.
  auto gone = preview_of(apply(s, R"({"type":"message_retract","id":"n"})"));
  EXPECT_EQ(gone.message_id, "");
  EXPECT_EQ(gone.content, "");
  EXPECT_EQ(gone.sender_name, "Helper");
  EXPECT_EQ(gone.stage, "clicking");
  EXPECT_EQ(gone.screen.size(), 4u);
  // The id is not the one on screen, so nothing changes and no preview is sent.
  EXPECT_EQ(apply(s, R"({"type":"message_retract","id":"other"})"), TurnUpdate(u::Ignored{}));
}

TEST(TurnEvent, SequenceNumbersKeepTheHighestValidId) {
  struct Case {
    std::string id;
    std::optional<uint64_t> seq;
  };
  // The whole string has to be a decimal number with at most one leading plus. The largest 64-bit
  // value is accepted; one more gives no number instead of wrapping round to 0.
  std::vector<Case> cases = {
      {"0", 0}, {"42", 42}, {"+7", 7}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
      {"++1", std::nullopt}, {"1.5", std::nullopt}, {" 1", std::nullopt}, {"1e3", std::nullopt}, {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event_seq(c.id), c.seq) << c.id;

  auto s = fresh();
  apply(s, "not json", std::nullopt, t0, "7");  // counted even when the event is ignored
  // 5 is below the 7 already held and "x" is not a number, so neither moves the value. Otherwise a
  // reconnect would ask for events it has already had.
  apply(s, R"({"type":"status"})", std::nullopt, t0, "5");
  apply(s, R"({"type":"status"})", std::nullopt, t0, "x");
  EXPECT_EQ(s.last_seq, 7u);
  apply(s, R"({"type":"status"})", std::nullopt, t0, "41");
  EXPECT_EQ(s.last_seq, 41u);
}

}  // namespace
}  // namespace desktop_core::sync
