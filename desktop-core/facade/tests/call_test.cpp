#include <set>
#include <string>
#include <vector>

#include "desktop-core/facade/catalog.h"
#include "desktop-core/facade/tests/fixture.h"

namespace desktop_core::facade::tests {
namespace {

TEST(Catalog, HoldsTheContractInTableOrder) {
  auto all = catalog::methods();
  ASSERT_EQ(all.size(), 72u);
  EXPECT_EQ(all.front().name, "auth.getBootstrap");
  EXPECT_EQ(all[61].name, "api.request");
  EXPECT_EQ(all[61].kind, MethodKind::kCommand);
  EXPECT_EQ(all[62].name, "billing.get");
  EXPECT_EQ(all.back().name, "speech.report");
  std::set<std::pair<int, std::string_view>> seen;
  size_t main_process = 0, handlers = 0;
  for (const auto& m : all) {
    EXPECT_TRUE(seen.insert({int(m.kind), m.name}).second) << m.name << " twice";
    EXPECT_FALSE(m.params.empty()) << m.name;
    EXPECT_FALSE(m.result.empty()) << m.name;
    main_process += m.main_process;
    handlers += m.handler != nullptr;
  }
  EXPECT_EQ(main_process, 11u);
  EXPECT_EQ(handlers, 10u);
  EXPECT_EQ(catalog::lookup(MethodKind::kQuery, "conv.sendMessage"), std::nullopt);
  ASSERT_TRUE(catalog::lookup(MethodKind::kQuery, "api.request"));
  ASSERT_TRUE(catalog::lookup(MethodKind::kCommand, "api.request"));
  EXPECT_EQ(catalog::lookup(MethodKind::kCommand, "conv.sendMessage")->result, "OutboxItem");
}

using Calls = CoreFixture;

TEST_F(Calls, NamesOutsideTheCoreAnswerUnknownExactly) {
  start();
  struct Case {
    MethodKind kind;
    const char* method;
    const char* reply;
  } cases[] = {
      {MethodKind::kQuery, "conv.sendMessage",
       R"({"error":{"category":"validation","code":"unknown_query","message":"unknown query `conv.sendMessage`","retryable":false},"ok":false})"},
      {MethodKind::kCommand, "conv.open",
       R"({"error":{"category":"validation","code":"unknown_command","message":"unknown command `conv.open`","retryable":false},"ok":false})"},
      {MethodKind::kCommand, "window.openDetached",
       R"({"error":{"category":"validation","code":"unknown_command","message":"unknown command `window.openDetached`","retryable":false},"ok":false})"},
      {MethodKind::kQuery, "system.getUpdateState",
       R"({"error":{"category":"validation","code":"unknown_query","message":"unknown query `system.getUpdateState`","retryable":false},"ok":false})"},
      {MethodKind::kQuery, "Conv.open",
       R"({"error":{"category":"validation","code":"unknown_query","message":"unknown query `Conv.open`","retryable":false},"ok":false})"},
      {MethodKind::kQuery, "conv.open ",
       R"({"error":{"category":"validation","code":"unknown_query","message":"unknown query `conv.open `","retryable":false},"ok":false})"},
      {MethodKind::kQuery, "",
       R"({"error":{"category":"validation","code":"unknown_query","message":"unknown query ``","retryable":false},"ok":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_reply_text(call(c.kind, c.method)), c.reply) << c.method;
  // Every main-process name, of its own kind, is unknown to the core.
  for (const auto& m : catalog::methods()) {
    if (!m.main_process) continue;
    auto r = call(m.kind, std::string(m.name));
    ASSERT_FALSE(r.ok()) << m.name;
    EXPECT_EQ(r.error().code, m.kind == MethodKind::kQuery ? "unknown_query" : "unknown_command");
  }
}

// A reply given without running the call is the one the call would give, and
// only names the core does not hold get one.
TEST_F(Calls, ReadyRepliesAreTheCallsOwn) {
  start();
  const std::vector<std::string> unknown = {"no.such", "", "Inbox.Open", "inbox.open ", "a\"b\\c\n\x01", "auth.no.such",
                                            "conv.sendMessage"};
  auto check = [&](const char* state) {
    for (auto kind : {MethodKind::kQuery, MethodKind::kCommand}) {
      for (const auto& m : catalog::methods())
        if (m.kind == kind) EXPECT_EQ(core->reply_now(m.name, kind), std::nullopt) << state << " " << m.name;
      for (const auto& name : unknown) {
        if (catalog::lookup(kind, name)) continue;
        auto ready = core->reply_now(name, kind);
        ASSERT_TRUE(ready) << state << " " << name;
        EXPECT_EQ(*ready, call_reply_text(call(kind, name))) << state << " " << name;
      }
    }
  };
  check("signed out");
  auto s = sign_in();
  ASSERT_TRUE(s);
  check("signed in");
  // A scope on its way out: the call itself decides what its calls answer.
  s->cancel_token().cancel();
  EXPECT_EQ(core->reply_now("no.such", MethodKind::kQuery), std::nullopt);
  // Names run outside any scope still get theirs.
  EXPECT_EQ(core->reply_now("auth.no.such", MethodKind::kQuery), call_reply_text(call(MethodKind::kQuery, "auth.no.such")));
}

// A call answered where it is asked gives the bytes the full call gives, for
// every name of the catalog and a few it does not hold, in every state of the
// account; the queries that cannot wait are among those answered so.
TEST_F(Calls, AnswersGivenAtOnceAreTheCallsOwn) {
  start();
  const std::string caller = R"({"windowId":"w1"})";
  const std::set<std::string_view> at_once = {"auth.getAccounts", "system.getAppInfo", "settings.getLanguage"};
  auto check = [&](const char* state, bool scope_leaving) {
    size_t answered = 0;
    for (auto kind : {MethodKind::kQuery, MethodKind::kCommand}) {
      std::vector<std::string> names = {"no.such", "auth.no.such"};
      for (const auto& m : catalog::methods())
        if (m.kind == kind) names.emplace_back(m.name);
      for (const auto& name : names) {
        auto now = core->answer_now(caller, name, "{}", kind);
        bool expected = !catalog::lookup(kind, name) || (kind == MethodKind::kQuery && at_once.count(name));
        if (scope_leaving && !name.starts_with("auth.")) expected = false;
        EXPECT_EQ(now.has_value(), expected) << state << " " << name;
        if (!now) continue;
        ++answered;
        auto full = drive(core->run_call_text(caller, name, "{}", kind));
        EXPECT_EQ(*now, full) << state << " " << name;
      }
    }
    EXPECT_GE(answered, 3u) << state;
  };
  check("signed out", false);
  auto s = sign_in();
  ASSERT_TRUE(s);
  check("signed in", false);
  // A scope on its way out: the full call decides, except for names run outside any scope.
  s->cancel_token().cancel();
  check("scope cancelled", true);
}

TEST_F(Calls, ModuleMethodsNeedTheCallersAccount) {
  start();
  const char* signed_out =
      R"({"error":{"category":"auth","code":"not_signed_in","message":"no signed-in account","retryable":false},"ok":false})";
  EXPECT_EQ(query("billing.get", json{{"workspaceId", "w1"}}), signed_out);
  auto s = sign_in();
  ASSERT_TRUE(s);
  CallerContext other{"main", desktop_core::account_key("https://corvane.app", "bob"), std::nullopt, ""};
  EXPECT_EQ(call_reply_text(call(MethodKind::kQuery, "billing.get", json{{"workspaceId", "w1"}}, other)), signed_out);
  auto mine = call(MethodKind::kQuery, "billing.get", json{{"workspaceId", "w1"}});
  // The double answers the operation; the call reaches it with the open scope.
  EXPECT_NE(mine.ok() ? std::string() : mine.error().code, "not_signed_in");
}

}  // namespace
}  // namespace desktop_core::facade::tests

namespace desktop_core::facade::tests {
namespace {

using Texts = CoreFixture;

// What JavaScript sends is read leniently: the call goes ahead with an empty
// context or empty params, and the reply is always a text.
TEST_F(Texts, BrokenContextsAndCutParamsStillReachTheHandler) {
  start();
  auto s = sign_in();
  ASSERT_TRUE(s);
  auto run = [&](std::string caller, std::string method, std::string params, MethodKind kind) {
    return drive(core->run_call_text(std::move(caller), std::move(method), std::move(params), kind));
  };
  const std::string missing_ws =
      R"({"error":{"category":"validation","code":"missing_workspace_id","message":"workspaceId is required","retryable":false},"ok":false})";
  const std::string missing_stream =
      R"({"error":{"category":"validation","code":"missing_parameter","message":"missing `convStreamId`","retryable":false},"ok":false})";
  struct Case {
    const char* caller;
    const char* params;
    const std::string* reply;
  } cases[] = {
      // A context that cannot be read loses its space (no space is entered yet to fall back on).
      {"not json", R"({"convStreamId":"group:g"})", &missing_ws},
      {R"({"windowId":"main","window_id":"main","workspaceId":"w1"})", R"({"convStreamId":"group:g"})", &missing_ws},
      {R"({"workspaceId":"w1"})", R"({"convStreamId":"group:g"})", &missing_ws},
      {"", "", &missing_ws},
      // A good context with its space: the params decide.
      {R"({"windowId":"main","workspaceId":"w1"})", R"({"convStreamId":"group:g"})", nullptr},
      {R"({"windowId":"main","workspaceId":"w1"})", R"({"convStreamId":["group:g")", &missing_stream},
      {R"({"windowId":"main","workspaceId":"w1"})", R"({"convStreamId":"group:g"} x)", &missing_stream},
      {R"({"windowId":"main","workspaceId":"w1"})", "", &missing_stream},
  };
  for (const auto& c : cases) {
    std::string reply = run(c.caller, "conv.getDraft", c.params, MethodKind::kQuery);
    if (c.reply)
      EXPECT_EQ(reply, *c.reply) << c.caller << " / " << c.params;
    else
      EXPECT_EQ(reply.rfind("{\"data\":{\"draft\":null", 0), 0u) << reply;
  }
  EXPECT_EQ(run("", "no.such", "", MethodKind::kQuery),
            R"({"error":{"category":"validation","code":"unknown_query","message":"unknown query `no.such`","retryable":false},"ok":false})");
  // Deep nesting is refused as text, not followed.
  std::string deep(100000, '[');
  EXPECT_EQ(run(R"({"windowId":"main","workspaceId":"w1"})", "conv.getDraft", deep, MethodKind::kQuery), missing_stream);
}

}  // namespace
}  // namespace desktop_core::facade::tests

namespace desktop_core::facade::tests {
namespace {

using Flush = CoreFixture;

// A send that never ends does not hold the flush past its 2 seconds.
TEST_F(Flush, GivesUpAfterTwoSeconds) {
  auto gate = std::make_shared<base::async::Notify>();
  bool sent = false;
  services->send_analytics_batch = [gate, &sent]() -> asio::awaitable<void> {
    sent = true;
    co_await gate->notified();
  };
  start();
  auto f = asio::co_spawn(io, wrapped(core->flush_analytics()), asio::use_future);
  for (int i = 0; i < 5; ++i) {
    poll();
    EXPECT_NE(f.wait_for(0ms), std::future_status::ready);
    clock->advance(300ms);
  }
  clock->advance(600ms);
  for (int i = 0; i < 50 && f.wait_for(0ms) != std::future_status::ready; ++i) poll();
  EXPECT_EQ(f.wait_for(0ms), std::future_status::ready);
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace desktop_core::facade::tests
