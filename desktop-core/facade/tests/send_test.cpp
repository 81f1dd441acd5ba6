#include "desktop-core/facade/tests/net_fixture.h"
#include "desktop-core/kernel/account_tasks.h"

#include <set>

#include "desktop-core/outbox/deliver.h"

namespace desktop_core::facade::tests {
namespace {

using Sending = NetCore;

// The message takes its uploaded files out of the composer and, with
// clearDraft, the draft goes in the same commit that queues it.
TEST_F(Sending, SendTakesStagedFilesAndTheDraft) {
  ASSERT_TRUE(command("conv.saveDraft", json{{"convStreamId", "group:g1"}, {"text", "draft"}}).ok());
  auto st = command("conv.stageAttachment", json{{"convStreamId", "group:g1"}, {"files", json::array({file("a.txt", "alpha")})}});
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  auto up = settled();
  ASSERT_EQ(up["staged"].size(), 1u);
  std::string id = up["staged"][0]["attachment_id"].get<std::string>();

  // A preparation that fails (the long text's upload is refused) queues
  // nothing and keeps draft and files.
  api_.respond("POST", "/api/app/uploads",
               json{{"status", 403}, {"body", {{"error", {{"code", "forbidden"}, {"message", "no"}}}}}});
  auto refused = command("conv.sendMessage", json{{"convStreamId", "group:g1"}, {"content", std::string(9000, 'x')},
                                                  {"attachmentIds", json::array({id})}, {"clearDraft", true}});
  ASSERT_FALSE(refused.ok());
  auto kept = staged();
  EXPECT_EQ(kept["draft"]["text"], "draft");
  EXPECT_EQ(kept["staged"].size(), 1u);

  // The server turns the message away for now, so it is still queued when the
  // outbox is listed (an answered one leaves the outbox at once).
  api_.respond("POST", "/api/app/groups/g1/messages", json{{"status", 503}, {"body", json::object()}}, 100);
  auto sent = command("conv.sendMessage", json{{"convStreamId", "group:g1"}, {"content", "hi"},
                                               {"attachmentIds", json::array({id, "not-staged"})}, {"clearDraft", true}});
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(sent->data["content"], "hi");
  ASSERT_EQ(sent->data["attachments_preview"].size(), 1u);
  EXPECT_EQ(sent->data["attachments_preview"][0]["id"], id);
  auto after = staged();
  EXPECT_TRUE(after["draft"].is_null());
  EXPECT_EQ(after["staged"], json::array());
  auto listed = run(core_->run_call(CallerContext{"main", std::nullopt, std::nullopt, ""}, "conv.listOutbox",
                                    json{{"workspaceId", "w1"}}, MethodKind::kQuery));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->data.size(), 1u);
  EXPECT_EQ(listed->data[0]["local_id"], sent->data["local_id"]);
}


// Each parameter of the call, under either of its keys, reaches the queued item
// that JavaScript gets and the body that is posted, as it was given.
TEST_F(Sending, EveryParameterIsCarriedToTheItemAndThePost) {
  const json entities = json::array({{{"type", "mention"}, {"kind", "member"}, {"id", "u9"}, {"name", "Ann"},
                                      {"offset", 0}, {"length", 4}}});
  const json reply = {{"message_id", "m7"}, {"sender_name", "Bo"}, {"sender_kind", "user"}, {"excerpt", "earlier"}};
  struct Case {
    const char* what;
    json params;
    std::string root;  // a conversation each: one's retries do not hold up the other
    bool voice;
  };
  std::vector<Case> cases = {
      {"camelCase keys",
       {{"convStreamId", "thread:g1:r1"}, {"content", "@Ann one"}, {"entities", entities},
        {"attachmentIds", json::array({"att_9"})}, {"replyTo", reply}, {"threadRootId", "r1"}, {"hasVoiceInput", true}},
       "r1", true},
      {"snake_case keys",
       {{"conv_stream_id", "thread:g1:r2"}, {"content", "@Ann two"}, {"entities", entities},
        {"attachment_ids", json::array({"att_9"})}, {"reply_to", reply}, {"thread_root_id", "r2"},
        {"has_voice_input", false}},
       "r2", false},
  };
  auto scope = core_->shared()->current_scope();
  ASSERT_TRUE(scope);
  // The server turns the posts away, so the items stay to be looked at.
  api_.respond("POST", "/api/app/groups/g1/messages", json{{"status", 503}, {"body", json::object()}}, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = command("conv.sendMessage", c.params);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    const json& item = sent->data;
    std::set<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"local_id", "conv_stream_id", "workspace_id", "content", "entities",
                                           "attachment_ids", "attachments_preview", "reply_to", "thread_root_id",
                                           "status", "created_at"}));
    EXPECT_EQ(item["conv_stream_id"], "thread:g1:" + c.root);
    EXPECT_EQ(item["workspace_id"], "w1");
    EXPECT_EQ(item["content"], c.params["content"]);
    EXPECT_EQ(item["entities"], entities);
    EXPECT_EQ(item["attachment_ids"], json::array({"att_9"}));
    EXPECT_EQ(item["attachments_preview"], json::array());
    EXPECT_EQ(item["reply_to"], reply);
    EXPECT_EQ(item["thread_root_id"], c.root);
    EXPECT_EQ(item["status"], "sending");
    auto entry = outbox::account_outbox(scope)->find(item["local_id"].get<std::string>());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->item.has_voice_input, c.voice);

    std::optional<json> posted;
    ASSERT_TRUE(corvane_testing::eventually([&] {
      for (const auto& r : api_.requests_to("/api/app/groups/g1/messages")) {
        if (r.value("method", "") != "POST") continue;  // the thread's page checks read the same path
        auto body = json::parse(r.value("body", ""));
        if (body.value("content", "") == c.params["content"]) posted = body;
      }
      return posted.has_value();
    }, 20s));
    EXPECT_EQ(*posted, (json{{"content", c.params["content"]},
                             {"attachment_ids", json::array({"att_9"})},
                             {"entities", json::array({{{"type", "mention"}, {"start", 0}, {"end", 4},
                                                        {"data", {{"kind", "user"}, {"id", "u9"}}}}})},
                             {"thread_root_id", c.root},
                             {"reply_to_id", "m7"}}));
  }
}

TEST_F(Sending, OpenAndLoadOlderAnswerFromTheStore) {
  auto q = [&](const std::string& m, json p) {
    p["workspaceId"] = "w1";
    return run(core_->run_call(CallerContext{"main", std::nullopt, std::nullopt, ""}, m, p, MethodKind::kQuery));
  };
  auto open = q("conv.open", json{{"convStreamId", "group:g1"}});
  ASSERT_TRUE(open.ok()) << open.error().to_string();
  EXPECT_EQ(open->data["conv_stream_id"], "group:g1");
  EXPECT_TRUE(open->data["messages"].is_array());
  EXPECT_EQ(open->data["outbox"], json::array());
  auto again = q("conv.open", json{{"convStreamId", "group:g1"}});
  ASSERT_TRUE(again.ok());
  auto older = command("conv.loadOlder", json{{"convStreamId", "group:g1"}});
  ASSERT_TRUE(older.ok()) << older.error().to_string();
  EXPECT_EQ(older->data, (json{{"loaded", true}}));
  auto closed = command("conv.close", json{{"convStreamId", "group:g1"}});
  ASSERT_TRUE(closed.ok());
}

// A read mark a window sends through `api.request` holds the scope's read-mark
// count while it is in flight, as the core's own marks do, and gives it back
// however the request ends.
TEST_F(Sending, ReadMarksThroughApiRequestHoldTheScopeCount) {
  auto scope = core_->shared()->current_scope();
  ASSERT_TRUE(scope);
  auto& count = desktop_core::scope::task_state(*scope).read_state;
  struct Case {
    const char* name;
    json answer;
    bool ok;
  };
  const Case cases[] = {
      {"answered", json{{"status", 200}, {"delay_ms", 600}, {"body", {{"ok", true}}}}, true},
      {"refused", json{{"status", 500}, {"delay_ms", 600}, {"body", {{"error", {{"code", "boom"}, {"message", "no"}}}}}},
       false},
  };
  for (const auto& c : cases) {
    api_.respond("POST", "/api/app/activity/read", c.answer);
    auto call = asio::co_spawn(io_,
                               wrap(core_->run_call(CallerContext{"main", std::nullopt, std::nullopt, ""}, "api.request",
                                                    json{{"workspaceId", "w1"},
                                                         {"method", "POST"},
                                                         {"path", "/api/app/activity/read"},
                                                         {"body", {{"conv_stream_id", "group:g1"}}}},
                                                    MethodKind::kCommand)),
                               asio::use_future);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (count.get() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(count.get(), 1u) << c.name << ": in flight";
    auto done = corvane_testing::get_within(std::move(call), 30s);
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(done->ok(), c.ok) << c.name;
    EXPECT_EQ(count.get(), 0u) << c.name << ": ended";
  }
}

}  // namespace
}  // namespace desktop_core::facade::tests
