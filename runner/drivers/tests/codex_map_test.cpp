// The codex app server's notifications and requests, as recorded from the real
// CLI and as hand-made edge cases, through the mapping.
#include "runner/drivers/codex_map.h"

#include <fstream>

#include <gtest/gtest.h>

namespace runner::drivers::codex {
namespace {

using nlohmann::json;
using protocol::AgentEvent;

// Feeds server messages to the mapping functions without a process or an event loop, and compares
// the driver messages and replies that come out. Recordings go through replay, which keeps one
// TurnState over the whole file as a running driver would; hand-made notifications go through feed
// or straight to map_notification. That state is what links the calls: it decides when a separator
// is sent, which text is final and whose turn has ended. Requests are classified apart from it,
// and the last part holds the fast path for text deltas against the general one.
struct Replay {
  std::vector<DriverMsg> msgs;
  std::vector<ServerRequest> requests;
};

// Everything the server printed after the thread opened, through the mapping.
Replay replay(const std::string& name) {
  std::ifstream in(std::string(CORVANE_AGENTS_DATA) + "/" + name);
  EXPECT_TRUE(in) << name;
  // One state for the file, so that what one notification leaves behind reaches the next.
  TurnState st;
  st.output_limit = 16384;
  Replay r;
  std::string line;
  while (std::getline(in, line)) {
    auto rec = json::parse(line);
    // Without the reset, the second turn of a recording would start with streamed still set, and
    // its first message would be preceded by a blank line.
    if (rec.value("dir", "") == "->" && rec["msg"].value("method", "") == "turn/start") {
      // What the driver's turn does before it sends the request.
      st.streamed = false;
      st.last_error.reset();
      st.final_texts.clear();
    }
    // "<-" marks what the server sent. The client's own lines matter only for the reset above.
    if (rec.value("dir", "") != "<-") continue;
    const json& m = rec["msg"];
    if (!m.contains("method")) {
      // A reply to opening a thread gives the thread id. The mapping needs it to tell this
      // thread's notifications from those of others.
      if (m.contains("result") && m["result"].contains("thread")) st.thread_id = m["result"]["thread"]["id"];
      continue;
    }
    std::string method = m["method"];
    json params = m.value("params", json(nullptr));
    // A method together with an id is a request that wants an answer, so it is classified instead
    // of mapped. The time is fixed at 0 to keep the result repeatable.
    if (m.contains("id")) {
      r.requests.push_back(classify_request(method, params, 0));
      continue;
    }
    // Concerns requests that are still pending, and this replay keeps no list of them.
    if (method == "serverRequest/resolved") continue;
    for (auto& x : map_notification(method, params, st)) r.msgs.push_back(std::move(x));
  }
  return r;
}

// Picks the events of one type, in order, through two steps: the message has to be an Event, and
// the event has to hold an E.
template <class E>
std::vector<E> events(const std::vector<DriverMsg>& msgs) {
  std::vector<E> out;
  for (const auto& m : msgs)
    if (auto* e = m.get<DriverMsg::Event>())
      if (auto* k = e->event.get<E>()) out.push_back(*k);
  return out;
}

// The same selection for the ends of turns, which are driver messages of their own and not events.
std::vector<DriverMsg::TurnDone> dones(const std::vector<DriverMsg>& msgs) {
  std::vector<DriverMsg::TurnDone> out;
  for (const auto& m : msgs)
    if (auto* d = m.get<DriverMsg::TurnDone>()) out.push_back(*d);
  return out;
}

TEST(CodexMapRecorded, EachRecordedExchangeGivesItsTurnEnds) {
  struct Case {
    const char* file;
    std::vector<std::string> outcomes;
    // One per turn; nullopt leaves that turn's text unchecked.
    std::vector<std::optional<std::string>> texts;
    std::vector<bool> tool_ok;  // one per tool_end
    size_t permissions;
  };
  // Accept, decline and interrupt each ask once and end one tool, but the tool counts as ok only
  // where it was accepted. The unauthorized turn reaches no tool at all.
  const Case cases[] = {
      {"codex-two-turns.jsonl", {"completed", "completed"},
       {"pong from the local model", "pong from the local model"}, {}, 0},
      {"codex-accept.jsonl", {"completed"}, {std::nullopt}, {true}, 1},
      {"codex-decline.jsonl", {"completed"}, {std::nullopt}, {false}, 1},
      {"codex-interrupt.jsonl", {"aborted"}, {std::nullopt}, {false}, 1},
      {"codex-auth401.jsonl", {"failed"}, {std::nullopt}, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = replay(c.file);
    auto d = dones(r.msgs);
    // ASSERT, because the loop below uses the same index for the expected values.
    ASSERT_EQ(d.size(), c.outcomes.size()) << c.file;
    for (size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].outcome, c.outcomes[i]) << c.file;
      if (c.texts[i]) {
        EXPECT_EQ(d[i].text, c.texts[i]) << c.file;
      }
      // A turn that did not fail has to carry a usage value, even if that value is JSON null.
      EXPECT_TRUE(d[i].usage.has_value() || c.outcomes[i] == "failed") << c.file;
    }
    auto ends = events<AgentEvent::ToolEnd>(r.msgs);
    ASSERT_EQ(ends.size(), c.tool_ok.size()) << c.file;
    for (size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(ends[i].ok, c.tool_ok[i]) << c.file << " " << ends[i].output;
    size_t asks = 0;
    for (const auto& q : r.requests) {
      // Requests of other kinds are passed over, so asks counts permissions alone. The recordings
      // with an approval share one command, hence the fixed title.
      if (auto* p = std::get_if<PermissionAsk>(&q)) {
        ++asks;
        EXPECT_EQ(p->tool, "shell");
        EXPECT_EQ(p->title, "/bin/bash -lc 'echo hello > out.txt'");
      }
    }
    EXPECT_EQ(asks, c.permissions) << c.file;
  }
}

TEST(CodexMapRecorded, UnauthorizedTurnCarriesTheServersMessage) {
  auto d = dones(replay("codex-auth401.jsonl").msgs);
  ASSERT_EQ(d.size(), 1u);
  ASSERT_TRUE(d[0].error);
  EXPECT_NE(d[0].error->find("401"), std::string::npos) << *d[0].error;
}

TEST(CodexMapRecorded, DeltasOfTheRecordedTurnRebuildTheAnswer) {
  auto r = replay("codex-two-turns.jsonl");
  std::string all;
  for (const auto& t : events<AgentEvent::TextDelta>(r.msgs)) {
    // A phase marks commentary; text of the answer itself comes without one.
    EXPECT_FALSE(t.phase);
    all += t.text;
  }
  // The two answers meet with no blank line between them, because a new turn starts with nothing
  // streamed.
  EXPECT_EQ(all, "pong from the local modelpong from the local model");
}

TEST(CodexThreadParams, AccessLevels) {
  struct Case {
    const char* access;
    json policy;
    const char* sandbox;
    bool network;
  };
  // An access level that is not known gets the same parameters as "ask", not those of "full".
  // "full" turns off each kind of prompt listed except MCP elicitations, which can still reach the
  // user.
  const Case cases[] = {
      {"read_only", "never", "read-only", false},
      {"edit", "on-request", "workspace-write", true},
      {"ask", "untrusted", "workspace-write", true},
      {"whatever", "untrusted", "workspace-write", true},
      {"full",
       json::parse(R"({"granular":{"sandbox_approval":false,"rules":false,"skill_approval":false,"request_permissions":false,"mcp_elicitations":true}})"),
       "danger-full-access", false},
  };
  for (const auto& c : cases) {
    LaunchSpec s;
    s.cwd = "/w";
    s.access = c.access;
    auto p = thread_params(s);
    EXPECT_EQ(p["approvalPolicy"], c.policy) << c.access;
    EXPECT_EQ(p["sandbox"], c.sandbox) << c.access;
    // The config object is expected even when it has nothing in it. A missing key would read as
    // null here and fail the comparison with {}.
    json want = json::object();
    if (c.network) want["sandbox_workspace_write.network_access"] = true;
    EXPECT_EQ(p["config"], want) << c.access;
    // Unset options are left out, and not sent as null or empty strings.
    EXPECT_FALSE(p.contains("model"));
    EXPECT_FALSE(p.contains("developerInstructions"));
  }
  LaunchSpec s;
  // This level adds no network entry, so the effort is the one key expected in config.
  s.access = "read_only";
  s.effort = "high";
  s.model = "gpt-x";
  s.instructions = "be brief";
  auto p = thread_params(s);
  EXPECT_EQ(p["config"], (json{{"model_reasoning_effort", "high"}}));
  EXPECT_EQ(p["model"], "gpt-x");
  EXPECT_EQ(p["developerInstructions"], "be brief");
}

// Builds a notification in the shape that feed takes apart again.
json note(const char* method, json params) { return {{"method", method}, {"params", std::move(params)}}; }

// Passes the notes in order through the caller's state, which the caller can inspect afterwards.
std::vector<DriverMsg> feed(TurnState& st, const std::vector<json>& notes) {
  std::vector<DriverMsg> out;
  for (const auto& n : notes)
    for (auto& m : map_notification(n["method"].get<std::string>(), n["params"], st)) out.push_back(std::move(m));
  return out;
}

// A null phase leaves the key out altogether, which is how an item without a phase looks.
json msg_item(const char* id, const char* phase, const char* text) {
  json i = {{"type", "agentMessage"}, {"id", id}, {"text", text}};
  if (phase) i["phase"] = phase;
  return {{"item", i}};
}

// One turn that mixes commentary, an answer begun before a tool, the tool, and the answer after
// it.
TEST(CodexMap, CommentaryAndToolsShapeTheFinalText) {
  TurnState st;
  st.thread_id = "t1";
  st.output_limit = 1000;
  // c1 is marked as commentary only when it starts; its delta and its completion say nothing of
  // it, so the state has to remember the id. m1 completes before the tool and is dropped from the
  // final text once the tool runs. The reasoning item must not look like a tool, and the token
  // update carries no usage.
  auto out = feed(st, {
      note("item/started", msg_item("c1", "commentary", "")),
      note("item/agentMessage/delta", {{"itemId", "c1"}, {"delta", "thinking aloud"}}),
      note("item/completed", msg_item("c1", nullptr, "thinking aloud")),
      note("item/started", msg_item("m1", nullptr, "")),
      note("item/completed", msg_item("m1", nullptr, "before the tool")),
      note("item/started", {{"item", {{"type", "commandExecution"}, {"id", "x1"}, {"command", "ls"}, {"cwd", "/w"}}}}),
      note("item/completed", {{"item", {{"type", "commandExecution"}, {"id", "x1"}, {"status", "completed"},
                                        {"exitCode", 1}, {"aggregatedOutput", "boom"}}}}),
      note("item/started", msg_item("m2", nullptr, "")),
      note("item/agentMessage/delta", {{"itemId", "m2"}, {"delta", "after"}}),
      note("item/completed", msg_item("m2", nullptr, "after the tool")),
      note("item/started", {{"item", {{"type", "reasoning"}, {"id", "r1"}}}}),
      note("thread/tokenUsage/updated", {{"threadId", "t1"}}),
      note("turn/completed", {{"threadId", "other"}, {"turn", {{"status", "completed"}}}}),
      note("turn/completed", {{"threadId", "t1"}, {"turn", {{"status", "completed"}}}}),
  });
  auto deltas = events<AgentEvent::TextDelta>(out);
  // One commentary delta, two separators and "after". The text of m1 arrived only on completion
  // and is not sent as a delta.
  ASSERT_EQ(deltas.size(), 4u);
  EXPECT_EQ(deltas[0], (AgentEvent::TextDelta{"thinking aloud", "commentary"}));
  EXPECT_EQ(deltas[1], (AgentEvent::TextDelta{"\n\n", std::nullopt}));  // m1 after streamed text
  EXPECT_EQ(deltas[2], (AgentEvent::TextDelta{"\n\n", std::nullopt}));  // m2
  EXPECT_EQ(deltas[3], (AgentEvent::TextDelta{"after", std::nullopt}));
  auto starts = events<AgentEvent::ToolStart>(out);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].name, "shell");
  EXPECT_EQ(starts[0].input, (json{{"command", "ls"}, {"cwd", "/w"}}));
  auto ends = events<AgentEvent::ToolEnd>(out);
  ASSERT_EQ(ends.size(), 1u);
  // The status says completed, but exit code 1 makes the command a failure.
  EXPECT_FALSE(ends[0].ok);
  EXPECT_EQ(ends[0].output, "boom");
  auto d = dones(out);
  ASSERT_EQ(d.size(), 1u);  // the other thread's completion is ignored
  EXPECT_EQ(d[0].outcome, "completed");
  // Taken from the completed item and not from the deltas, which brought only "after". Neither the
  // commentary nor the text before the tool is in it.
  EXPECT_EQ(d[0].text, "after the tool");
  EXPECT_EQ(d[0].usage, json(nullptr));
  // The end of the turn clears the turn id and the collected texts, so the next turn begins with
  // none of them.
  EXPECT_FALSE(st.turn_id);
  EXPECT_TRUE(st.final_texts.empty());
}

TEST(CodexMap, FailuresAndRetries) {
  TurnState st;
  // The first error will be retried and becomes an event; the turn goes on. The second has its
  // message directly in the params and is kept for the failed turn that follows, which has no
  // error of its own. The next failed turn brings "own", and that is used.
  auto out = feed(st, {
      note("error", {{"error", {{"message", "overloaded"}}}, {"willRetry", true}}),
      note("error", {{"message", "gave up"}}),
      note("turn/completed", {{"turn", {{"status", "failed"}}}}),
      note("turn/completed", {{"turn", {{"status", "failed"}, {"error", {{"message", "own"}}}}}}),
      note("turn/completed", {{"turn", {{"status", "interrupted"}}}}),
  });
  auto retries = events<AgentEvent::Retrying>(out);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].message, "overloaded");
  auto d = dones(out);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].outcome, "failed");
  EXPECT_EQ(d[0].error, "gave up");
  EXPECT_EQ(d[1].error, "own");
  EXPECT_EQ(d[2].outcome, "aborted");
  // An interrupted turn reports no error, although errors were seen earlier in the same state.
  EXPECT_FALSE(d[2].error);
}

TEST(CodexMap, ToolEndsByItemType) {
  struct Case {
    json item;
    bool ok;
    std::string output;
    size_t images;
  };
  // Changed files are listed by path, one to a line, and the entry without a path is passed over.
  // An exit code of 0.5 does not make the command fail. A web search without a status counts as
  // completed. A failure object outweighs the status "completed" for an image, while a successful
  // image gives its revised prompt as the output.
  const Case cases[] = {
      {{{"type", "fileChange"}, {"status", "completed"}, {"changes", json::parse(R"([{"path":"a"},{"x":1},{"path":"b"}])")}}, true, "a\nb", 0},
      {{{"type", "commandExecution"}, {"status", "completed"}, {"exitCode", 0.5}}, true, "", 0},
      {{{"type", "commandExecution"}, {"status", "declined"}}, false, "", 0},
      {{{"type", "webSearch"}}, true, "completed", 0},
      {{{"type", "mcpToolCall"}, {"status", "failed"}, {"result", nullptr}, {"error", {{"message", "no server"}}}}, false, "no server", 0},
      {{{"type", "imageGeneration"}, {"status", "completed"}, {"failure", {{"type", "blocked"}}}}, false, "blocked", 0},
      {{{"type", "imageGeneration"}, {"status", "completed"}, {"result", "data:image/webp;base64,AAAA"}, {"revisedPrompt", "a cat"}}, true, "a cat", 1},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so the end of a tool is shown to need no earlier start.
    TurnState st;
    st.output_limit = 1000;
    auto out = map_notification("item/completed", {{"item", c.item}}, st);
    auto ends = events<AgentEvent::ToolEnd>(out);
    ASSERT_EQ(ends.size(), 1u) << c.item.dump();
    EXPECT_EQ(ends[0].ok, c.ok) << c.item.dump();
    EXPECT_EQ(ends[0].output, c.output) << c.item.dump();
    EXPECT_EQ(ends[0].images.size(), c.images) << c.item.dump();
  }
}

TEST(CodexMap, ImagesFromDataUrls) {
  // Empty input is no image at all, as opposed to an image with empty data.
  EXPECT_FALSE(image_from_data_url(""));
  // A data URL that names no type keeps an empty one; the default type is not put in.
  auto a = image_from_data_url("data:;base64,QQ==");
  EXPECT_EQ(a->mime_type, "");
  EXPECT_EQ(a->data, "QQ==");
  // Text without the "data:" prefix is taken as bare base64 and is assumed to be PNG.
  auto b = image_from_data_url("QUJD");
  EXPECT_EQ(b->mime_type, "image/png");
  EXPECT_EQ(b->data, "QUJD");
  // Without the ";base64," marker the type is still read, but the whole URL is kept as the data.
  auto c = image_from_data_url("data:image/png,xyz");
  EXPECT_EQ(c->mime_type, "image/png");
  EXPECT_EQ(c->data, "data:image/png,xyz");
  std::string prefix = "data:image/png;base64,";
  // The limit is inclusive and counts the encoded characters without the prefix.
  auto fits = image_from_data_url(prefix + std::string(kImageDataLimit, 'A'));
  EXPECT_FALSE(fits->omitted);
  EXPECT_EQ(fits->data.size(), kImageDataLimit);
  // One character more and the data is dropped, yet an image marked as omitted remains, so a
  // reader can tell that there was one.
  auto over = image_from_data_url(prefix + std::string(kImageDataLimit + 1, 'A'));
  EXPECT_TRUE(over->omitted);
  EXPECT_TRUE(over->data.empty());
  // Neither a result nor a path gives no image, and a path that cannot be read is treated
  // likewise, without an error.
  EXPECT_EQ(image_item(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(image_item(std::nullopt, std::string("/nonexistent/x.png")), std::nullopt);
}

TEST(CodexRequests, WhatEachServerRequestBecomes) {
  // Points into its argument, so it is used on named results that outlive the pointer. It is null
  // when the request became something else.
  auto perm = [](const ServerRequest& r) { return std::get_if<PermissionAsk>(&r); };
  auto a = classify_request("item/commandExecution/requestApproval", {{"reason", "why"}}, 0);
  ASSERT_TRUE(perm(a));
  EXPECT_EQ(perm(a)->title, "why");
  // A command given as a plain string is not used for the title, which stays empty when there is
  // no reason either.
  auto b = classify_request("execCommandApproval", {{"command", "ls"}}, 0);
  EXPECT_EQ(perm(b)->title, "");
  EXPECT_EQ(perm(b)->approval.kind, Approval::Kind::Legacy);
  // The strings of the array are joined with spaces and the number is skipped: "ls", 1, "-l" gives
  // "ls -l".
  auto c = classify_request("execCommandApproval", {{"command", json::array({"ls", 1, "-l"})}}, 0);
  EXPECT_EQ(perm(c)->title, "ls -l");
  // An elicitation without form fields is a plain yes or no, so it can be asked as a permission.
  // Entries of persist that are not strings are left out, and a missing message becomes "confirm".
  auto d = classify_request("mcpServer/elicitation/request",
                            {{"serverName", "db"}, {"_meta", {{"persist", json::array({"session", 3})}}}}, 0);
  ASSERT_TRUE(perm(d));
  EXPECT_EQ(perm(d)->tool, "mcp:db");
  EXPECT_EQ(perm(d)->title, "confirm");
  EXPECT_EQ(perm(d)->approval.persist, std::vector<std::string>{"session"});
  // A single property is enough to make it a form, which is declined whatever the property holds.
  auto e = classify_request("mcpServer/elicitation/request", {{"requestedSchema", {{"properties", {{"x", 1}}}}}}, 0);
  ASSERT_TRUE(std::get_if<DirectReply>(&e));
  EXPECT_EQ(std::get<DirectReply>(e).result, (json{{"action", "decline"}, {"content", nullptr}}));
  // The third argument is the current time; a negative one is raised to 0.
  auto t = classify_request("currentTime/read", nullptr, -5);
  EXPECT_EQ(std::get<DirectReply>(t).result, (json{{"currentTimeAt", 0}}));
  auto u = classify_request("fs/readFile", nullptr, 0);
  EXPECT_EQ(std::get<ErrorReply>(u).code, -32601);
  EXPECT_EQ(std::get<ErrorReply>(u).message, "unsupported headless request");
  // Keys are the JSON text of the id, so the number 12 and the string "12" stay two different
  // requests.
  EXPECT_EQ(request_key(12), "12");
  EXPECT_EQ(request_key("12"), "\"12\"");
}

TEST(CodexRequests, QuestionsAreNumberedByPosition) {
  // The first question is blank and the third has no options, so neither can be asked. The second
  // uses "prompt" in place of "question" and has padding to trim.
  auto params = json::parse(R"({"questions": [
    {"question": "   ", "options": [{"label": "a"}]},
    {"prompt": " Which? ", "header": " H ", "multiSelect": true,
     "options": [{"label": " x (Recommended) "}, {"label": ""}, {"label": "y", "description": " d ", "recommended": false}]},
    {"question": "no options", "options": []}]})");
  auto items = question_items(params);
  ASSERT_EQ(items.size(), 1u);
  // Numbered by its place in the request, not in the result: the dropped first question still
  // takes q1. Answers are sent back under these ids, so they must not shift.
  EXPECT_EQ(items[0].id, "q2");
  EXPECT_EQ(items[0].prompt, "Which?");
  EXPECT_EQ(items[0].header, "H");
  EXPECT_TRUE(items[0].multi_select);
  // Three options came in, and the one with the empty label was dropped.
  ASSERT_EQ(items[0].options.size(), 2u);
  // Nothing but "(Recommended)" in the label says so here; the other option states false outright.
  EXPECT_TRUE(items[0].options[0].recommended);
  EXPECT_EQ(items[0].options[1].description, "d");
  EXPECT_FALSE(items[0].options[1].recommended);
  // With no question left it is still a QuestionAsk, with an empty list, and not an error.
  auto none = classify_request("item/tool/requestUserInput", {{"questions", json::array({{{"question", "q"}}})}}, 0);
  EXPECT_TRUE(std::get<QuestionAsk>(none).questions.empty());
}

TEST(CodexApprovals, ReplyShapes) {
  using K = Approval::Kind;
  struct Case {
    Approval a;
    Decision d;
    json want;
  };
  // The older approval requests use other words for the same decisions. For an elicitation,
  // allowing the session is passed on only if the server offered "session" in persist; otherwise
  // it becomes a plain accept. A denial sends null content, an acceptance an empty object.
  const Case cases[] = {
      {{K::Current, {}, 0}, Decision::Allow, {{"decision", "accept"}}},
      {{K::Current, {}, 0}, Decision::AllowSession, {{"decision", "acceptForSession"}}},
      {{K::Current, {}, 0}, Decision::Deny, {{"decision", "decline"}}},
      {{K::Legacy, {}, 0}, Decision::Allow, {{"decision", "approved"}}},
      {{K::Legacy, {}, 0}, Decision::AllowSession, {{"decision", "approved_for_session"}}},
      {{K::Legacy, {}, 0}, Decision::Deny, {{"decision", "denied"}}},
      {{K::Elicitation, {}, 0}, Decision::AllowSession, {{"action", "accept"}, {"content", json::object()}}},
      {{K::Elicitation, {"session"}, 0}, Decision::AllowSession,
       {{"action", "accept"}, {"content", json::object()}, {"_meta", {{"persist", "session"}}}}},
      {{K::Elicitation, {}, 0}, Decision::Deny, {{"action", "decline"}, {"content", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_result(c.a, c.d), c.want) << c.want.dump();
  EXPECT_EQ(answers_result({{"q1", {"a", "b"}}}), json::parse(R"({"answers":{"q1":{"answers":["a","b"]}}})"));
}

}  // namespace
}  // namespace runner::drivers::codex

namespace runner::drivers::codex {
namespace {

// Turns messages into text so that two lists can be compared as one string. A delta "x" without a
// phase becomes "text[x|-]".
std::string dump_msgs(const std::vector<DriverMsg>& msgs) {
  std::string s;
  for (const auto& m : msgs) {
    if (auto* e = m.get<DriverMsg::Event>()) {
      if (auto* t = e->event.get<AgentEvent::TextDelta>()) s += "text[" + t->text + "|" + t->phase.value_or("-") + "]";
      if (auto* r = e->event.get<AgentEvent::Reasoning>()) s += "reasoning[" + r->text + "]";
    } else {
      s += "other";
    }
  }
  return s;
}

TEST(CodexMapFast, DeltaLinesMapAsTheGeneralPathDoes) {
  // Real lines from two recordings, then hand-made ones for the edges below.
  std::vector<std::string> lines;
  for (const char* f : {"codex-two-turns.jsonl", "codex-accept.jsonl"}) {
    std::ifstream in(std::string(CORVANE_AGENTS_DATA) + "/" + f);
    std::string line;
    while (std::getline(in, line)) {
      auto rec = json::parse(line);
      // Dumped again, so the line is compact and its keys are sorted, whatever the recording
      // looked like.
      if (rec["dir"] == "<-") lines.push_back(rec["msg"].dump());
    }
  }
  // Five edges: another thread, a commentary item, reasoning, a delta that is not a string, and a
  // message with an id. The fast path may decline a line, but whatever it takes has to match.
  lines.push_back(R"({"method":"item/agentMessage/delta","params":{"threadId":"other","delta":"x"}})");
  lines.push_back(R"({"method":"item/agentMessage/delta","params":{"itemId":"c1","delta":"commentary"}})");
  lines.push_back(R"({"method":"item/reasoning/textDelta","params":{"delta":"why"}})");
  lines.push_back(R"({"method":"item/agentMessage/delta","params":{"delta":7}})");
  lines.push_back(R"({"id":3,"method":"item/agentMessage/delta","params":{"delta":"a request"}})");
  size_t fast_hits = 0;
  for (const auto& l : lines) {
    // Two equal states, because both paths change the one they are given and must not see each
    // other's changes.
    TurnState a, b;
    // Set by hand, since each line gets new states and the earlier messages that would fill them
    // are not replayed.
    a.thread_id = b.thread_id = "01a28b4a-9bb9-73a1-90e6-a46c438498f2";
    a.commentary_items = b.commentary_items = {"c1"};
    auto fast = map_delta_text(l, a);
    // No value means the line is left to the general path, so there is nothing to compare.
    if (!fast) continue;
    ++fast_hits;
    auto v = json::parse(l);
    auto general = map_notification(v["method"].get<std::string>(), v.value("params", json(nullptr)), b);
    EXPECT_EQ(dump_msgs(*fast), dump_msgs(general)) << l;
    // This flag decides whether a later message is preceded by a blank line, so the paths have to
    // agree on it as well as on their output.
    EXPECT_EQ(a.streamed, b.streamed) << l;
  }
  // Without a lower bound the test would also pass if the fast path declined every line.
  EXPECT_GE(fast_hits, 10u) << "the recorded deltas take the fast path";
}

}  // namespace
}  // namespace runner::drivers::codex
