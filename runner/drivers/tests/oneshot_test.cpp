// The one-shot protocols' command lines and output mapping, as pure functions.
#include "runner/drivers/oneshot.h"

#include <gtest/gtest.h>

#include "runner/agents/registry.h"

namespace runner::drivers::oneshot {
namespace {

using nlohmann::json;
using protocol::AgentEvent;

// Picks the payloads of one event type out of the messages, in their order, and skips everything
// else. The results are copies, so they do not depend on the messages staying alive.
template <class E>
std::vector<E> events(const std::vector<DriverMsg>& msgs) {
  std::vector<E> out;
  for (const auto& m : msgs)
    if (auto* e = m.get<DriverMsg::Event>())
      if (auto* k = e->event.get<E>()) out.push_back(*k);
  return out;
}

// Maps the lines one after another through the same Turn, because the meaning of a later line
// depends on what earlier ones left there, such as whether text was already streamed.
std::vector<DriverMsg> feed(Protocol p, Turn& t, const std::vector<json>& lines) {
  std::vector<DriverMsg> out;
  for (const auto& l : lines)
    for (auto& m : map(p, l, t, 1000)) out.push_back(std::move(m));
  return out;
}

// The marker counts only at the end of a name: a doubled one goes entirely, "ToolCallx" stays
// whole, and a name that is nothing but the marker becomes empty.
TEST(OneShot, ToolCallMarker) {
  const std::pair<const char*, const char*> cases[] = {
      {"readToolCall", "read"}, {"shellToolCallToolCall", "shell"}, {"ToolCall", ""}, {"grep", "grep"}, {"", ""},
      {"ToolCallx", "ToolCallx"}};
  for (auto [in, want] : cases) EXPECT_EQ(find_tool_call_marker(in), want) << in;
}

TEST(OneShot, CommandLines) {
  LaunchSpec s;
  s.def.id = "cursor";
  s.def.protocol = Protocol::Cursor;
  s.access = "read_only";
  s.model = "m";
  s.extra_args = {"--x"};
  s.instructions = "never used by cursor";
  // Read-only access turns into "--mode ask". The instructions are set but must not appear, and
  // the extra arguments come before the "--" that ends the options.
  EXPECT_EQ(turn_args(s, std::string("sid"), "do it"),
            (std::vector<std::string>{"--print", "--output-format", "stream-json", "--stream-partial-output", "--trust",
                                      "--approve-mcps", "--mode", "ask", "--resume", "sid", "--model", "m", "--x", "--",
                                      "do it"}));
  s.access = "full";
  auto full = turn_args(s, std::nullopt, "-p looks like a flag");
  // Six arguments are common to all access levels, so index 6 is the first place where the access
  // shows.
  EXPECT_EQ(full[6], "--force");
  EXPECT_EQ(full.back(), "-p looks like a flag");
  // The separator keeps a prompt that begins with a dash from being read as an option.
  EXPECT_EQ(full[full.size() - 2], "--");
  // Both levels run with the program's own default, so neither flag may appear.
  for (const char* access : {"edit", "ask"}) {
    s.access = access;
    auto a = turn_args(s, std::nullopt, "p");
    EXPECT_EQ(std::find(a.begin(), a.end(), "--mode"), a.end()) << access;
    EXPECT_EQ(std::find(a.begin(), a.end(), "--force"), a.end()) << access;
  }
  LaunchSpec pi;
  pi.def.id = "pi";
  pi.def.protocol = Protocol::Pi;
  pi.instructions = "be brief";
  // The prompt is passed in but absent from the result, since this protocol sends it on stdin.
  EXPECT_EQ(turn_args(pi, std::string("s1"), "prompt on stdin"),
            (std::vector<std::string>{"--mode", "json", "--session", "s1", "--append-system-prompt", "be brief"}));
  pi.def.id = "my-pi";  // a custom agent of the pi protocol is not of the pi family
  // The instructions are still set, so their absence shows that the id of the definition decides
  // here, not the protocol.
  EXPECT_EQ(turn_args(pi, std::nullopt, "p"), (std::vector<std::string>{"--mode", "json"}));
}

TEST(OneShotCursor, StreamedTextToolsAndResult) {
  Turn t;
  auto out = feed(Protocol::Cursor, t, {
      json::parse(R"({"type":"system","subtype":"init","session_id":"c-1","model":"gpt"})"),
      json::parse(R"({"type":"thinking","subtype":"delta","text":"hmm"})"),
      json::parse(R"({"type":"assistant","timestamp_ms":1,"message":{"content":[{"type":"text","text":"Hel"}]}})"),
      json::parse(R"({"type":"assistant","timestamp_ms":2,"message":{"content":[{"type":"text","text":"lo"},{"x":1}]}})"),
      json::parse(R"({"type":"tool_call","subtype":"started","call_id":"t1","tool_call":{"readToolCall":{"args":{"path":"a"}}}})"),
      json::parse(R"({"type":"tool_call","subtype":"completed","call_id":"t1","tool_call":{"readToolCall":{"result":{"success":{"content":"x"}}}}})"),
      json::parse(R"({"type":"tool_call","subtype":"completed","call_id":"t2","tool_call":{"shellToolCall":{"result":{"error":"no"}}}})"),
      json::parse(R"({"type":"tool_call","subtype":"started","tool_call":{}})"),
      json::parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}})"),
      json::parse(R"({"type":"result","result":"Hello","usage":{"in":3}})"),
  });
  ASSERT_TRUE(out[0].get<DriverMsg::NativeId>());
  EXPECT_EQ(out[0].get<DriverMsg::NativeId>()->native_id, "c-1");
  EXPECT_EQ(events<AgentEvent::Info>(out)[0].model, "gpt");
  auto deltas = events<AgentEvent::TextDelta>(out);
  // Only the two lines with timestamp_ms give deltas, "Hel" and "lo". The content part without
  // text is skipped, and the later full "Hello" must not repeat what was streamed.
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].text + deltas[1].text, "Hello");
  EXPECT_TRUE(t.streamed);
  EXPECT_FALSE(t.text) << "streamed: no final text";
  EXPECT_EQ(t.usage, (json{{"in", 3}}));
  auto starts = events<AgentEvent::ToolStart>(out);
  // The second start has an empty tool_call, which still gives an event, with an empty name and
  // null input.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].name, "read");
  EXPECT_EQ(starts[0].input, (json{{"path", "a"}}));
  EXPECT_EQ(starts[1].name, "");
  EXPECT_EQ(starts[1].input, json(nullptr));
  auto ends = events<AgentEvent::ToolEnd>(out);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_TRUE(ends[0].ok);
  // The result object is passed on whole as JSON text. Its key decides success: "success" gives
  // ok, "error" does not.
  EXPECT_EQ(ends[0].output, R"({"success":{"content":"x"}})");
  EXPECT_FALSE(ends[1].ok);
  EXPECT_EQ(events<AgentEvent::Reasoning>(out)[0].text, "hmm");
}

TEST(OneShotCursor, UnstreamedAnswerAndErrors) {
  Turn t;
  feed(Protocol::Cursor, t, {json::parse(R"({"type":"assistant","message":{"content":[{"text":"Final"}]}})"),
                             json::parse(R"({"type":"result","result":"From result"})")});
  // The text of the result line replaces "Final" from the assistant line before it.
  EXPECT_EQ(t.text, "From result");
  EXPECT_EQ(t.usage, json(nullptr));
  // A fresh Turn, so that nothing from the answer above can take part in the error case.
  Turn e;
  feed(Protocol::Cursor, e, {json::parse(R"({"type":"result","is_error":true})")});
  // An error without any text still needs a message, so a fixed word takes its place.
  EXPECT_EQ(e.error, "error");
}

TEST(OneShotPi, LinesOfATurn) {
  Turn t;
  auto out = feed(Protocol::Pi, t, {
      json::parse(R"({"type":"session","id":"p-1"})"),
      json::parse(R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"th"}})"),
      json::parse(R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hi"}})"),
      json::parse(R"({"type":"tool_execution_start","toolCallId":"k1","args":{"cmd":"ls"}})"),
      json::parse(R"({"type":"tool_execution_end","toolCallId":"k1","isError":true,"result":{"content":[{"type":"text","text":"bad"}]}})"),
      json::parse(R"({"type":"message_end","message":{"role":"user","content":[{"text":"ignored"}]}})"),
      json::parse(R"({"type":"message_end","message":{"role":"assistant","content":[{"text":"Hi"},{"text":" there"}],"usage":{"o":1}}})"),
      json::parse(R"({"type":"turn_end","message":{"stopReason":"error"}})"),
  });
  EXPECT_EQ(out[0].get<DriverMsg::NativeId>()->native_id, "p-1");
  // The session line names no model, and the Info event leaves the field empty instead of
  // inventing one.
  EXPECT_FALSE(events<AgentEvent::Info>(out)[0].model);
  EXPECT_EQ(events<AgentEvent::Reasoning>(out)[0].text, "th");
  EXPECT_EQ(events<AgentEvent::TextDelta>(out)[0].text, "Hi");
  // The start line carries no tool name, so a general one is used.
  EXPECT_EQ(events<AgentEvent::ToolStart>(out)[0].name, "tool");
  auto end = events<AgentEvent::ToolEnd>(out)[0];
  EXPECT_FALSE(end.ok);
  // Here the text parts of the result become the output, not the JSON around them as with cursor.
  EXPECT_EQ(end.output, "bad");
  // The user's message is ignored and the assistant's parts are joined without a separator. Unlike
  // with cursor, the final text is kept although a delta was streamed before it.
  EXPECT_EQ(t.text, "Hi there");
  EXPECT_EQ(t.usage, (json{{"o", 1}}));
  // The stop reason alone marks the failure; with no message from the agent a fixed text is
  // reported.
  EXPECT_EQ(t.error, "model request failed");
}

}  // namespace
}  // namespace runner::drivers::oneshot
