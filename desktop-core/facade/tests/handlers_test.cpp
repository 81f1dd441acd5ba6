/*
 * Calls the facade's handlers by method name through a core on doubles and compares error codes,
 * messages, data and revisions. Refusals are laid out as tables of parameters with the expected
 * code and text, and a loop runs the rows against one core. Accepted calls are checked step by
 * step, often relying on the state an earlier call left. Two derived fixtures change the wiring
 * before the core starts: one fills the shared services with a request environment, the other adds
 * a telemetry service to the kernel's dependencies.
 */
#include <fstream>

#include "desktop-core/facade/tests/fixture.h"

namespace desktop_core::facade::tests {
namespace {

using Handlers = CoreFixture;

// Every handler's parameter errors, signed in, from a window that entered no space.
TEST_F(Handlers, ParameterErrorsAreExact) {
  start();
  // Methods such as workspace.list and api.request answer not_signed_in without an account, and an
  // answer like that would hide the parameter errors this test is after.
  ASSERT_TRUE(sign_in());
  const auto Q = MethodKind::kQuery;
  const auto C = MethodKind::kCommand;
  // The rows for reads scoped to a space expect this code. workspace.activate and
  // host.connectSpace report an absent workspaceId as missing_parameter instead.
  const char* kNoSpace = "missing_workspace_id";
  // A row is one call that must fail. Neighbouring rows also fix the order of the checks by adding
  // one parameter at a time: conv.toggleReaction without messageId and emoji reports messageId,
  // and once messageId is there it reports emoji. Keep that order when a handler changes, or the
  // message for a request with several faults changes too.
  struct Case {
    MethodKind kind;
    const char* method;
    json params;
    const char* code;
    const char* message;
  } cases[] = {
      {Q, "inbox.open", json::object(), kNoSpace, "workspaceId is required"},
      {Q, "inbox.open", json{{"workspaceId", ""}}, kNoSpace, "workspaceId is required"},
      {Q, "conv.open", json{{"workspaceId", "w1"}}, "missing_parameter", "missing `convStreamId`"},
      // A camelCase member of the wrong type does not fall back to its snake_case twin.
      {Q, "conv.open", json{{"workspaceId", "w1"}, {"convStreamId", 7}, {"conv_stream_id", "group:g"}},
       "missing_parameter", "missing `convStreamId`"},
      {Q, "conv.getDraft", json{{"workspaceId", "w1"}, {"convStreamId", ""}}, "missing_parameter",
       "missing `convStreamId`"},
      {Q, "search.queryLocal", json{{"query", "x"}}, kNoSpace, "workspaceId is required"},
      {Q, "conv.listOutbox", json::object(), kNoSpace, "workspaceId is required"},
      {C, "workspace.activate", json::object(), "missing_parameter", "missing `workspaceId`"},
      {C, "workspace.activate", json{{"workspaceId", "nope"}}, "unknown_workspace", "not one of this account's spaces"},
      {C, "auth.checkInviteCode", json::object(), "missing_parameter", "missing `code`"},
      {C, "auth.submitInviteCode", json{{"code", ""}}, "missing_parameter", "missing `code`"},
      {C, "settings.setAppearance", json{{"locale", "fr"}, {"theme", "dark"}}, "unsupported_locale",
       "unsupported locale"},
      {C, "inbox.setPreference", json{{"workspaceId", "w1"}}, "missing_parameter", "missing `rowKey`"},
      {C, "inbox.setPreference", json{{"workspaceId", "w1"}, {"rowKey", "session:s1"}}, "invalid_row_key",
       "inbox row_key must be agent:<id> | group:<id> | direct:<id>, got `session:s1`"},
      {C, "inbox.markRead", json{{"workspaceId", "w1"}}, "missing_parameter", "missing `convStreamId`"},
      {C, "conv.prepareSession", json{{"workspaceId", "w1"}}, "missing_parameter", "missing `sessionId`"},
      {C, "conv.prepareSession", json{{"workspaceId", "w1"}, {"sessionId", "s1"}, {"agent", {{"id", 5}}}},
       "invalid_agent", "the topic's agent is missing"},
      {C, "conv.prepareDirect", json{{"workspaceId", "w1"}, {"peer", {{"user_id", ""}}}}, "invalid_peer",
       "the direct peer is missing"},
      {C, "conv.toggleReaction", json{{"workspaceId", "w1"}, {"convStreamId", "group:g"}}, "missing_parameter",
       "missing `messageId`"},
      {C, "conv.toggleReaction", json{{"workspaceId", "w1"}, {"convStreamId", "group:g"}, {"messageId", "m"}},
       "missing_parameter", "missing `emoji`"},
      {C, "conv.saveDraft", json{{"workspaceId", "w1"}}, "missing_parameter", "missing `convStreamId`"},
      {C, "computer.setPaused", json{{"paused", "true"}}, "invalid_paused", "paused must be a boolean"},
      {C, "computer.setPaused", json::object(), "invalid_paused", "paused must be a boolean"},
      {C, "host.openPermissionSettings", json{{"kind", "camera"}}, "invalid_permission_kind",
       "unknown permission kind `camera`"},
      {C, "host.revealWorkspaceFile", json{{"computerId", "c"}}, "missing_parameter", "missing `filePath`"},
      {C, "host.connectSpace", json::object(), "missing_parameter", "missing `workspaceId`"},
      {C, "analytics.screen", json{{"screen", "Inbox"}}, "invalid_screen", "`Inbox` is not a page name"},
      {C, "analytics.screen", json{{"screen", ""}}, "invalid_screen", "`` is not a page name"},
      {C, "analytics.record", json{{"properties", json::object()}}, "missing_parameter", "missing `event`"},
      {C, "system.downloadAttachment", json{{"url", "/_media/files/k/a.txt"}}, "missing_parameter",
       "missing `destPath`"},
      {C, "system.downloadAttachment", json{{"url", "https://evil.example/a"}, {"destPath", "/tmp/a"}},
       "invalid_download_url", "only Corvane attachment files can be downloaded"},
      {C, "system.downloadAttachment", json{{"url", "/_media/files/k/a"}, {"destPath", "rel/a"}},
       "invalid_download_path", "the save path is not a file path"},
      {C, "system.downloadAttachment", json{{"url", "/_media/files/k/a"}, {"destPath", "/"}}, "invalid_download_path",
       "the save path is not a file path"},
      {C, "system.downloadAttachment", json{{"url", "/_media/files/k/a"}, {"destPath", "/tmp/x/.."}},
       "invalid_download_path", "the save path is not a file path"},
      {C, "system.quickLookAttachment", json{{"url", "/_media/files/k/a.png"}, {"name", "a.png"}},
       "quick_look_unsupported", "not a document the preview opens"},
      {C, "transfer.upload", json{{"workspaceId", "w1"}, {"name", "a.png"}}, "missing_file",
       "`a.png` has neither a path nor data"},
  };
  for (const auto& c : cases) {
    auto r = call(c.kind, c.method, c.params);
    // This one is fatal because the next lines read r.error(), which needs a failed result. The
    // parameters are printed since several rows share a method name.
    ASSERT_FALSE(r.ok()) << c.method << " " << c.params.dump();
    EXPECT_EQ(r.error().code, c.code) << c.method << " " << c.params.dump();
    EXPECT_EQ(r.error().message, c.message) << c.method << " " << c.params.dump();
  }
  // The snake_case twin is read when the camelCase key is absent.
  auto twin = call(Q, "conv.getDraft", json{{"workspace_id", "w1"}, {"conv_stream_id", "group:g"}});
  // No draft was saved for this stream, so the read succeeds without one; an unread twin would
  // have given a missing parameter error instead.
  EXPECT_TRUE(twin.ok()) << twin.error().to_string();
}

// Takes one core from signed out to signed in and then into a space. The steps cannot be
// reordered, since the expected answers depend on what came before.
TEST_F(Handlers, AccountQueriesSignedOutAndIn) {
  start();
  // Taken before the first query and reused in the expected texts below, which also shows that
  // these queries leave the revision where it was.
  uint64_t rev = k()->current_rev();
  auto text = [&](const char* m) { return call_reply_text(call(MethodKind::kQuery, m)); };
  // The whole reply is compared as text, so key order and the absence of spaces are part of the
  // check.
  EXPECT_EQ(text("auth.getAccounts"), "{\"data\":[],\"ok\":true,\"rev\":" + std::to_string(rev) + "}");
  auto boot = call(MethodKind::kQuery, "auth.getBootstrap");
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(boot->data["accounts"], json::array());
  EXPECT_TRUE(boot->data["active_account_key"].is_null());
  EXPECT_TRUE(boot->data["shell"].is_null());
  EXPECT_EQ(boot->data["version"], "1.0.0");
  EXPECT_EQ(text("system.getAppInfo"), "{\"data\":{\"build\":1,\"platform\":\"linux\",\"stage\":\"prod\",\"version\":"
                                       "\"1.0.0\"},\"ok\":true,\"rev\":" +
                                           std::to_string(rev) + "}");
  // These two need an account, unlike auth.getAccounts, auth.getBootstrap and system.getAppInfo
  // above, which answer while signed out.
  for (const char* m : {"workspace.list", "workspace.getShell"})
    EXPECT_EQ(call(MethodKind::kQuery, m).error().code, "not_signed_in") << m;

  auto s = sign_in();
  ASSERT_TRUE(s);
  auto list = call(MethodKind::kQuery, "workspace.list");
  ASSERT_TRUE(list.ok());
  // Nothing is cached yet for the account, and that gives an empty list, not an error.
  EXPECT_EQ(list->data, json::array());
  // The first entry has a number for its id on purpose. It is still part of the answer, which is
  // why two workspaces are counted below, but it cannot become the active one.
  cache_spaces(s, json::array({json{{"id", 7}}, json{{"id", "w2"}, {"name", "Two"}}}));
  auto shell = call(MethodKind::kQuery, "workspace.getShell");
  ASSERT_TRUE(shell.ok());
  // A numeric first id is no active space.
  EXPECT_TRUE(shell->data["active_workspace_id"].is_null());
  EXPECT_EQ(shell->data["auth_state"], "confirmed");
  EXPECT_EQ(shell->data["workspaces"].size(), 2u);

  listener->take();
  auto act = call(MethodKind::kCommand, "workspace.activate", json{{"workspaceId", "w2"}});
  ASSERT_TRUE(act.ok()) << act.error().to_string();
  EXPECT_EQ(act->data["active_workspace_id"], "w2");
  // The reply carries the account scope's revision as it stands after the activation.
  EXPECT_EQ(act->rev, s->current_rev());
  // A window other than main enters the space without making it the active one.
  auto other = call(MethodKind::kCommand, "workspace.activate", json{{"workspaceId", "w2"}},
                    CallerContext{"side", std::nullopt, std::nullopt, ""});
  ASSERT_TRUE(other.ok());
}

// Whitespace alone counts as no text: with no quote beside it, the save removes the draft and
// answers null. The second save carries a quote, and its draft is kept and can be read back.
TEST_F(Handlers, DraftsSaveAndRemove) {
  start();
  auto s = sign_in();
  ASSERT_TRUE(s);
  // The variants are copies of this object, so the read at the end uses the same space and stream
  // without text or quote.
  json base{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}};
  auto blank = base;
  blank["text"] = "  \n ";
  // No draft exists at this point, so removing one that is not there also succeeds.
  auto removed = call(MethodKind::kCommand, "conv.saveDraft", blank);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_TRUE(removed->data.is_null());
  auto quoted = base;
  quoted["text"] = "";
  quoted["quote"] = "";
  auto kept = call(MethodKind::kCommand, "conv.saveDraft", quoted);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->data["quote"], "");
  auto read = call(MethodKind::kQuery, "conv.getDraft", base);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->data["draft"]["conv_stream_id"], "group:g1");
  EXPECT_EQ(read->data["staged"], json::array());
  auto inbox = call(MethodKind::kQuery, "inbox.open", json{{"workspaceId", "w1"}});
  ASSERT_TRUE(inbox.ok()) << inbox.error().to_string();
  // The draft saved for group:g1 does not create an inbox row.
  EXPECT_EQ(inbox->data["rows"], json::array());
  EXPECT_EQ(inbox->data["has_more"], false);
}

// The account's revision shows whether a write happened: the first call ends on some revision, and
// the same call again must answer that very number.
TEST_F(Handlers, PrepareWritesTheRecordOnce) {
  start();
  auto s = sign_in();
  ASSERT_TRUE(s);
  json p{{"workspaceId", "w1"}, {"sessionId", "s1"}, {"agent", {{"id", ""}}}};
  auto first = call(MethodKind::kCommand, "conv.prepareSession", p);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The stream id is the kind joined to the id that was passed in: s1 becomes session:s1.
  EXPECT_EQ(first->data, (json{{"convStreamId", "session:s1"}}));
  uint64_t after_write = s->current_rev();
  EXPECT_EQ(first->rev, after_write);
  auto second = call(MethodKind::kCommand, "conv.prepareSession", p);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->rev, after_write);  // nothing written
  auto direct = call(MethodKind::kCommand, "conv.prepareDirect",
                     json{{"workspaceId", "w1"}, {"peer", {{"user_id", "u9"}, {"name", "Nine"}}}});
  ASSERT_TRUE(direct.ok());
  // Built from the peer's user_id, not the name: u9 becomes direct:u9.
  EXPECT_EQ(direct->data, (json{{"convStreamId", "direct:u9"}}));
}

TEST_F(Handlers, SearchLimitsAndBlankQuery) {
  start();
  auto s = sign_in();
  ASSERT_TRUE(s);
  // A query of spaces is answered with an empty list, so a window need not filter it out before
  // calling.
  auto blank = call(MethodKind::kQuery, "search.queryLocal", json{{"workspaceId", "w1"}, {"query", "   "}});
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->data, json::array());
  // Zero, a large number, a negative, a fraction and a string: none of them makes the search fail.
  // Only success is checked, not which limit is applied in its place.
  for (json limit : {json(0), json(1000), json(-1), json(2.5), json("9")}) {
    // The query a"b has an unbalanced double quote, which must not turn into a search error.
    auto r = call(MethodKind::kQuery, "search.queryLocal",
                  json{{"workspaceId", "w1"}, {"query", "a\"b"}, {"limit", limit}});
    EXPECT_TRUE(r.ok()) << limit.dump() << " " << r.error().to_string();
  }
}

// No account is signed in here: appearance belongs to the kernel's preferences and not to an
// account scope.
TEST_F(Handlers, AppearanceKeepsEverythingOnARefusedLocale) {
  start();
  // A copy by value, so the commands below cannot change it.
  auto before = core->kernel()->preferences();
  EXPECT_FALSE(call(MethodKind::kCommand, "settings.setAppearance", json{{"locale", "fr"}, {"theme", "dark"}}).ok());
  // The refused request also asked for the dark theme. The theme being unchanged shows that a bad
  // locale stops the whole request before any part of it is applied.
  EXPECT_EQ(core->kernel()->preferences().theme, before.theme);
  auto odd = call(MethodKind::kCommand, "settings.setAppearance", json{{"theme", "sepia"}});
  ASSERT_TRUE(odd.ok());
  // An unknown theme is handled differently from an unknown locale: "sepia" is accepted and
  // becomes "system".
  EXPECT_EQ(odd->data["theme"], "system");
  auto dark = call(MethodKind::kCommand, "settings.setAppearance", json{{"theme", "dark"}, {"locale", "system"}});
  ASSERT_TRUE(dark.ok());
  // The locale "system" is answered as the language it resolves to, here "en", while the theme is
  // answered as given.
  EXPECT_EQ(dark->data, (json{{"locale", "en"}, {"theme", "dark"}}));
  // The file is read right after the reply with no further polling, so the preferences must be on
  // disk by the time the command answers.
  std::ifstream saved(tmp / "v2" / "preferences.json");
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(text.find("\"dark\""), std::string::npos) << text;
}

}  // namespace
}  // namespace desktop_core::facade::tests

namespace desktop_core::facade::tests {
namespace {

// The request environment is put into services before start(), which hands services to the core.
// Since SetUp already starts the core, tests on this fixture go straight to sign_in() or a call.
struct ApiRequests : CoreFixture {
  void SetUp() override {
    CoreFixture::SetUp();
    services->requests = net::request::Env{
        std::make_shared<net::request::ClientSlot>(io.get_executor(), net::http::ClientOptions{}), clock};
    start();
  }
};

// Both kinds run the one passthrough, which refuses the routes other calls own
// before anything is sent.
TEST_F(ApiRequests, RefusedRoutesAndParams) {
  json inbox{{"method", "GET"}, {"path", "/api/app/views/inbox"}};
  // The same parameters appear again as the first table row. Signed out they give not_signed_in,
  // signed in they give message_path_forbidden, so the account is checked before the route.
  EXPECT_EQ(call(MethodKind::kQuery, "api.request", inbox).error().code, "not_signed_in");
  ASSERT_TRUE(sign_in());
  // A null message means that only the code is compared. The row with " get " and "?limit=5" is
  // still refused as /api/app/agents: spaces and lower case in the method do not avoid the match,
  // and the query string is left out of the path in the message.
  struct Case {
    json params;
    const char* code;
    const char* message;
  } cases[] = {
      {inbox, "message_path_forbidden",
       "`/api/app/views/inbox` is read and sent through inbox.* and conv.*, not api.request"},
      {json{{"method", " get "}, {"path", "/api/app/agents?limit=5"}}, "module_path_forbidden",
       "`/api/app/agents` belongs to a kernel module: ask the module's query, not api.request"},
      {json{{"path", "/api/app/groups"}}, "invalid_api_params", "missing field `method`"},
      {json{{"method", "GET"}, {"path", "/api/app/groups"}, {"query", "x=1"}}, "invalid_api_params", nullptr},
  };
  // The same rows run as a query and as a command, so a difference between the two kinds would
  // fail here.
  for (auto kind : {MethodKind::kQuery, MethodKind::kCommand}) {
    for (const auto& c : cases) {
      auto r = call(kind, "api.request", c.params);
      ASSERT_FALSE(r.ok()) << c.params.dump();
      EXPECT_EQ(r.error().code, c.code) << c.params.dump();
      if (c.message) {
        EXPECT_EQ(r.error().message, c.message);
      }
    }
  }
}

}  // namespace
}  // namespace desktop_core::facade::tests

#include "desktop-core/telemetry/service.h"

namespace desktop_core::facade::tests {
namespace {

// service is null until start() runs, because deps() creates it. The member keeps the same object
// that the kernel receives.
struct Analytics : CoreFixture {
  std::shared_ptr<telemetry::TelemetryService> service;
  KernelDeps deps() override {
    KernelDeps d = CoreFixture::deps();
    // The service and its HTTP client use the fixture's loop, and the service runs on the virtual
    // clock, so its work moves only as the test moves them.
    service = std::make_shared<telemetry::TelemetryService>(
        io.get_executor(), net::http::Client::make(io.get_executor(), net::http::ClientOptions{}), clock);
    d.telemetry = service;
    return d;
  }
};

// The window events go through the analytics contract; nothing needs an account.
TEST_F(Analytics, WindowEventsAreCheckedAgainstTheContract) {
  start();
  // The rows fail at different checks. page_opened has a proper properties object and is refused
  // for its name; file_preview_opened gets past the name and is refused because properties is
  // absent.
  struct Case {
    json params;
    const char* message;  // none: accepted
  } cases[] = {
      {json{{"event", "page_opened"}, {"properties", json::object()}}, "`page_opened` is not recorded by a window"},
      {json{{"event", "file_preview_opened"}}, "properties must be an object"},
  };
  for (const auto& c : cases) {
    auto r = call(MethodKind::kCommand, "analytics.record", c.params);
    ASSERT_FALSE(r.ok()) << c.params.dump();
    EXPECT_EQ(r.error().code, "invalid_analytics_event");
    EXPECT_EQ(r.error().message, c.message);
  }
  // Null and the number 5 are accepted like a known page, whereas the string "Inbox" is refused in
  // the parameter table above: only a string is held against the page names.
  for (json screen : {json("inbox"), json(nullptr), json(5)}) {
    auto r = call(MethodKind::kCommand, "analytics.screen", json{{"screen", screen}});
    ASSERT_TRUE(r.ok()) << screen.dump() << " " << r.error().to_string();
    EXPECT_EQ(r->data, (json{{"ok", true}}));
  }
}

}  // namespace
}  // namespace desktop_core::facade::tests
