/*
 * Exercises the cached list resources of an account: loading, serving from cache, invalidating and
 * announcing changes. The fixture starts a real kernel over a fake store and fake requests, enters
 * an account and attaches a listener, so a load runs through to the stored row and the event text.
 * Coroutines are spawned onto one io_context that moves only when a test drives it, and time is
 * virtual, so row ages and delays are exact. Tests hold or script the answers, then look at
 * request counts, rows and delivered texts.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/resource.h"
#include "testing/desktop/fakes.h"

namespace desktop_core::resource {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Accepts every text, so no event here is lost to a full queue and an empty list means that
// nothing was announced.
class Listener final : public ui_events::UiListener {
 public:
  std::vector<std::string> texts;
  ui_events::ListenerAnswer deliver(std::string t) override {
    texts.push_back(std::move(t));
    return ui_events::ListenerAnswer::kQueued;
  }
};

struct ResourceFixture : ::testing::Test {
  // Declared first and therefore destroyed last, after the kernel, scope and forwarder whose work
  // runs on it.
  asio::io_context io;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>(1'000'000);
  std::shared_ptr<desktop_fakes::StoreControls> store = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<desktop_fakes::RecordingRequests> requests = std::make_shared<desktop_fakes::RecordingRequests>();
  std::shared_ptr<Kernel> kernel;
  std::shared_ptr<scope::AccountScope> scope;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  base::async::Task forwarder;

  // An optional can be built empty even where T has no default constructor. The cost is a second
  // unwrapping: get() on the future gives the optional, and * gives the result.
  template <class T>
  static asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> aw) {
    T v = co_await std::move(aw);
    co_return std::optional<T>(std::move(v));
  }
  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(io, wrapped(std::move(aw)), asio::use_future);
  }
  // Drives the loop until the future is ready, giving up after 2000 rounds of at most 1 ms each.
  // The loop may run out of work while a result is still on its way from elsewhere, and a stopped
  // io_context runs nothing more until restart().
  template <class F>
  void run_until(F& f) {
    for (int i = 0; i < 2000 && f.wait_for(0ms) != std::future_status::ready; ++i) {
      io.restart();
      io.run_for(1ms);
    }
    ASSERT_EQ(f.wait_for(0ms), std::future_status::ready);
  }
  // Runs what is ready now without waiting and without moving the virtual clock, so a timed step
  // stays pending until a test advances time.
  void poll() {
    io.restart();
    io.poll();
  }

  void SetUp() override {
    // The store reads the same virtual clock as the kernel, so the age of a row is exact. The
    // lambda holds its own shared_ptr, which keeps the clock alive as long as the store uses it.
    store->now_ms = [c = clock] { return c->wall_ms(); };
    KernelDeps d;
    d.ex = io.get_executor();
    d.clock = clock;
    d.pool = std::make_shared<base::async::BlockingPool>(1);
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store);
    d.secrets = std::make_shared<platform::MemoryVault>();
    d.requests = requests;
    DesktopCoreOptions o;
    o.inMemory = true;
    auto kf = spawn(Kernel::start(o, "1", 1, ClientStage::kProd, d));
    run_until(kf);
    kernel = *kf.get();
    auto body = [](std::shared_ptr<KernelShared> k) -> asio::awaitable<Result<scope::EnterResult>> {
      // The account switch lock is taken before entering and passed along, and it is held until
      // the coroutine ends.
      auto guard = co_await scope::lock_account_switch(k);
      ShellIdentity id;
      id.origin = "https://corvane.app";
      id.user_id = "u";
      id.account_key = "0000000000000001";
      scope::TokenState token = scope::TokenHeld{platform::SecretText::from_view("t"), true};
      auto r = co_await scope::enter_account(k, id, std::move(token), 0, guard);
      co_return r;
    };
    auto ef = spawn(body(kernel->shared()));
    run_until(ef);
    scope = (*ef.get())->scope;
    forwarder = kernel->add_listener(listener);
    poll();
  }
  void TearDown() override {
    // The fixture gives up its hold on the scope first, then shuts the kernel down, and joins the
    // forwarder last, because it is the shutdown that closes the channel the forwarder reads from.
    scope.reset();
    // The kernel is a parameter, not a capture: parameters are moved into the coroutine frame,
    // while captures would die with this temporary lambda before the coroutine runs.
    auto f = spawn([](std::shared_ptr<Kernel> k) -> asio::awaitable<bool> {
      co_await k->shutdown();
      co_return true;
    }(kernel));
    run_until(f);
    // The closed channel ends the forwarder; none of it may stay parked on the clock.
    auto joined = spawn([](base::async::Task t) -> asio::awaitable<bool> {
      co_await t.join();
      co_return true;
    }(forwarder));
    run_until(joined);
  }
  // The first poll lets events reach the forwarder's open batch, the 50 ms close that batch, and
  // the second poll delivers it. Taking the texts empties the list, so a call returns just what
  // arrived since the previous one.
  std::vector<std::string> delivered() {
    poll();
    clock->advance(50ms);
    poll();
    return std::exchange(listener->texts, {});
  }
};

using Resource = ResourceFixture;

TEST_F(Resource, OverlappingLoadsShareOneRequestAndTheirResult) {
  requests->answers.insert_or_assign("/api/app/agents", Result<json>(json{{"agents", json::array()}}));
  // Holding the answer keeps the first load in flight while the second starts; otherwise the two
  // might not overlap and sharing would go untested.
  requests->hold = true;
  auto key = ListKey::make("w1", "/api/app/agents");
  auto a = spawn(load(scope, key, kAgentsSpec));
  auto b = spawn(load(scope, key, kAgentsSpec));
  poll();
  EXPECT_EQ(requests->count(), 1u);
  requests->release();
  run_until(a);
  run_until(b);
  auto ra = *a.get(), rb = *b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->rev, rb->rev);
  EXPECT_EQ(ra->doc, rb->doc);
  EXPECT_EQ(requests->count(), 1u);
  // Throws away what the first load announced, so that the check at the end sees the third load
  // alone.
  delivered();
  // Stored, so a later load with the same body announces nothing but still reports its revision.
  auto c = spawn(load(scope, key, kAgentsSpec));
  run_until(c);
  EXPECT_GT((*c.get())->rev, ra->rev);
  EXPECT_TRUE(delivered().empty());
}

TEST_F(Resource, AnInvalidationDuringALoadKeepsItsAnswerOutOfTheStore) {
  requests->hold = true;
  auto key = ListKey::make("w1", "/api/app/agents");
  // Taken before the load starts. The overtaken load must report this same revision at the end,
  // which shows that its answer did not produce a new one.
  uint64_t start = scope->current_rev();
  auto a = spawn(load(scope, key, kAgentsSpec));
  poll();
  auto inv = spawn([](std::shared_ptr<scope::AccountScope> s) -> asio::awaitable<bool> {
    co_await invalidate(s, "/api/app/agents", std::nullopt);
    co_return true;
  }(scope));
  // The invalidation finishes while the first request is still held, so the second load finds a
  // request that predates it and has to send its own, making two.
  run_until(inv);
  auto b = spawn(load(scope, key, kAgentsSpec));  // does not join the old request
  poll();
  EXPECT_EQ(requests->count(), 2u);
  requests->release();
  run_until(a);
  run_until(b);
  EXPECT_EQ((*a.get())->rev, start);
  EXPECT_EQ(store->list_cache.count({"w1", "/api/app/agents"}), 1u);  // written by the second load only
}

TEST_F(Resource, NotFoundDeletesTheRowAndAnnouncesOnlyARealDeletion) {
  // The seeded row makes the first deletion real. The second load gets the same not_found answer
  // but has no row left to delete, so it announces nothing.
  store->list_cache[{"w1", "/api/app/billing"}] = {1, R"({"old":1})"};
  requests->answers.insert_or_assign("/api/app/billing", Result<json>(Error::with_category(ErrorCategory::kNotFound, "not_found", "gone", false)));
  auto key = ListKey::make("w1", "/api/app/billing");
  auto a = spawn(load(scope, key, kBillingSpec));
  run_until(a);
  EXPECT_EQ((*a.get()).error().code, "not_found");
  EXPECT_EQ(store->list_cache.count({"w1", "/api/app/billing"}), 0u);
  auto got = delivered();
  ASSERT_EQ(got.size(), 1u);
  // Matches from "topic" onward because the revision in front of it is not what this test is
  // about.
  EXPECT_NE(got[0].find(R"("topic":"billing:w1","kind":"module_changed","payload":{"workspaceId":"w1"})"),
            std::string::npos);
  auto b = spawn(load(scope, key, kBillingSpec));
  run_until(b);
  EXPECT_TRUE(delivered().empty());
}

// The clock is not advanced in this test, so each age is exactly what the row was given: 9,999 ms
// is fresh, 10,000 ms is already aged.
TEST_F(Resource, GetServesFreshAgedAndStaleRowsByTheRules) {
  auto key = ListKey::make("", "/api/app/x");
  auto& rows = store->list_cache;
  requests->answers.insert_or_assign("/api/app/x", Result<json>(json{{"v", "new"}}));
  // 9,999 ms old: fresh, no request.
  rows[{"", "/api/app/x"}] = {clock->wall_ms() - 9999, R"({"v":"cached"})"};
  auto f = spawn(get(key, scope, kApiRequestSpec));
  run_until(f);
  EXPECT_EQ((*f.get())->doc["v"], "cached");
  poll();
  EXPECT_EQ(requests->count(), 0u);
  // 10,000 ms old: aged, served at once while one refresh runs.
  rows[{"", "/api/app/x"}].fetched_at = clock->wall_ms() - 10000;
  auto g = spawn(get(key, scope, kApiRequestSpec));
  run_until(g);
  EXPECT_EQ((*g.get())->doc["v"], "cached");
  // The refresh goes on after get() has answered and may need several rounds, so the loop is
  // polled repeatedly before the count and the row are checked.
  for (int i = 0; i < 10; ++i) poll();
  EXPECT_EQ(requests->count(), 1u);
  // The extra parentheses are needed: the preprocessor would otherwise split the macro arguments
  // at the comma inside the braces.
  EXPECT_EQ((rows[{"", "/api/app/x"}].body_json), R"({"v":"new"})");
  // Marked stale and the network down: the stale copy is served.
  rows[{"", "/api/app/x"}].fetched_at = 0;
  requests->answers.insert_or_assign("/api/app/x", Result<json>(Error::with_category(ErrorCategory::kNetwork, "offline", "no connection", true)));
  auto h = spawn(get(key, scope, kApiRequestSpec));
  run_until(h);
  // "new" is the body the earlier refresh stored, so the failed request neither removed nor
  // replaced the row.
  EXPECT_EQ((*h.get())->doc["v"], "new");
  // No row at all and offline: the error.
  auto other = ListKey::make("", "/api/app/y");
  requests->answers.insert_or_assign("/api/app/y", Result<json>(Error::with_category(ErrorCategory::kNetwork, "offline", "no connection", true)));
  auto i = spawn(get(other, scope, kApiRequestSpec));
  run_until(i);
  EXPECT_EQ((*i.get()).error().code, "offline");
}

// The four keys are the path itself, the path with a query, a child path and a longer name with
// the same prefix. Only the first two go from 5 to 0, so a plain prefix match would be wrong. With
// no workspace named, the rows of both w1 and w2 are marked.
TEST_F(Resource, InvalidationMarksThePathAndItsQueryVariantsOnly) {
  auto& rows = store->list_cache;
  for (const char* k : {"/api/app/agents", "/api/app/agents?limit=100", "/api/app/agents/1", "/api/app/agentsx"}) {
    rows[{"w1", k}] = {5, "{}"};
    rows[{"w2", k}] = {5, "{}"};
  }
  auto f = spawn([](std::shared_ptr<scope::AccountScope> s) -> asio::awaitable<bool> {
    co_await invalidate(s, "/api/app/agents", std::nullopt);
    co_return true;
  }(scope));
  run_until(f);
  for (const char* ws : {"w1", "w2"}) {
    EXPECT_EQ((rows[{ws, "/api/app/agents"}].fetched_at), 0);
    EXPECT_EQ((rows[{ws, "/api/app/agents?limit=100"}].fetched_at), 0);
    EXPECT_EQ((rows[{ws, "/api/app/agents/1"}].fetched_at), 5);
    EXPECT_EQ((rows[{ws, "/api/app/agentsx"}].fetched_at), 5);
  }
  // The version of a workspace's path rises even though the call named no workspace.
  EXPECT_EQ(scope->resources().version("w1", "/api/app/agents"), 1u);
}

TEST_F(Resource, BackgroundLoadsWithinAQuarterSecondFoldIntoOne) {
  auto key = ListKey::make("w1", "/api/app/members");
  spawn_resource_load(scope, key, kMembersSpec);
  poll();
  // The task must be asleep before time moves. If it began its delay after the jump, it would
  // still be waiting at the 250 ms mark.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 2000ms));
  clock->advance(100ms);
  spawn_resource_load(scope, key, kMembersSpec);  // folded into the first
  poll();
  EXPECT_EQ(clock->sleepers(), 1u);
  // 100 + 150 ms is 250 ms after the first call, so the folded call did not restart the wait; had
  // it done so, the load would start at 350 ms.
  clock->advance(150ms);
  for (int i = 0; i < 10; ++i) poll();
  EXPECT_EQ(requests->count(), 1u);
  clock->advance(50ms);
  // This call comes at 300 ms and its delay ends at 550 ms. The row was stored at about 250 ms,
  // far below the 10,000 ms limit, so the count stays at one.
  spawn_resource_load(scope, key, kMembersSpec);  // a new task: the row is fresh now
  poll();
  clock->advance(250ms);
  for (int i = 0; i < 10; ++i) poll();
  EXPECT_EQ(requests->count(), 1u);
}

TEST(ListKeyForm, PathKeysSortAndEncodeTheQuery) {
  ListKey k = ListKey::make("w", "/api/app/agents");
  EXPECT_EQ(k.path_key(), "/api/app/agents");
  k.request_path = "/api/app/agents?z=1";
  // Parameters merge with the query already in the path before sorting, which puts z=1 last. A
  // space becomes + and a slash becomes %2F.
  k.params = {{"q", "a b/c"}, {"limit", "20"}};
  EXPECT_EQ(k.path_key(), "/api/app/agents?limit=20&q=a+b%2Fc&z=1");
  // A query written in the path and the same one given as parameters share a key.
  struct Case {
    const char* request_path;
    const char* key;
  };
  // Values are decoded and encoded again, so %20 and + give the same key and %32%30 becomes 20.
  // Empty parts between & signs vanish. Bytes that are not valid UTF-8 keep their value, so %FF
  // and %FE stay two different keys.
  const Case cases[] = {
      {"/api/app/agents?q=a%20b%2Fc&limit=20", "/api/app/agents?limit=20&q=a+b%2Fc"},
      {"/api/app/agents?q=a+b/c&limit=%32%30", "/api/app/agents?limit=20&q=a+b%2Fc"},
      {"/api/app/agents?q=%FF&&", "/api/app/agents?q=%FF"},
      {"/api/app/agents?q=%FE", "/api/app/agents?q=%FE"},
  };
  for (const auto& c : cases) {
    ListKey p = ListKey::make("w", "/api/app/agents");
    p.request_path = c.request_path;
    EXPECT_EQ(p.path_key(), c.key) << c.request_path;
  }
  ListKey given = ListKey::make("w", "/api/app/agents");
  given.params = {{"q", "a b/c"}, {"limit", "20"}};
  EXPECT_EQ(given.path_key(), cases[0].key);
}

}  // namespace
}  // namespace desktop_core::resource
