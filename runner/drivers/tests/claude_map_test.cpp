/*
 * Feeds Claude's JSON lines to a State and checks the DriverMsg values that come out: events such
 * as text, tool and plan steps, and a TurnDone when a turn ends. A State remembers earlier lines,
 * so the order in which a test sends them is part of what it checks, and tests that need a clean
 * start make a new State. The later tests compare two quicker readers of raw text, map_stream_text
 * and read_text_delta, with the route that parses the line and calls map. When a quick reader
 * declines a line, the caller parses it instead, so declining is a normal answer and a different
 * event is a failure.
 */
#include "runner/drivers/claude_map.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace runner::drivers::claude {
namespace {

using nlohmann::json;
using protocol::AgentEvent;

// Builds the nested line that carries one piece of streamed text. It sets no parent_tool_use_id,
// so it counts as the main agent's; a test adds that member to make it a sub-agent's.
json stream_text(const std::string& t) {
  return {{"type", "stream_event"}, {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", t}}}}}};
}
// The argument is the block's type, not its text; the text comes in later delta lines.
json block_start(const std::string& t) {
  return {{"type", "stream_event"}, {"event", {{"type", "content_block_start"}, {"content_block", {{"type", t}}}}}};
}
json result_ok(const std::string& text) { return {{"type", "result"}, {"is_error", false}, {"result", text}}; }

// Keeps the text pieces in order and drops every other message, so a test can compare text without
// listing the TurnDone or other events around it.
std::vector<std::string> texts(const std::vector<DriverMsg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (auto* e = m.get<DriverMsg::Event>()) {
      if (auto* t = e->event.get<AgentEvent::TextDelta>()) out.push_back(t->text);
    }
  }
  return out;
}

// All lines go through the caller's State, so what one line leaves behind affects the next, and
// the outputs are joined in line order.
std::vector<DriverMsg> map_all(State& s, const std::vector<json>& lines) {
  std::vector<DriverMsg> out;
  for (const auto& l : lines) {
    for (auto& m : s.map(l)) out.push_back(std::move(m));
  }
  return out;
}

TEST(ClaudeMap, ParagraphBreakBetweenTextBlocksOfOneTurn) {
  State s;
  // The first block start adds nothing, as no text has come before it. The second follows "one"
  // and gives the blank line. The result line then ends the turn, so the block before "three"
  // starts afresh without a break.
  auto out = map_all(s, {block_start("text"), stream_text("one"), block_start("text"), stream_text("two"),
                         result_ok("onetwo"), block_start("text"), stream_text("three")});
  EXPECT_EQ(texts(out), (std::vector<std::string>{"one", "\n\n", "two", "three"}));
}

TEST(ClaudeMap, SubAgentLinesGiveToolsButNoStreamOrPlan) {
  State s;
  json sub_stream = stream_text("x");
  // The parent id alone marks the line as a sub-agent's; the same delta without it would give a
  // text event.
  sub_stream["parent_tool_use_id"] = "toolu_parent";
  EXPECT_TRUE(s.map(sub_stream).empty());
  json todo = {{"type", "assistant"},
               {"message", {{"content", json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "TodoWrite"},
                                                       {"input", {{"todos", json::array({{{"content", "a"}}})}}}}})}}}};
  auto main_out = s.map(todo);
  // The size is asserted, not just expected, because the next lines index into the list. The plan
  // must come before the tool start.
  ASSERT_EQ(main_out.size(), 2u);
  EXPECT_TRUE(main_out[0].get<DriverMsg::Event>()->event.is<AgentEvent::Plan>());
  EXPECT_TRUE(main_out[1].get<DriverMsg::Event>()->event.is<AgentEvent::ToolStart>());
  todo["parent_tool_use_id"] = "toolu_parent";
  auto sub_out = s.map(todo);
  ASSERT_EQ(sub_out.size(), 1u);
  EXPECT_TRUE(sub_out[0].get<DriverMsg::Event>()->event.is<AgentEvent::ToolStart>());
}

TEST(ClaudeMap, ToolResultOkOnlyFalseForBooleanTrue) {
  State s(100);
  // Each pair is the is_error value sent and the ok expected back. The string "true" still gives
  // ok, because only the JSON boolean true marks a failed tool.
  for (auto [is_error, ok] : std::vector<std::pair<json, bool>>{{false, true}, {nullptr, true}, {"true", true}, {true, false}}) {
    json block = {{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "out"}};
    // The null entry stands for a line without the member at all, so this case checks a missing
    // is_error rather than an explicit null.
    if (!is_error.is_null()) block["is_error"] = is_error;
    auto out = s.map({{"type", "user"}, {"message", {{"content", json::array({block})}}}});
    ASSERT_EQ(out.size(), 1u);
    auto* end = out[0].get<DriverMsg::Event>()->event.get<AgentEvent::ToolEnd>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->ok, ok) << is_error.dump();
    EXPECT_EQ(end->output, "out");
  }
}

TEST(ClaudeMap, ResultErrors) {
  // Both error and text are optional so that a missing value and an empty string stay distinct;
  // the cases below rely on that difference.
  struct Case { json line; std::string outcome; std::optional<std::string> error, text; };
  // The failed cases show where the error text comes from. An empty result falls back to the
  // subtype, "error_max_turns". An errors list of "a", 1, "b" skips the number and joins to "a;
  // b". An empty errors list gives an empty error and does not fall back to the subtype "x". With
  // none of these the error is "error". In the completed cases, the string "true" is no error, an
  // empty result stays as empty text, and a missing result leaves text unset.
  const Case cases[] = {
      {{{"type", "result"}, {"is_error", true}, {"result", ""}, {"subtype", "error_max_turns"}}, "failed", "error_max_turns", std::nullopt},
      {{{"type", "result"}, {"is_error", true}, {"errors", json::array({"a", 1, "b"})}}, "failed", "a; b", std::nullopt},
      {{{"type", "result"}, {"is_error", true}, {"errors", json::array()}, {"subtype", "x"}}, "failed", "", std::nullopt},
      {{{"type", "result"}, {"is_error", true}}, "failed", "error", std::nullopt},
      {{{"type", "result"}, {"is_error", "true"}, {"result", ""}}, "completed", std::nullopt, ""},
      {{{"type", "result"}, {"subtype", "success"}}, "completed", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new State for each case keeps one turn's leftovers out of the next.
    State s;
    auto out = s.map(c.line);
    ASSERT_EQ(out.size(), 1u) << c.line.dump();
    auto* done = out[0].get<DriverMsg::TurnDone>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->outcome, c.outcome) << c.line.dump();
    EXPECT_EQ(done->error, c.error) << c.line.dump();
    EXPECT_EQ(done->text, c.text) << c.line.dump();
    // The usage object is present even when the line reports no figures: all five names are there
    // with null values, so a reader can look them up without testing for each.
    EXPECT_EQ(*done->usage, json({{"usage", nullptr}, {"model_usage", nullptr}, {"cost_usd", nullptr},
                                  {"duration_ms", nullptr}, {"num_turns", nullptr}}));
  }
  // A result whose origin is a task notification reports no TurnDone, yet it still resets the
  // streamed flag: text came just before, and text_streamed must read false afterwards.
  State s;
  s.map(stream_text("x"));
  EXPECT_TRUE(s.map({{"type", "result"}, {"origin", {{"kind", "task-notification"}}}}).empty());
  EXPECT_FALSE(s.text_streamed());
}

TEST(ClaudeMap, SystemLines) {
  State s;
  // The init line carries no details here, so the event must equal an Info with its default
  // fields.
  auto info = s.map({{"type", "system"}, {"subtype", "init"}});
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].get<DriverMsg::Event>()->event, AgentEvent(AgentEvent::Info{}));
  // With no details on the line, the message falls back to the plain word "retrying".
  auto retry = s.map({{"type", "system"}, {"subtype", "api_retry"}});
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].get<DriverMsg::Event>()->event, AgentEvent(AgentEvent::Retrying{"retrying"}));
  EXPECT_TRUE(s.map({{"type", "control_response"}}).empty());
  // A type that is not a string must be passed over quietly, not throw.
  EXPECT_TRUE(s.map({{"type", 5}}).empty());
}

TEST(ClaudeMap, BackgroundTasks) {
  State s;
  std::uint64_t now = 1000;
  // The lambda reads now by reference, so assigning to now later in the test moves the State's
  // clock.
  s.now_ms = [&] { return now; };
  auto line = [](const char* sub, json extra) {
    json l = {{"type", "system"}, {"subtype", sub}};
    // The update merges extra into the line, and extra would win if it repeated a name.
    l.update(extra);
    return l;
  };
  // A change to the task list gives one message; the same line sent again below gives none,
  // because the stored task is already equal.
  EXPECT_EQ(s.map(line("task_started", {{"task_id", "a"}, {"task_type", "local_bash"}, {"description", "build"}})).size(), 1u);
  EXPECT_EQ(s.tasks()[0].kind, "bash");
  EXPECT_TRUE(s.map(line("task_started", {{"task_id", "a"}, {"task_type", "local_bash"}, {"description", "build"}})).empty())
      << "nothing changed";
  s.map(line("task_started", {{"task_id", "b"}, {"task_type", "remote_agent"}}));
  EXPECT_EQ(s.tasks()[1].kind, "agent");
  now = 2000;
  // This line lists the tasks still alive. Task a is missing from it, so it becomes stopped with
  // the clock's 2000 as its end. Running tasks stand before finished ones, so b moves to index 0
  // and a to index 1.
  auto out = s.map(line("background_tasks_changed", {{"tasks", json::array({{{"task_id", "b"}}})}}));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(s.tasks().size(), 2u);
  EXPECT_EQ(s.tasks()[0].id, "b");
  EXPECT_EQ(s.tasks()[1].id, "a");
  EXPECT_EQ(s.tasks()[1].status, "stopped");
  EXPECT_EQ(s.tasks()[1].ended_at, 2000u);
  // Task c was never started here, so the notification itself adds it. Its "pending" status counts
  // as running, which places it after b and ahead of the finished a.
  s.map(line("task_notification", {{"task_id", "c"}, {"status", "pending"}}));
  EXPECT_EQ(s.tasks()[1].id, "c");
  EXPECT_EQ(s.tasks()[1].status, "running");
  // A notification without a status means completed.
  s.map(line("task_notification", {{"task_id", "c"}, {"summary", "done"}}));
  // Finished tasks stand in the order they finished: a, then c.
  EXPECT_EQ(s.tasks()[1].id, "a");
  EXPECT_EQ(s.tasks()[2].id, "c");
  EXPECT_EQ(s.tasks()[2].status, "completed");
  EXPECT_EQ(s.tasks()[2].summary, "done");
  // The end time given in the patch, 1500, is used in place of the clock's 2000. Task b still goes
  // last, behind a which ended at 2000, because finished tasks are ordered by when their end was
  // reported and not by ended_at.
  s.map(line("task_updated", {{"task_id", "b"}, {"patch", {{"status", "failed"}, {"end_time", 1500}}}}));
  EXPECT_EQ(s.tasks()[2].id, "b");
  EXPECT_EQ(s.tasks()[2].ended_at, 1500u);

  State many;
  // With a fixed clock, end times can't tell the tasks apart, so the order checked below has to
  // come from the order of the notifications.
  many.now_ms = [] { return 5; };
  // Tasks 0 to 26 start and 0 to 24 finish, leaving 25 and 26 running. Of the 25 finished, the
  // oldest five, 0 to 4, are dropped. That leaves 2 running plus 20 finished, 22 in all, with 5
  // the first finished one at index 2 and 24 the last at index 21.
  for (int i = 0; i < 27; ++i) many.map(line("task_started", {{"task_id", std::to_string(i)}}));
  for (int i = 0; i < 25; ++i) many.map(line("task_notification", {{"task_id", std::to_string(i)}}));
  // The 20 most recently finished stay; the one that just finished is never the one dropped.
  ASSERT_EQ(many.tasks().size(), 22u);
  EXPECT_EQ(many.tasks()[0].id, "25");
  EXPECT_EQ(many.tasks()[1].id, "26");
  EXPECT_EQ(many.tasks()[2].id, "5");
  EXPECT_EQ(many.tasks()[21].id, "24");
}

TEST(ClaudeMap, TaskKind) {
  // The word before the underscore is dropped; a name without one, or an empty name, comes back
  // unchanged, capitals included.
  EXPECT_EQ(task_kind("local_bash"), "bash");
  EXPECT_EQ(task_kind("local_agent"), "agent");
  EXPECT_EQ(task_kind("Agent"), "Agent");
  EXPECT_EQ(task_kind(""), "");
}

// Real claude transcripts: what each one maps to.
struct Recording {
  // Relative to the CORVANE_AGENTS_DATA directory.
  const char* file;
  std::vector<std::string> kinds;  // event kind names, "turn_done:<outcome>"
  // Left empty when the transcript has no error to look for.
  std::string error_part;          // a part of the last TurnDone's error
};

// Reduces messages to short names for comparison. Messages that are neither an Event nor a
// TurnDone are skipped, so they would not show up as a difference.
std::vector<std::string> kinds_of(const std::vector<DriverMsg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (auto* e = m.get<DriverMsg::Event>()) out.emplace_back(e->event.kind_name());
    else if (auto* d = m.get<DriverMsg::TurnDone>()) out.push_back("turn_done:" + d->outcome);
  }
  return out;
}

TEST(ClaudeMap, RecordedTranscripts) {
  const Recording recs[] = {
      {"claude-allow.jsonl", {"info", "tool_start", "tool_end", "turn_done:completed"}, ""},
      {"claude-deny.jsonl", {"info", "tool_start", "tool_end", "turn_done:completed"}, ""},
      {"claude-auth401.jsonl", {"info", "turn_done:failed"}, "Invalid API key"},
      {"claude-interrupt.jsonl", {"info", "tool_start", "tool_end", "turn_done:failed"}, "ede_diagnostic"},
      {"claude-resume-unknown.jsonl", {"turn_done:failed"}, "No conversation found with session ID"},
      {"claude-two-turns.jsonl",
       {"info", "tool_start", "tool_end", "turn_done:completed", "info", "tool_start", "tool_end", "turn_done:completed"},
       ""},
  };
  for (const auto& r : recs) {
    std::ifstream in(std::filesystem::path(CORVANE_AGENTS_DATA) / r.file);
    ASSERT_TRUE(in) << r.file;
    // One State lives through a whole transcript, so the recording with two turns also checks that
    // the first turn leaves nothing that disturbs the second.
    State s(16384);
    std::vector<DriverMsg> out;
    std::string line;
    while (std::getline(in, line)) {
      auto rec = json::parse(line);
      // Each record wraps a message with its direction; only the "<-" ones are given to map.
      if (rec["dir"] != "<-") continue;
      const auto& msg = rec["msg"];
      auto t = msg.value("type", "");
      if (t == "control_request" || t == "control_cancel_request") continue;  // the driver's own
      for (auto& m : s.map(msg)) out.push_back(std::move(m));
    }
    EXPECT_EQ(kinds_of(out), r.kinds) << r.file;
    // Points into out, which must not grow after this. In the recording with two turns it ends on
    // the second turn's result.
    const DriverMsg::TurnDone* last = nullptr;
    for (const auto& m : out)
      if (auto* d = m.get<DriverMsg::TurnDone>()) last = d;
    ASSERT_TRUE(last) << r.file;
    if (!r.error_part.empty()) {
      ASSERT_TRUE(last->error) << r.file;
      // Only a part of the message is matched, so the rest of the recorded text does not matter.
      EXPECT_NE(last->error->find(r.error_part), std::string::npos) << *last->error;
    }
    EXPECT_TRUE(last->usage && last->usage->contains("cost_usd")) << r.file;
  }
}

TEST(ClaudeMap, DeniedToolEndCarriesTheMessage) {
  std::ifstream in(std::filesystem::path(CORVANE_AGENTS_DATA) / "claude-deny.jsonl");
  State s(16384);
  std::string line;
  while (std::getline(in, line)) {
    auto rec = json::parse(line);
    // Tool results arrive on user lines, so the other lines are passed over, and this State never
    // sees them.
    if (rec["dir"] != "<-" || rec["msg"].value("type", "") != "user") continue;
    auto out = s.map(rec["msg"]);
    ASSERT_EQ(out.size(), 1u);
    auto* end = out[0].get<DriverMsg::Event>()->event.get<AgentEvent::ToolEnd>();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->ok);
    EXPECT_FALSE(end->output.empty());
  }
}

}  // namespace
}  // namespace runner::drivers::claude

namespace runner::drivers::claude {
namespace {

// The typed fast path for stream events gives exactly what the general mapping gives.
TEST(ClaudeMap, StreamTextFastPathAgreesWithTheGeneralMapping) {
  // Besides plain deltas, the list has what a typed reader could easily get wrong: text that is a
  // number or null, an event that is not an object, a parent id of the wrong type, bytes after the
  // JSON, and a repeated name, where nlohmann keeps the last value, "b".
  const char* lines[] = {
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi \u00e9"}},"session_id":"s","parent_tool_use_id":null,"uuid":"u"})",
      R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":""}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"sub"}},"parent_tool_use_id":"toolu_9"})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":5}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":null}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}}})",
      R"({"type":"stream_event","event":{"type":"message_stop"}})",
      R"({"type":"stream_event","event":7})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}},"parent_tool_use_id":3})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}} trailing)",
      // Words spelt with escapes: the same events.
      R"({"type":"stream_event","event":{"type":"content_block\u005fdelta","delta":{"type":"text_delta","text":"esc"}}})",
      R"({"type":"stream\u005fevent","event":{"type":"content_block_delta","delta":{"type":"text\u005fdelta","text":"esc"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"te\u0078t"}}})",
  };
  // Both States see every line in the same order, so a difference in what they remember would also
  // surface on later lines.
  State fast, slow;
  for (const char* l : lines) {
    std::vector<DriverMsg> a;
    // An answer with an empty list means the line was handled and has no events; only no answer at
    // all sends the line to the parser.
    if (auto f = fast.map_stream_text(l)) a = std::move(*f);
    else {
      // The false turns off exceptions: broken JSON gives a discarded value, which then counts as
      // a line without events.
      auto v = nlohmann::json::parse(l, nullptr, false);
      if (!v.is_discarded()) a = fast.map(v);
    }
    std::vector<DriverMsg> b;
    auto v = nlohmann::json::parse(l, nullptr, false);
    if (!v.is_discarded()) b = slow.map(v);
    ASSERT_EQ(a.size(), b.size()) << l;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].get<DriverMsg::Event>()->event, b[i].get<DriverMsg::Event>()->event) << l;
    }
    // Checked after each line because this flag decides later output, even when the events so far
    // agree.
    EXPECT_EQ(fast.text_streamed(), slow.text_streamed()) << l;
  }
  // A line that is not a stream event must be declined, not answered with an empty list, or the
  // caller would lose the end of the turn.
  EXPECT_FALSE(fast.map_stream_text(R"({"type":"result","is_error":false})"));
}

}  // namespace
}  // namespace runner::drivers::claude

namespace runner::drivers::claude {
namespace {

// What the general reader makes of a line: the one definition the scan must equal.
std::vector<DriverMsg> general(State& st, std::string_view l) {
  auto v = nlohmann::json::parse(l, nullptr, false);
  // Broken JSON and valid JSON that is not an object both give no events and leave the State
  // untouched.
  if (v.is_discarded() || !v.is_object()) return {};
  return st.map(v);
}

// The direct scan of a text delta line reads the shapes claude and our own agents
// write, in any member order, to the very text the general reader gives.
TEST(ClaudeMap, TextDeltaScanReadsEveryOrderOfTheMembers) {
  const char* lines[] = {
      // claude's order.
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}},"session_id":"5f1c","parent_tool_use_id":null,"uuid":"0b2e-11"})",
      // The bench agent's.
      R"({"type":"stream_event","session_id":"s1","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"t123 x"}}})",
      // Sorted names (an nlohmann writer's).
      R"({"event":{"delta":{"text":"sorted","type":"text_delta"},"index":3,"type":"content_block_delta"},"parent_tool_use_id":null,"session_id":"s","type":"stream_event","uuid":"u"})",
      R"({"event":{"delta":{"type":"text_delta","text":"no ids"},"type":"content_block_delta"},"type":"stream_event"})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
      // Escapes and characters past ASCII decode as the general reader decodes them.
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00 é€😀"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"\u0000 nul"}}})",
      // Past the first eight bytes of a string, where it is read a word at a time.
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"0123456789abcdef\"ghijklmnop é 0123456789\\"}}})",
      R"({"type":"stream_event","session_id":"0123456789abcdef_~","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"0123456789abcdefé"}}})",
  };
  for (const char* l : lines) {
    auto t = read_text_delta(l);
    // The scan must take these lines itself; falling back would give the right events but fail
    // here.
    ASSERT_TRUE(t) << l;
    // With a new State nothing from an earlier line can add to the output, so exactly one text
    // event is expected.
    State st;
    auto want = general(st, l);
    ASSERT_EQ(want.size(), 1u) << l;
    EXPECT_EQ(want[0].get<DriverMsg::Event>()->event, AgentEvent(AgentEvent::TextDelta{*t, std::nullopt})) << l;
  }
}

// Anything the scan does not read exactly it declines, and the line's events are the
// general reader's (here checked through the whole fast path, scan and typed record).
TEST(ClaudeMap, TextDeltaScanDeclinesAnythingItDoesNotReadExactly) {
  // This makes 71680 characters of ordinary text, so the last line is declined for its length and
  // not for anything in it.
  const std::string big(70 * 1024, 'x');
  // Being declined does not make a line invalid. An index of -1 or 1.5 is proper JSON and the
  // general reader still handles it, while 01 is not JSON and gives no events on either route. The
  // array holds std::string because the last entry is joined at run time. The literal with the
  // \x01 byte is split in two, since a hex escape would otherwise take in the letters after it.
  const std::string lines[] = {
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}}})",
      R"({"type":"stream_event","type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"index":2,"delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"},"extra":1}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a","extra":"x"}}})",
      R"({"type":"stream_event","extra":{},"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":5}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":null}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":["a"]}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"a"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}},"parent_tool_use_id":"toolu_1"})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}},"parent_tool_use_id":0})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}},"session_id":5})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_start","delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"assistant","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
      // Words and names spelt with escapes: the general reader reads them the same.
      R"({"type":"stream\u005fevent","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","te\u0078t":"a"}}})",
      R"({"type":"stream_event","session_id":"s\u0031","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
      // Broken escapes, lone surrogates, raw control bytes and bad UTF-8.
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"\ud83d"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"\ude00x"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"\ud83d\u0041"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"\u00g1"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"\x"}}})",
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\tb\"}}}",
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xff\"}}}",
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xed\xa0\x80\"}}}",
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xc0\xaf\"}}}",
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"0123456789\x01" "abcdef\"}}}",
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"0123456789abcdefgh\xe2\x82\"}}}",
      "{\"type\":\"stream_event\",\"session_id\":\"0123456789\xc3\xa9\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}}",
      // White space, truncation, trailing bytes, a long line.
      R"({ "type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}} )",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}}x)",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a)",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"},}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})" "\r",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" + big +
          R"("}}})",
  };
  for (const auto& l : lines) {
    // The message is cut to 200 bytes so a failure on the long line stays readable.
    EXPECT_FALSE(read_text_delta(l)) << l.substr(0, 200);
    // New States for each line keep the cases independent, so their order in the list does not
    // matter.
    State fast, slow;
    std::vector<DriverMsg> got;
    // The scan has declined the line, but map_stream_text may still answer by its typed record.
    // Either way the events must match those of the general reader.
    if (auto f = fast.map_stream_text(l)) got = std::move(*f);
    else got = general(fast, l);
    auto want = general(slow, l);
    // Stops the test on a length mismatch, since the loop indexes both lists by the size of one.
    ASSERT_EQ(got.size(), want.size()) << l.substr(0, 200);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].get<DriverMsg::Event>()->event, want[i].get<DriverMsg::Event>()->event) << l.substr(0, 200);
    // Equal events are not enough: the flag left for the next line must agree too.
    EXPECT_EQ(fast.text_streamed(), slow.text_streamed()) << l.substr(0, 200);
  }
}

}  // namespace
}  // namespace runner::drivers::claude
