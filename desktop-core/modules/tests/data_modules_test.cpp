// Agents, billing and members against the fake API: the query, the cache and
// its age, the announcements, and the bus reactions of each module's task; the
// connector and computer watchers.
#include "desktop-core/modules/data_modules.h"

#include "desktop-core/modules/tests/fixture.h"

namespace desktop_core::modules::testing {
namespace {

using ui_events::UiEventKind;

struct ModuleCase {
  DataModule module;
  const char* name;
  const char* request_path;  // as the fake logs it, without the query
  const char* path_key;
  const char* answer_path;
};
const ModuleCase kModules[] = {
    {DataModule::kAgents, "agents", "/api/app/agents", "/api/app/agents?limit=100", "/api/app/agents"},
    {DataModule::kBilling, "billing", "/api/app/billing/status", "/api/app/billing/status", "/api/app/billing/status"},
    {DataModule::kMembers, "members", "/api/app/workspaces/w1/members", "/api/app/workspaces/w1/members",
     "/api/app/workspaces/w1/members"},
};

class DataModules : public ModuleAccount {
 protected:
  Result<json> get(DataModule m, json params, std::string trace = "trace-get") {
    return run(data_get(m, scope_, std::move(params), std::move(trace)));
  }
  size_t all_module_requests() {
    size_t n = 0;
    for (const auto& r : api_.requests()) {
      std::string p = r.value("path", "");
      if (p.rfind("/api/app/agents", 0) == 0 || p.rfind("/api/app/billing", 0) == 0 ||
          p.rfind("/api/app/workspaces", 0) == 0)
        ++n;
    }
    return n;
  }
};

TEST_F(DataModules, RefusedParamsTouchNeitherStoreNorNetwork) {
  const json missing[] = {json::object(), json{{"workspaceId", ""}}, json{{"workspaceId", 5}},
                          json{{"workspace_id", "w1"}}, json(nullptr), json::array({"w1"})};
  for (const auto& m : kModules) {
    for (const auto& p : missing) {
      SCOPED_TRACE(std::string(m.name) + " " + p.dump());
      auto r = get(m.module, p);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, "missing_parameter");
      EXPECT_EQ(r.error().message, "missing `workspaceId`");
      EXPECT_EQ(r.error().category, ErrorCategory::kValidation);
      EXPECT_FALSE(r.error().retryable);
    }
  }
  // A hostile workspace id never reaches a path: before, it was pasted into the
  // members path as it came, so "../billing/status" asked another route.
  const std::string hostile[] = {"../billing/status", "w1/members/u2", "w1?limit=1", "w%2F1", "..", "w 1",
                                 std::string(129, 'w')};
  for (const auto& id : hostile) {
    SCOPED_TRACE(id);
    auto r = get(DataModule::kMembers, json{{"workspaceId", id}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "invalid_workspace_id");
    EXPECT_EQ(r.error().message, "invalid workspace identifier");
  }
  EXPECT_EQ(all_module_requests(), 0u);
  std::lock_guard lk(store_->m);
  EXPECT_TRUE(store_->list_cache.empty());
}

TEST_F(DataModules, FirstGetFetchesStoresAndAnnouncesThenServesByAge) {
  for (const auto& m : kModules) {
    SCOPED_TRACE(m.name);
    forget_items();
    json body = {{"module", m.name}, {"n", 1}};
    set_answer(m.answer_path, body, "w1");
    auto first = get(m.module, json{{"workspaceId", "w1"}}, "trace-first");
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, body);
    auto sent = api_.requests_to(m.request_path);
    ASSERT_EQ(sent.size(), 1u);
    if (m.module == DataModule::kAgents) {
      EXPECT_EQ(sent[0]["path"], "/api/app/agents?limit=100");
    }
    EXPECT_EQ(sent[0]["headers"]["x-request-id"], "trace-first");
    EXPECT_EQ(sent[0]["headers"]["x-workspace-id"], "w1");
    ASSERT_TRUE(row("w1", m.path_key));
    EXPECT_EQ(json::parse(row("w1", m.path_key)->body_json), body);
    sync_items();
    auto changed = texts(UiEventKind::kModuleChanged);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["topic"], std::string(m.name) + ":w1");
    EXPECT_EQ(changed[0]["payload"], (json{{"workspaceId", "w1"}}));

    // 59 s later: the copy, no request.
    clock_->advance(59s);
    auto young = get(m.module, json{{"workspaceId", "w1"}});
    ASSERT_TRUE(young.ok());
    EXPECT_EQ(*young, body);
    EXPECT_EQ(requests_to(m.request_path), 1u);

    // At 60 s: the copy at once, one request behind it; the same text announces nothing.
    clock_->advance(1s);
    auto due = get(m.module, json{{"workspaceId", "w1"}});
    ASSERT_TRUE(due.ok());
    EXPECT_EQ(*due, body);
    ASSERT_TRUE(eventually([&] { return requests_to(m.request_path) == 2; }));
    ASSERT_TRUE(eventually([&] { auto r = row("w1", m.path_key); return r && r->fetched_at == clock_->wall_ms(); }));
    sync_items();
    EXPECT_EQ(items(UiEventKind::kModuleChanged).size(), 1u);

    // A new text from the server is announced once more.
    json next = {{"module", m.name}, {"n", 2}};
    set_answer(m.answer_path, next, "w1");
    clock_->advance(60s);
    (void)get(m.module, json{{"workspaceId", "w1"}});
    ASSERT_TRUE(eventually([&] { return items(UiEventKind::kModuleChanged).size() == 2; }));
    EXPECT_EQ(json::parse(row("w1", m.path_key)->body_json), next);
  }
}

TEST_F(DataModules, StaleCopyAndFailures) {
  // A network-category failure (a 500) with a stale copy: the copy. A 404 with a
  // stale copy: the error, and the copy is gone, so the next get asks the server again.
  put_row("w1", "/api/app/billing/status", R"({"plan":"old"})", 0);
  set_answer("/api/app/billing/status", json::object(), "w1", 500);
  auto offline = get(DataModule::kBilling, json{{"workspaceId", "w1"}});
  ASSERT_TRUE(offline.ok()) << offline.error().code;
  EXPECT_EQ(*offline, (json{{"plan", "old"}}));

  put_row("w1", "/api/app/workspaces/w1/members", R"({"members":[]})", 0);
  set_answer("/api/app/workspaces/w1/members", json::object(), "w1", 404);
  auto gone = get(DataModule::kMembers, json{{"workspaceId", "w1"}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().category, ErrorCategory::kNotFound);
  EXPECT_FALSE(row("w1", "/api/app/workspaces/w1/members"));
  auto again = get(DataModule::kMembers, json{{"workspaceId", "w1"}});
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(requests_to("/api/app/workspaces/w1/members"), 2u);

  // The same failure without a copy: the error.
  set_answer("/api/app/agents", json::object(), "w2", 500);
  auto none = get(DataModule::kAgents, json{{"workspaceId", "w2"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().category, ErrorCategory::kNetwork);
  EXPECT_FALSE(row("w2", "/api/app/agents?limit=100"));
}

// Answers the module cannot use: the exact error, and a copy survives all but
// a permission or not-found answer.
TEST_F(DataModules, UnusableAnswersGiveExactErrors) {
  struct Case {
    const char* name;
    json answer;  // a scripted answer of the fake
    const char* code;
    bool copy_kept;
  };
  const Case cases[] = {
      {"not JSON", json{{"status", 200}, {"text", "<html>busy</html>"}}, "invalid_json_response", true},
      {"cut short", json{{"status", 200}, {"text", R"({"agents":[)"}}, "invalid_json_response", true},
      {"forbidden", json{{"status", 403}, {"body", json{{"error", {{"code", "forbidden"}, {"message", "no"}}}}}},
       "forbidden", false},
      {"no credits", json{{"status", 402}, {"body", json::object()}}, "credits_depleted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_row("w1", "/api/app/agents?limit=100", R"({"agents":"old"})", 0);
    api_.respond("GET", "/api/app/agents", c.answer, 1);
    auto r = get(DataModule::kAgents, json{{"workspaceId", "w1"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(row("w1", "/api/app/agents?limit=100").has_value(), c.copy_kept);
  }
  // A fresh copy that no longer parses is refused the same way.
  put_row("w3", "/api/app/agents?limit=100", "{broken", clock_->wall_ms());
  auto broken = get(DataModule::kAgents, json{{"workspaceId", "w3"}});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, "invalid_json_response");
  // Any JSON value is the server's to give: passed on as it came.
  const json values[] = {json::array({1, 2}), json("text"), json(nullptr), json{{"agents", json::object()}}};
  for (const auto& v : values) {
    api_.respond("GET", "/api/app/agents", json{{"status", 200}, {"body", v}}, 1);
    put_row("w2", "/api/app/agents?limit=100", "{}", 0);
    auto r = get(DataModule::kAgents, json{{"workspaceId", "w2"}});
    ASSERT_TRUE(r.ok()) << v.dump();
    EXPECT_EQ(*r, v);
  }
}

// The three module tasks read the same bus. Each case seeds fresh copies in w1,
// w2 and w3 (none entered), publishes one event and then a probe each module
// reacts to; once the probes are marked every earlier reaction has happened.
TEST_F(DataModules, BusReactionsMarkTheRightCopies) {
  store_->workspaces = {json{{"id", "w1"}}, json{{"id", "w2"}}, json{{"id", 7}}, json{{"id", "../x"}}};
  const char* spaces[] = {"w1", "w2", "w3"};
  auto key = [](DataModule m, const std::string& ws) { return data_key(m, ws, "")->path_key(); };
  auto seed = [&] {
    for (const auto& m : kModules)
      for (const char* ws : spaces) put_row(ws, key(m.module, ws), "{}", clock_->wall_ms());
    for (const auto& m : kModules) put_row("probe", key(m.module, "probe"), "{}", clock_->wall_ms());
  };
  auto probe = [&] {
    publish(bus::WriteSucceeded{"/api/app/agents", std::string("probe")});
    publish(bus::WriteSucceeded{"/api/app/billing/x", std::string("probe")});
    publish(bus::WriteSucceeded{"/api/app/workspaces/probe/members", std::nullopt});
    ASSERT_TRUE(eventually([&] {
      for (const auto& m : kModules)
        if (!stale("probe", key(m.module, "probe"))) return false;
      return true;
    }));
  };
  using Marks = std::set<std::string>;  // "module:ws"
  struct Case {
    const char* name;
    bus::KernelEvent event;
    Marks marks;
  };
  const Case cases[] = {
      {"runtime hint of w1", bus::HintReceived{json{{"type", "runtime_changed"}, {"workspace_id", "w1"}}},
       {"agents:w1"}},
      {"runtime hint without a workspace", bus::HintReceived{json{{"type", "runtime_changed"}}},
       {"agents:w1", "agents:w2", "agents:w3"}},
      {"runtime hint with a numeric workspace", bus::HintReceived{json{{"type", "runtime_changed"}, {"workspace_id", 3}}},
       {"agents:w1", "agents:w2", "agents:w3"}},
      {"coupon hint naming w1", bus::HintReceived{json{{"type", "billing_coupon_changed"}, {"workspace_id", "w1"}}},
       {"billing:w1", "billing:w2", "billing:w3"}},
      {"agents write in w2", bus::WriteSucceeded{"/api/app/agents/a1", std::string("w2")}, {"agents:w2"}},
      {"marketplace use without a workspace", bus::WriteSucceeded{"/api/app/agent-marketplace/x1/use", std::nullopt},
       {"agents:w1", "agents:w2", "agents:w3"}},
      {"billing write in w1", bus::WriteSucceeded{"/api/app/billing/coupon", std::string("w1")}, {"billing:w1"}},
      {"members write names w2", bus::WriteSucceeded{"/api/app/workspaces/w2/members/u2", std::string("w1")},
       {"members:w2"}},
      {"invites write names w1", bus::WriteSucceeded{"/api/app/workspaces/w1/invites/i3", std::nullopt},
       {"members:w1"}},
      {"workspace settings write", bus::WriteSucceeded{"/api/app/workspaces/w1/settings", std::string("w1")}, {}},
      {"hostile members write", bus::WriteSucceeded{"/api/app/workspaces/../members", std::nullopt}, {}},
      {"turn finished", bus::TurnFinished{"w3", "session:s1"}, {"billing:w3"}},
      {"send refused", bus::SendRefusedForCredits{"w1", "credits"}, {"billing:w1"}},
      {"speech refused", bus::SpeechRefusedForCredits{"w2"}, {"billing:w2"}},
      {"local computer", bus::LocalComputerChanged{"w1"}, {"agents:w1"}},
      {"connectors hint", bus::HintReceived{json{{"type", "connectors_changed"}}}, {}},
      {"hint without type", bus::HintReceived{json{{"workspace_id", "w1"}}}, {}},
      {"read mark", bus::ConversationReadMarked{"w1", "group:g1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    publish(c.event);
    probe();
    Marks got;
    for (const auto& m : kModules)
      for (const char* ws : spaces)
        if (stale(ws, key(m.module, ws))) got.insert(std::string(m.name) + ":" + ws);
    EXPECT_EQ(got, c.marks);
  }
  // Nothing was entered: marks only, no reload and no request.
  EXPECT_EQ(pending_reloads(), 0u);
  EXPECT_EQ(all_module_requests(), 0u);
}

TEST_F(DataModules, EnteredWorkspacesReloadOncePerFold) {
  // Entering reloads only a due copy: 10 s old, nothing; 70 s old, one request.
  put_row("w1", "/api/app/agents?limit=100", "{}", clock_->wall_ms() - 10'000);
  put_row("w1", "/api/app/billing/status", "{}", clock_->wall_ms() - 70'000);
  ASSERT_TRUE(scope_->activate_workspace("main", "w1").ok());
  pass_fold(3);
  ASSERT_TRUE(eventually([&] { return requests_to("/api/app/billing/status") == 1; }));
  ASSERT_TRUE(eventually([&] { return requests_to("/api/app/workspaces/w1/members") == 1; }));
  EXPECT_EQ(requests_to("/api/app/agents"), 0u);

  // Two agents writes within the fold: two marks, one request.
  publish(bus::WriteSucceeded{"/api/app/agents/a1", std::string("w1")}, "trace-w");
  publish(bus::WriteSucceeded{"/api/app/agents/a1", std::string("w1")}, "trace-w");
  pass_fold(1);
  ASSERT_TRUE(eventually([&] { return requests_to("/api/app/agents") == 1; }));
  EXPECT_EQ(api_.requests_to("/api/app/agents")[0]["headers"]["x-request-id"], "trace-w");

  // Resumed: every entered workspace is looked at again, but fresh copies fetch nothing.
  size_t before = all_module_requests();
  publish(bus::Resumed{});
  pass_fold(3);
  ASSERT_TRUE(eventually([&] { return pending_reloads() == 0; }));
  EXPECT_EQ(all_module_requests(), before);
}

// Lagging every listener: each module marks everything, members by the cached
// shell's workspaces, and reloads the entered one; both watchers react.
TEST_F(DataModules, MissedEventsMarkEverything) {
  store_->workspaces = {json{{"id", "w1"}}, json{{"id", "w2"}}, json{{"id", 7}}};
  ASSERT_TRUE(scope_->activate_workspace("main", "w1").ok());
  pass_fold(3);
  ASSERT_TRUE(eventually([&] { return all_module_requests() == 3; }));
  for (const char* ws : {"w1", "w2"}) {
    put_row(ws, "/api/app/agents?limit=100", "{}", clock_->wall_ms());
    put_row(ws, std::string("/api/app/workspaces/") + ws + "/members", "{}", clock_->wall_ms());
  }
  forget_items();
  // Published in one go on the kernel's thread, the listeners cannot keep up.
  run([](std::shared_ptr<scope::AccountScope> s) -> asio::awaitable<void> {
    for (size_t i = 0; i < bus::Bus::kCapacity + 20; ++i) s->bus().publish("flood", bus::ConversationReadMarked{"w9", "x"});
    co_return;
  }(scope_));
  ASSERT_TRUE(eventually([&] {
    return stale("w1", "/api/app/agents?limit=100") && stale("w2", "/api/app/agents?limit=100") &&
           stale("w1", "/api/app/workspaces/w1/members") && stale("w2", "/api/app/workspaces/w2/members");
  }));
  pass_fold(3);
  ASSERT_TRUE(eventually([&] { return all_module_requests() == 6; }));
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> topics;
    for (const auto& i : items(UiEventKind::kListChanged)) topics.insert(i.topic);
    return topics == std::set<std::string>{"list:/api/app/connector-accounts", "connectors", "list:/api/app/computers"};
  }));
  // The notifications watcher lost the same events and goes on with the next one.
  auto rows = std::make_shared<std::vector<json>>(2, json{{"kind", "group"}, {"unread", true}});
  publish(bus::InboxChanged{"w1", rows, nullptr, 2});
  ASSERT_TRUE(eventually([&] { return !items(UiEventKind::kBadgeChanged).empty(); }));
  EXPECT_EQ(std::get<ui_events::BadgeCount>(items(UiEventKind::kBadgeChanged).back().event.payload).count, 2u);
}

class Watchers : public ModuleAccount {};

TEST_F(Watchers, TriggersMarkTheirListAndTellTheWindows) {
  struct Case {
    const char* name;
    bus::KernelEvent event;
    std::vector<std::string> topics;  // in order
  };
  const Case cases[] = {
      {"connectors hint", bus::HintReceived{json{{"type", "connectors_changed"}, {"workspace_id", "w1"}}},
       {"list:/api/app/connector-accounts", "connectors"}},
      {"runtime hint", bus::HintReceived{json{{"type", "runtime_changed"}}}, {"list:/api/app/computers"}},
      {"resumed", bus::Resumed{}, {"list:/api/app/computers"}},
      {"hints connected", bus::HintsConnected{}, {"list:/api/app/computers"}},
      {"local computer", bus::LocalComputerChanged{"w1"}, {"list:/api/app/computers"}},
      {"other hint", bus::HintReceived{json{{"type", "billing_coupon_changed"}}}, {}},
      {"entered", bus::WorkspaceEntered{"w1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_row("w1", "/api/app/connector-accounts", "{}", clock_->wall_ms());
    put_row("w2", "/api/app/connector-accounts?kind=x", "{}", clock_->wall_ms());
    put_row("w1", "/api/app/computers", "{}", clock_->wall_ms());
    forget_items();
    publish(c.event);
    // The probe: a marker event the computers watcher answers last.
    publish(bus::HintsConnected{});
    std::vector<std::string> want = c.topics;
    want.push_back("list:/api/app/computers");
    std::vector<std::string> got;
    std::vector<uint64_t> revs;
    ASSERT_TRUE(eventually([&] {
      got.clear();
      revs.clear();
      for (const auto& i : items(UiEventKind::kListChanged)) {
        got.push_back(i.topic);
        revs.push_back(i.rev);
      }
      return got.size() >= want.size() && std::count(got.begin(), got.end(), "list:/api/app/computers") ==
                                              std::count(want.begin(), want.end(), "list:/api/app/computers");
    }));
    // The two watchers run side by side: compare each watcher's own order.
    auto only = [](std::vector<std::string> v, bool connectors) {
      std::vector<std::string> out;
      for (auto& t : v)
        if ((t != "list:/api/app/computers") == connectors) out.push_back(t);
      return out;
    };
    EXPECT_EQ(only(got, true), only(want, true));
    EXPECT_EQ(only(got, false), only(want, false));
    bool connectors = !only(want, true).empty();
    EXPECT_EQ(stale("w1", "/api/app/connector-accounts"), connectors);
    EXPECT_EQ(stale("w2", "/api/app/connector-accounts?kind=x"), connectors);
    EXPECT_TRUE(stale("w1", "/api/app/computers"));
    if (connectors) {
      auto path_ev = std::find(got.begin(), got.end(), "list:/api/app/connector-accounts") - got.begin();
      auto own_ev = std::find(got.begin(), got.end(), "connectors") - got.begin();
      EXPECT_LT(revs[path_ev], revs[own_ev]);
    }
  }
  EXPECT_EQ(requests_to("/api/app/connector-accounts") + requests_to("/api/app/computers"), 0u);
}

}  // namespace
}  // namespace desktop_core::modules::testing

namespace desktop_core::modules::testing {
namespace {

// The port answers the data queries itself and hands the speech methods on.
TEST_F(DataModules, ThePortAnswersItsQueriesAndHandsSpeechOn) {
  auto speech = std::make_shared<desktop_fakes::RecordingModules>();
  ModuleService with(env_, speech);
  ModuleService without(env_);
  auto call = [&](ModuleService& port, ports::ModuleMethod m, json params) {
    ports::ModuleCall c;
    c.scope = scope_;
    c.trace_id = "trace-port";
    c.params = std::move(params);
    return run(port.run_operation(m, std::move(c)));
  };
  set_answer("/api/app/billing/status", json{{"plan", "team"}}, "w1");
  auto billing = call(with, ports::ModuleMethod::kBillingGet, json{{"workspaceId", "w1"}});
  ASSERT_TRUE(billing.ok());
  EXPECT_EQ(*billing, (json{{"plan", "team"}}));
  EXPECT_EQ(api_.requests_to("/api/app/billing/status")[0]["headers"]["x-request-id"], "trace-port");
  auto members = call(without, ports::ModuleMethod::kMembersGet, json{{"workspaceId", "w1/x"}});
  ASSERT_FALSE(members.ok());
  EXPECT_EQ(members.error().code, "invalid_workspace_id");

  auto handed = call(with, ports::ModuleMethod::kSpeechStart, json{{"conv", 1}});
  ASSERT_TRUE(handed.ok());
  ASSERT_EQ(speech->operations.size(), 1u);
  EXPECT_EQ(speech->operations[0].first, ports::ModuleMethod::kSpeechStart);
  auto missing = call(without, ports::ModuleMethod::kSpeechGetCapabilities, json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "module_unavailable");
  EXPECT_EQ(speech->operations.size(), 1u);
}

}  // namespace
}  // namespace desktop_core::modules::testing
