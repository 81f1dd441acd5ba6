// Agent Client Protocol updates, permission requests and prompt ends through the
// mapping: recorded exchanges with our SDK agent, a claude-code-acp pattern,
// and the setup helpers over session replies.
#include "runner/drivers/acp_map.h"

#include <fstream>

#include <gtest/gtest.h>

namespace runner::drivers::acp {
namespace {

using nlohmann::json;
using protocol::AgentEvent;

// Collects what one recorded exchange yields: the driver messages in mapping order, and one list
// of decision words for each permission request.
struct Replay {
  std::vector<DriverMsg> msgs;
  std::vector<std::vector<std::string>> permission_words;
};

// What the driver's reader and prompt task make of everything the agent printed.
Replay replay(const std::string& name) {
  // A recording that can't be opened is reported here but doesn't stop the replay. The loop then
  // reads nothing, and the caller fails again when it looks for the turn's end.
  std::ifstream in(std::string(CORVANE_AGENTS_DATA) + "/" + name);
  EXPECT_TRUE(in) << name;
  State st;
  // Updates map to nothing until ready is set, so the replay begins in the state the session has
  // once it is established.
  st.ready = true;
  st.tool_output_limit = 16384;
  Replay r;
  std::string line;
  while (std::getline(in, line)) {
    auto rec = json::parse(line);
    // Only records marked "<-" are replayed, as the mapping is meant for what the agent sends.
    // Records with another direction, or with none, are skipped.
    if (rec.value("dir", "") != "<-") continue;
    const json& m = rec["msg"];
    std::string method = m.value("method", "");
    if (method == "session/update") {
      for (auto& x : map_update(m["params"]["update"], st)) r.msgs.push_back(std::move(x));
    } else if (method == "session/request_permission") {
      r.permission_words.push_back(decision_words(m["params"]["options"]));
    } else if (!m.contains("method") && m.contains("result") && m["result"].contains("stopReason")) {
      // A tool call can still be held back when the prompt ends. Releasing comes before
      // finish_prompt so that its start precedes TurnDone; toolu_03 in the repeated tool call
      // recording comes out only here.
      for (auto& x : release_held(st)) r.msgs.push_back(std::move(x));
      std::optional<std::string> held;
      // The second half of held_error is the message taken from a banner, and that is what
      // finish_prompt needs. The first half is the text of the chunk, kept in case it must still
      // be emitted.
      if (st.held_error) held = st.held_error->second;
      // finish_prompt can return nothing, so a TurnDone is added only when there is one.
      if (auto d = finish_prompt(base::Result<json>(m["result"]), held, st.last_usage)) r.msgs.emplace_back(*d);
    }
  }
  return r;
}

// Copies out the events of kind E in message order. Messages that aren't events, such as TurnDone,
// and events of other kinds are passed over, because get gives a null pointer for them.
template <class E>
std::vector<E> events(const std::vector<DriverMsg>& msgs) {
  std::vector<E> out;
  for (const auto& m : msgs)
    if (auto* e = m.get<DriverMsg::Event>())
      if (auto* k = e->event.get<E>()) out.push_back(*k);
  return out;
}

// Returns the first TurnDone, or nothing if the messages have none. A second turn end in the same
// messages would go unnoticed here.
std::optional<DriverMsg::TurnDone> done_of(const std::vector<DriverMsg>& msgs) {
  for (const auto& m : msgs)
    if (auto* d = m.get<DriverMsg::TurnDone>()) return *d;
  return std::nullopt;
}

// Runs each recording through the whole mapping and compares the end of the turn, the tool
// results, the joined text and the words offered to the person. The blank line in the expected
// texts is the separator sent before a tool start. When the turn is cancelled while asking, no
// text follows it, so the text ends with the separator.
TEST(AcpMapRecorded, EachRecordedExchange) {
  struct Case {
    const char* file;
    const char* outcome;
    // One expected ok flag for each ToolEnd, in order. An empty list means that no tool may end,
    // since the sizes are compared too.
    std::vector<bool> tool_ok;
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"acp-allow.jsonl", "completed", {true}, "Working on it.\n\nDone.", {"allow", "deny"}},
      {"acp-reject.jsonl", "completed", {false}, "Working on it.\n\nPermission denied.", {"allow", "deny"}},
      {"acp-cancel-while-asking.jsonl", "aborted", {false}, "Working on it.\n\n", {"allow", "deny"}},
      {"acp-cancel-mid-turn.jsonl", "aborted", {}, "Working on it.", {}},
  };
  for (const auto& c : cases) {
    auto r = replay(c.file);
    auto d = done_of(r.msgs);
    ASSERT_TRUE(d) << c.file;
    EXPECT_EQ(d->outcome, c.outcome) << c.file;
    auto ends = events<AgentEvent::ToolEnd>(r.msgs);
    // The sizes must match before the loop indexes both lists. A mismatch leaves the test here.
    ASSERT_EQ(ends.size(), c.tool_ok.size()) << c.file;
    for (size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i].ok, c.tool_ok[i]) << c.file;
    std::string text;
    for (const auto& t : events<AgentEvent::TextDelta>(r.msgs)) text += t.text;
    EXPECT_EQ(text, c.text) << c.file;
    // An empty words list skips this check; it doesn't assert that nothing was asked. Otherwise
    // exactly one permission request must have been seen.
    if (!c.words.empty()) {
      ASSERT_EQ(r.permission_words.size(), 1u) << c.file;
      EXPECT_EQ(r.permission_words[0], c.words) << c.file;
    }
  }
}

// Follows three tool calls whose input becomes known at different moments: with a repeated
// announcement, with the first update, and not before the turn ends. Each must start exactly once
// and carry the best input known by then.
TEST(AcpMapRecorded, ToolCallFirstAnnouncedWithoutInputKeepsItsInput) {
  auto r = replay("acp-repeated-tool-call.jsonl");
  auto starts = events<AgentEvent::ToolStart>(r.msgs);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].call_id, "toolu_01");
  EXPECT_EQ(starts[0].input, (json{{"command", "ls -la"}, {"description", "List files"}})) << "from the repeat";
  EXPECT_EQ(starts[0].name, "`ls -la`");
  EXPECT_EQ(starts[1].call_id, "toolu_02");
  EXPECT_EQ(starts[1].input, (json{{"file_path", "/w/a.txt"}})) << "from the first update";
  EXPECT_EQ(starts[2].call_id, "toolu_03");
  // This call is started by release_held in replay, and its input is just its kind and locations,
  // with locations present although null.
  EXPECT_EQ(starts[2].input, (json{{"kind", "search"}, {"locations", nullptr}})) << "released at the end of the turn";
  auto ends = events<AgentEvent::ToolEnd>(r.msgs);
  // There are three starts but two ends: releasing toolu_03 at the end of the turn gives it a
  // start and no result.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].output, "total 0");
  // Every start comes before its end, and the separator before the first tool.
  std::vector<std::string> order;
  for (const auto& m : r.msgs) {
    auto* e = m.get<DriverMsg::Event>();
    // Messages that aren't events, such as the final TurnDone, have no place in this order.
    if (!e) continue;
    if (auto* s = e->event.get<AgentEvent::ToolStart>()) order.push_back("start " + s->call_id);
    if (auto* x = e->event.get<AgentEvent::ToolEnd>()) order.push_back("end " + x->call_id);
    if (auto* t = e->event.get<AgentEvent::TextDelta>()) order.push_back("text " + t->text);
  }
  // The separator appears once. No text comes between the later tool calls, so they start without
  // one.
  EXPECT_EQ(order, (std::vector<std::string>{"text Let me look.", "text \n\n", "start toolu_01", "end toolu_01",
                                             "start toolu_02", "end toolu_02", "start toolu_03"}));
}

// One State runs through all the steps, so their order matters. Finishing u1 makes its later
// announcement a repeat, and the text "hi" is what gives t2 a separator and leaves t3 without one.
TEST(AcpMap, ToolCallsAndSeparators) {
  State st;
  st.tool_output_limit = 1000;
  EXPECT_TRUE(map_update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "x"}}}}, st).empty())
      << "nothing before the session is established";
  st.ready = true;
  // An update for a call that was not announced before, and that is still in progress, produces
  // nothing yet.
  auto a = map_update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "u1"}, {"status", "in_progress"}}, st);
  EXPECT_TRUE(a.empty());
  auto b = map_update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "u1"}, {"status", "completed"},
                       {"rawOutput", "raw out"}},
                      st);
  // Completion forces out the start that was missing, so one update gives a ToolStart and then a
  // ToolEnd. With neither title nor kind the name falls back to "tool", and rawOutput serves as
  // the output.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(events<AgentEvent::ToolStart>(b)[0].name, "tool");
  EXPECT_EQ(events<AgentEvent::ToolEnd>(b)[0].output, "raw out");
  // u1 has started and ended by now, so this late announcement must not start it again, even with
  // a title.
  EXPECT_TRUE(map_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "u1"}, {"title", "again"}}, st).empty());
  // The result is dropped on purpose: the call matters for its effect on st, which now records
  // that text was emitted. Content given as a plain string counts as text too.
  map_update({{"sessionUpdate", "agent_message_chunk"}, {"content", "hi"}}, st);
  auto c = map_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t2"}, {"kind", "read"}}, st);
  // The separator comes first, then the start. t2 has no title, so its name is taken from kind.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(events<AgentEvent::TextDelta>(c)[0].text, "\n\n");
  EXPECT_EQ(events<AgentEvent::ToolStart>(c)[0].name, "read");
  auto d = map_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t3"}}, st);
  EXPECT_EQ(d.size(), 1u) << "no separator without text in between";
  // A plan without entries still gives a Plan event, with null entries.
  auto p = map_update({{"sessionUpdate", "plan"}}, st);
  EXPECT_EQ(events<AgentEvent::Plan>(p)[0].entries, json(nullptr));
  // A thought without content is still reported as one Reasoning event.
  auto th = map_update({{"sessionUpdate", "agent_thought_chunk"}}, st);
  ASSERT_EQ(events<AgentEvent::Reasoning>(th).size(), 1u);
  // Update kinds the mapping doesn't know give no messages and no failure, so an agent may send
  // newer ones during a turn.
  EXPECT_TRUE(map_update({{"sessionUpdate", "something_new"}}, st).empty());
}

// Covers the content shapes that are reduced to plain text. In the array case "a" and "b" are
// joined by a line break, while the empty string and the number 3 add nothing, not even an empty
// line. A diff gives its path; the word "diff" stands in only when the path key is absent, so an
// empty path stays empty.
TEST(AcpMap, ContentText) {
  struct Case {
    json v;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {json::array({"a", "", {{"text", "b"}}, 3}), "a\nb"},
      {{{"content", {{"text", "inner"}}}}, "inner"},
      {{{"type", "diff"}, {"path", ""}}, ""},
      {{{"type", "diff"}}, "diff"},
      {{{"type", "image"}}, ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(content_text(c.v), c.want) << c.v.dump();
}

// A chunk counts as a banner only if it starts, after optional blanks, with the sign in warn, with
// or without vs behind it, and then a blank. The rest must also look like an error: a known status
// word, a numeric code such as -7, or a known phrase. "OK" and "code x" therefore don't qualify.
// The message comes back without the sign and trimmed at both ends.
TEST(AcpMap, AntigravityErrorBanners) {
  const std::string warn = "\xE2\x9A\xA0", vs = "\xEF\xB8\x8F";
  struct Case {
    std::string chunk;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {warn + vs + " RESOURCE_EXHAUSTED: quota", "RESOURCE_EXHAUSTED: quota"},
      {"  " + warn + " UNAVAILABLE (503)  ", "UNAVAILABLE (503)"},
      {warn + " OK: fine", std::nullopt},
      {warn + " something failed (code -7)", "something failed (code -7)"},
      {warn + " something (code x)", std::nullopt},
      {warn + " Rate limit reached", "Rate limit reached"},
      {warn + " read: Connection reset by peer", "read: Connection reset by peer"},
      {warn + "Agent executor error: x", std::nullopt},
      {warn + "   ", std::nullopt},
      {"UNAVAILABLE: no sign", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(error_banner(c.chunk), c.message) << c.chunk;

  State st;
  st.ready = true;
  st.antigravity = true;
  auto chunk = [](const std::string& t) { return json{{"sessionUpdate", "agent_message_chunk"}, {"content", t}}; };
  // A banner is held in the state and not sent as text, because only what follows shows whether it
  // was an error.
  EXPECT_TRUE(map_update(chunk(warn + vs + " INTERNAL: boom"), st).empty());
  // The prompt ended normally by its stopReason, but the banner still held turns the outcome into
  // a failure with the banner's message.
  auto done = finish_prompt(json{{"stopReason", "end_turn"}}, st.held_error->second, std::nullopt);
  EXPECT_EQ(done->outcome, "failed");
  EXPECT_EQ(done->error, "INTERNAL: boom");
  // Followed by more text, the banner was ordinary text after all.
  auto more = map_update(chunk("recovered"), st);
  auto t = events<AgentEvent::TextDelta>(more);
  // The held chunk is emitted first and in full, sign included, so the text keeps the order in
  // which the agent sent it.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].text, warn + vs + " INTERNAL: boom");
  EXPECT_EQ(t[1].text, "recovered");
  // Without the antigravity flag the same chunk is ordinary text and is passed on at once.
  State other;
  other.ready = true;
  EXPECT_EQ(map_update(chunk(warn + " INTERNAL: boom"), other).size(), 1u) << "only antigravity";
}

// clean_error looks for a message inside an error text and otherwise shortens the text itself.
TEST(AcpMap, CleanError) {
  // The quotes in this input are preceded by backslashes, as in JSON embedded in a string, and the
  // message must be found all the same.
  EXPECT_EQ(clean_error(R"(api error: {\"error\":{\"message\":\"Quota exceeded\",\"code\":429}})"), "Quota exceeded");
  // The input holds a backslash and the letter n, not a real line break; the pair becomes one
  // space.
  EXPECT_EQ(clean_error("line one\\nline two"), "line one line two");
  std::string long_text(700, 'x');
  // Text without a message is cut at 600 characters, so 700 become 600.
  EXPECT_EQ(clean_error(long_text), std::string(600, 'x'));
  // When message is an object, the next quoted word is taken, which here is the key "nested".
  EXPECT_EQ(clean_error(R"({"message": {"nested": 1}})"), "nested");
  std::string tail = "\"message\": " + std::string(400, 'y');
  // A value found after "message" has the shorter limit of 300, and it needs no quotes around it.
  EXPECT_EQ(clean_error(tail), std::string(300, 'y'));
}

// Maps each way a prompt can end. A reply without stopReason counts as completed. Usage seen in an
// earlier update wins over the usage in the reply, so {"u":2} is kept and {"n":1} dropped, and a
// cancelled turn reports none. Other stop reasons fail with the reason named.
TEST(AcpMap, PromptEnds) {
  struct Case {
    base::Result<json> outcome;
    // Empty in all these cases; how a held banner changes the outcome is checked in
    // AntigravityErrorBanners.
    std::optional<std::string> held;
    std::optional<json> usage;
    std::optional<std::string> want_outcome, want_error;
    std::optional<json> want_usage;
  };
  const Case cases[] = {
      {json::object(), std::nullopt, std::nullopt, "completed", std::nullopt, std::nullopt},
      {json{{"stopReason", "end_turn"}, {"usage", {{"n", 1}}}}, std::nullopt, std::nullopt, "completed", std::nullopt, json{{"n", 1}}},
      {json{{"stopReason", "end_turn"}, {"usage", {{"n", 1}}}}, std::nullopt, json{{"u", 2}}, "completed", std::nullopt, json{{"u", 2}}},
      {json{{"stopReason", "cancelled"}, {"usage", {{"n", 1}}}}, std::nullopt, std::nullopt, "aborted", std::nullopt, std::nullopt},
      {json{{"stopReason", "max_turn_requests"}}, std::nullopt, std::nullopt, "failed", "stopped: max_turn_requests", std::nullopt},
      {base::Error("acp session/prompt: process exited"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {base::Error("acp session/prompt: overloaded"), std::nullopt, std::nullopt, "failed", "acp session/prompt: overloaded", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = finish_prompt(c.outcome, c.held, c.usage);
    // No expected outcome means that finish_prompt must return nothing, as it does when the
    // request failed because the process exited. Other request errors do end the turn, as failed.
    if (!c.want_outcome) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->outcome, *c.want_outcome);
    EXPECT_EQ(d->error, c.want_error);
    EXPECT_EQ(d->usage, c.want_usage);
    // None of these ends carries a text of its own.
    EXPECT_FALSE(d->text);
  }
}

// The options differ in which kinds the agent offers, to show how each decision falls back. The
// reply names the agent's own optionId, so the same decision gives different ids for different
// requests.
TEST(AcpMap, PermissionRepliesByDecision) {
  json both = json::parse(R"([{"optionId":"o1","kind":"allow_once"},{"optionId":"a1","kind":"allow_always"},
                               {"optionId":"r2","kind":"reject_always"}])");
  json always_only = json::parse(R"([{"optionId":"a1","kind":"allow_always"},{"optionId":"r1","kind":"reject_once"}])");
  json once_only = json::parse(R"([{"optionId":"o1","kind":"allow_once"}])");
  json no_id = json::parse(R"([{"kind":"allow_once"}])");
  auto sel = [](const char* id) { return json{{"outcome", {{"outcome", "selected"}, {"optionId", id}}}}; };
  EXPECT_EQ(*permission_reply(both, Decision::Allow, false), sel("o1"));
  EXPECT_EQ(*permission_reply(both, Decision::AllowSession, false), sel("a1"));
  // With no reject_once on offer, a denial uses reject_always.
  EXPECT_EQ(*permission_reply(both, Decision::Deny, false), sel("r2"));
  // Allowing once must not turn into a lasting grant by itself: with only allow_always offered
  // there is no reply. The last argument, when true, permits that wider choice.
  EXPECT_FALSE(permission_reply(always_only, Decision::Allow, false));
  EXPECT_EQ(*permission_reply(always_only, Decision::Allow, true), sel("a1"));
  // The other direction needs no flag, because allow_once grants less than was decided.
  EXPECT_EQ(*permission_reply(once_only, Decision::AllowSession, false), sel("o1"));
  // With nothing to select for the decision the reply is a cancellation. The same goes for an
  // option without an id and for options that aren't a list.
  EXPECT_EQ(*permission_reply(once_only, Decision::Deny, false), cancelled_reply());
  EXPECT_EQ(*permission_reply(no_id, Decision::Allow, false), cancelled_reply());
  EXPECT_EQ(*permission_reply(json(nullptr), Decision::Allow, false), cancelled_reply());
  // The words list only what the options can express, so allow_always alone gives "allow_session"
  // without "allow".
  EXPECT_EQ(decision_words(always_only), (std::vector<std::string>{"allow_session", "deny"}));
  EXPECT_EQ(decision_words(both), (std::vector<std::string>{"allow", "allow_session", "deny"}));
}

// Checks the helpers that read a session reply and decide what still has to be set. An empty
// optional mostly means that there is nothing to set or nothing known.
TEST(AcpSetup, ModesModelsAndEfforts) {
  // The entry with the number 5 as its id checks that ids which aren't strings are tolerated.
  json modes = json::parse(R"({"modes": {"currentModeId": "x",
      "availableModes": [{"id": "default"}, {"id": "auto"}, {"id": "acceptEdits"}, {"id": 5}]}})");
  EXPECT_EQ(mode_to_set(modes, "edit"), "acceptEdits");
  EXPECT_EQ(mode_to_set(modes, "full"), "auto");
  // An access word that isn't known selects the default mode.
  EXPECT_EQ(mode_to_set(modes, "weird"), "default");
  // None of the offered modes suits read_only, so nothing is set, and no looser mode is chosen in
  // its place.
  EXPECT_EQ(mode_to_set(modes, "read_only"), std::nullopt);
  modes["modes"]["currentModeId"] = "acceptEdits";
  // The wanted mode is already the current one, so there is nothing to set.
  EXPECT_EQ(mode_to_set(modes, "edit"), std::nullopt);

  json with_models = json::parse(R"({"models": {"currentModelId": "m1", "availableModels": [{"modelId": "m1", "name": "One"}]}})");
  EXPECT_EQ(current_model(with_models), "m1");
  // A models list in the reply means that no config option is needed to choose the model. Without
  // one the setter is the model option's id, or "model" if the reply has no such option.
  EXPECT_EQ(preferred_model_setter(with_models), std::nullopt);
  EXPECT_EQ(preferred_model_setter(json::object()), "model");
  EXPECT_EQ(models_of(with_models), (std::vector<json>{{{"id", "m1"}, {"name", "One"}, {"description", nullptr}}}));

  // The model values sit one level deeper, inside a group, and must still be found. The thought
  // levels come from a separate option and are added to the model as its efforts.
  json opts = json::parse(R"({"configOptions": [
      {"id": "mm", "category": "model", "options": [{"options": [{"value": "v1", "name": "V1"}]}]},
      {"id": "tl", "category": "thought_level", "currentValue": "hi", "options": [{"value": "lo"}, {"value": "hi"}]}]})");
  EXPECT_EQ(models_of(opts), (std::vector<json>{{{"id", "v1"}, {"name", "V1"}, {"efforts", {"lo", "hi"}}}}));
  EXPECT_EQ(preferred_model_setter(opts), "mm");
  EXPECT_EQ(current_model(opts), std::nullopt);
  // "max" isn't among the values, yet it resolves to "hi", the last one listed. "medium" isn't
  // listed either and gives nothing.
  auto max = thought_level(opts, "max");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->value, "hi");
  EXPECT_TRUE(max->current);
  auto lo = thought_level(opts, "lo");
  EXPECT_EQ(lo->config_id, "tl");
  EXPECT_FALSE(lo->current);
  EXPECT_FALSE(thought_level(opts, "medium"));
  // Without meta the parameters stay as they were, and no empty _meta key is added.
  EXPECT_EQ(with_meta(json::object(), std::nullopt), json::object());
  EXPECT_EQ(with_meta(json::object(), json{{"rules", "r"}}), (json{{"_meta", {{"rules", "r"}}}}));
}

}  // namespace
}  // namespace runner::drivers::acp

namespace runner::drivers::acp {
namespace {

// Turns messages into one string so that two mappings can be compared. Only text and reasoning
// keep their content; other events all become "other", and messages that aren't events are left
// out.
std::string dump_msgs(const std::vector<DriverMsg>& msgs) {
  std::string s;
  for (const auto& m : msgs) {
    auto* e = m.get<DriverMsg::Event>();
    if (!e) continue;
    if (auto* t = e->event.get<AgentEvent::TextDelta>()) s += "text[" + t->text + "]";
    else if (auto* r = e->event.get<AgentEvent::Reasoning>()) s += "reasoning[" + r->text + "]";
    else s += "other";
  }
  return s;
}

// map_chunk_text reads a raw line directly, and map_update works on parsed JSON. Wherever the
// first accepts a line, both must give the same messages and leave the same state, for each mix of
// the antigravity flag and earlier text.
TEST(AcpMapFast, ChunkLinesMapAsTheGeneralPathDoes) {
  const std::string warn = "\xE2\x9A\xA0";
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":""}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + warn + R"( INTERNAL: x"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":[{"text":"a"},{"text":"b"}]}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"content":{"text":"nested"}}}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x"}}}})",
  };
  for (bool antigravity : {false, true}) {
    for (bool emitted : {false, true}) {
      for (const auto& l : lines) {
        // Both mappings change their state, so each gets its own, filled alike.
        State a, b;
        a.ready = b.ready = true;
        a.antigravity = b.antigravity = antigravity;
        // Starting with held text also compares how both paths release it when more text arrives.
        a.held_error = b.held_error = std::make_pair(std::string("held"), std::string("m"));
        a.text_emitted = b.text_emitted = emitted;
        // An empty result means that the line isn't one for the fast path; it doesn't mean that
        // the line has no messages.
        auto fast = map_chunk_text(l, a);
        auto v = json::parse(l);
        if (!fast) {
          // What the fast path leaves alone is a request or an unusual shape.
          EXPECT_TRUE(v.contains("id") || !v["params"]["update"]["content"].is_object() ||
                      !v["params"]["update"]["content"].contains("text"))
              << l;
          continue;
        }
        auto general = map_update(v["params"]["update"], b);
        EXPECT_EQ(dump_msgs(*fast), dump_msgs(general)) << l;
        // The state must agree as well, because one turn can mix lines taken by either path.
        EXPECT_EQ(a.text_emitted, b.text_emitted) << l;
        EXPECT_EQ(a.held_error, b.held_error) << l;
      }
    }
  }
  State not_ready;
  // Before the session is ready the line is accepted and yields no messages. That differs from an
  // empty optional, which would leave the line to the general path.
  auto none = map_chunk_text(lines[0], not_ready);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace runner::drivers::acp
