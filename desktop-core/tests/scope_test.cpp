/*
 * Exercises the kernel and its account scopes on fakes: entering, renewing, switching, restoring
 * and closing an account, and the windows, workspaces and tasks that live inside a scope.
 * Coroutines run on one io_context that the test thread pumps by hand, and time is a virtual
 * clock, so a delayed step happens once a test has advanced the clock and then polled. A test sets
 * up the fakes, starts a kernel, enters an account under the account-switch lock, and then reads
 * what was recorded: texts at the listener, lines in the log sink, counters in the fakes. The
 * later fixtures derive from the first and start the kernel with further counting ports plugged
 * in.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.h"
#include "desktop-core/conversation_tasks.h"
#include "desktop-core/kernel.h"
#include "desktop-core/log.h"
#include "testing/desktop/fakes.h"

namespace desktop_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using scope::TokenAbsent;
using scope::TokenHeld;

// Joins target and text as "target: text", so one needle can check both where a line came from and
// what it says. The level and the last flag are dropped, so tests cannot tell a warning from an
// info line here.
class CaptureSink final : public LogSink {
 public:
  std::mutex m;
  std::vector<std::string> lines;
  void append(LogLevel, std::string_view target, std::string_view text, bool) override {
    std::lock_guard lk(m);
    lines.push_back(std::string(target) + ": " + std::string(text));
  }
  // Matches a substring within a single line. A line stays for the whole test, so a hit says it
  // was logged at some time, not that it was logged just now.
  bool has(std::string_view needle) {
    std::lock_guard lk(m);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// Records what the forwarder delivers and answers kQueued each time, so no test here covers a
// listener that refuses a text.
class Listener final : public ui_events::UiListener {
 public:
  std::mutex m;
  std::vector<std::string> texts;
  ui_events::ListenerAnswer deliver(std::string t) override {
    std::lock_guard lk(m);
    texts.push_back(std::move(t));
    return ui_events::ListenerAnswer::kQueued;
  }
  // Takes and empties under one lock, so a text is returned by one call only and an empty result
  // means nothing came since the last call.
  std::vector<std::string> take() {
    std::lock_guard lk(m);
    return std::exchange(texts, {});
  }
};

// The key is derived from the same origin and user that go into the identity, so two calls with
// the same user name the same account, which is what makes a second enter a renewal.
ShellIdentity account(const std::string& user) {
  ShellIdentity id;
  id.origin = "https://corvane.app";
  id.user_id = user;
  id.account_key = auth::account_key(id.origin, user);
  id.name = user;
  return id;
}

// The false leaves the token unverified; the network test below depends on that to see one check
// when the network returns.
scope::TokenState held(std::string_view t = "tok") { return TokenHeld{platform::SecretText::from_view(t), false}; }

struct ScopeFixture : ::testing::Test {
  // Declared before the other members and so destroyed after them: the kernel and its tasks hold
  // this context's executor.
  asio::io_context io;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<base::async::BlockingPool> pool = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<desktop_fakes::StoreControls> store = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<desktop_fakes::MemoryAccounts> accounts = std::make_shared<desktop_fakes::MemoryAccounts>();
  std::shared_ptr<desktop_fakes::RecordingTelemetry> telemetry = std::make_shared<desktop_fakes::RecordingTelemetry>();
  std::shared_ptr<desktop_fakes::CountingHost> host = std::make_shared<desktop_fakes::CountingHost>();
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<Kernel> kernel;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  base::async::Task forwarder;
  std::filesystem::path tmp;

  void SetUp() override {
    // Installed before any kernel starts, with a sink of this test's own, so startup lines are
    // caught and lines from an earlier test cannot satisfy `has`.
    install_logger(std::make_shared<CoreLogger>(LogLevel::kInfo, sink));
    // The random part keeps tests that run at the same time, or a folder left by a crashed run,
    // from sharing data.
    tmp = std::filesystem::temp_directory_path() / ("dc-scope-" + base::crypto::random_hex(6));
    std::filesystem::create_directories(tmp);
  }
  void TearDown() override {
    // Has to come before the shutdown. Nobody advances the virtual clock during teardown, so a
    // store close that is still held back would wait on a time bound that never passes, until
    // `drive` aborts.
    store->release_closes();
    // The pointer is null when a test never started a kernel or has reset it after its own
    // shutdown.
    if (kernel) drive(kernel->shutdown());
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    // The base folder of an in-memory kernel is not placed under `tmp` by this fixture, so it
    // needs its own removal. The error_code form keeps a failed removal from throwing out of
    // teardown.
    if (kernel && kernel->memory_base()) std::filesystem::remove_all(*kernel->memory_base(), ec);
  }

  // Hands out the fixture's own fakes by shared pointer, so a test can switch failures on and read
  // counters after the kernel has started. Derived fixtures take this result and add their ports
  // to it.
  KernelDeps deps() {
    KernelDeps d;
    d.ex = io.get_executor();
    d.clock = clock;
    d.pool = pool;
#ifdef SCOPE_TEST_STORE_OPENER
    d.stores = SCOPE_TEST_STORE_OPENER(store);  // the same tests on another store
#else
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store);
#endif
    d.secrets = vault;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.accounts = accounts;
    d.telemetry = telemetry;
    d.host = host;
    return d;
  }

  // Runs the coroutine to its end on the test's io_context, in real time at most 10 s.
  template <class T>
  static asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> aw) {
    // The optional gives the result a default state, so T itself need not be default-constructible
    // for co_spawn to complete with a value next to an exception.
    T v = co_await std::move(aw);
    co_return std::optional<T>(std::move(v));
  }
  // Gives the void case a value too, so both forms reach `drive` as a future that holds something.
  static asio::awaitable<bool> wrapped(asio::awaitable<void> aw) {
    co_await std::move(aw);
    co_return true;
  }
  // Pumps the context in short slices until the future is ready, since part of the work may finish
  // on a pool thread and be posted back later. Real time passes here but virtual time does not: a
  // coroutine that needs the virtual clock to move never ends under `drive` and must be spawned by
  // hand, as the close test does.
  template <class T>
  T drive(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(io, wrapped(std::move(aw)), asio::use_future);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (f.wait_for(0ms) != std::future_status::ready) {
      // A context that ran out of work is stopped, and run_for would return at once without
      // running anything posted since; restart clears that state.
      io.restart();
      io.run_for(2ms);
      if (std::chrono::steady_clock::now() > end) ADD_FAILURE() << "coroutine did not finish";
      // There is no T to return from an unfinished coroutine, so the whole test program ends here
      // and later tests do not run.
      if (std::chrono::steady_clock::now() > end) std::abort();
    }
    if constexpr (std::is_void_v<T>) {
      // The value is of no use, but get() rethrows an exception the coroutine ended with, which
      // would otherwise be lost.
      f.get();
    } else {
      // The optional is set whenever get() returns, because `wrapped` either fills it or throws.
      return std::move(*f.get());
    }
  }
  // Runs what is ready now and does not wait. After a clock advance, a poll is needed before the
  // effect of a woken sleeper can be checked.
  void poll() {
    io.restart();
    io.poll();
  }

  // With files, both folders lie under `tmp`. The listener is added after the start has completed,
  // so announcements made while an account is restored are not heard, and the poll lets the
  // forwarder begin.
  void start(bool in_memory = false) {
    DesktopCoreOptions o;
    o.inMemory = in_memory;
    if (!in_memory) {
      o.v2DataDir = (tmp / "v2").string();
      o.cacheDir = (tmp / "cache").string();
    }
    kernel = drive(Kernel::start(o, "1.2.3", 7, ClientStage::kProd, deps()));
    forwarder = kernel->add_listener(listener);
    poll();
  }
  std::shared_ptr<KernelShared> k() { return kernel->shared(); }

  // Runs the switch as production callers must: take the account-switch lock, then enter while
  // holding it. The lambda captures nothing and gets its data by value, so the coroutine frame
  // owns all that it uses across suspensions.
  Result<scope::EnterResult> enter(ShellIdentity id, scope::TokenState t) {
    auto kk = k();
    auto body = [](std::shared_ptr<KernelShared> kk, ShellIdentity id, scope::TokenState t,
                   int64_t now) -> asio::awaitable<Result<scope::EnterResult>> {
      // Lives until the coroutine returns, so no other switch can come between the close of the
      // old scope and the opening of the new one.
      auto guard = co_await scope::lock_account_switch(kk);
      auto r = co_await scope::enter_account(kk, std::move(id), std::move(t), now, guard);
      co_return r;
    };
    // `enter_account` takes nanoseconds and the clock gives milliseconds: 5 ms of wall time
    // becomes 5,000,000.
    return drive(body(kk, std::move(id), std::move(t), clock->wall_ms() * 1'000'000));
  }
  // Returns the scope that was closed, or null when none was open.
  std::shared_ptr<scope::AccountScope> close() {
    auto body = [](std::shared_ptr<KernelShared> kk) -> asio::awaitable<std::shared_ptr<scope::AccountScope>> {
      auto guard = co_await scope::lock_account_switch(kk);
      auto r = co_await scope::close_account_scope(kk, guard);
      co_return r;
    };
    return drive(body(k()));
  }
  // Delivers what the forwarder holds.
  std::vector<std::string> delivered() {
    // The forwarder gathers items for a short while before delivering. The first poll lets it pick
    // up new items and start waiting, the advance ends the wait, and the second poll runs the
    // delivery. Each call also moves the clock by 50 ms, which matters to tests that count time.
    poll();
    clock->advance(50ms);
    poll();
    return listener->take();
  }
};

using Scope = ScopeFixture;

TEST_F(Scope, OpensRenewsSwitchesAndClosesWithItsAnnouncements) {
  start();
  auto a = account("ada");
  auto r = enter(a, held());
  ASSERT_TRUE(r) << r.error().to_string();
  auto first = r->scope;
  EXPECT_TRUE(first->has_token());
  EXPECT_EQ(store->file_opens, 1);
  EXPECT_EQ(delivered(), std::vector<std::string>{
                             R"({"rev":2,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_in"}})"});

  // The same account again: renewed in place, one "signed_in", no "signed_out".
  auto again = enter(a, held("tok2"));
  ASSERT_TRUE(again);
  // The same pointer, not just an equal account: windows and tasks that hold the scope stay valid
  // over a renewal, and the store is not opened again.
  EXPECT_EQ(again->scope, first);
  EXPECT_EQ(store->file_opens, 1);
  EXPECT_EQ(delivered(), std::vector<std::string>{
                             R"({"rev":3,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_in"}})"});
  // The callback sees the token of the second enter, so the renewal replaced it inside the
  // existing scope.
  first->with_token([](std::string_view t) { EXPECT_EQ(t, "tok2"); });

  // Another account: the old scope closes (signed_out, badge 0), then the new one opens;
  // in one batch the newer auth state stands for both.
  auto b = enter(account("bob"), held());
  ASSERT_TRUE(b);
  EXPECT_NE(b->scope, first);
  EXPECT_FALSE(first->is_current());
  EXPECT_EQ(store->closes_done, 1);
  // Revision 4 is missing on purpose: signed_out took 4, the badge 5 and signed_in 6, and within
  // one batch the later auth event replaces the earlier one. Listeners must therefore accept gaps,
  // though never a step back.
  EXPECT_EQ(delivered(), (std::vector<std::string>{
                             R"({"rev":5,"topic":"badge","kind":"badge_changed","payload":{"count":0}})",
                             R"({"rev":6,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_in"}})"}));
  // The old scope's late announcements are dropped.
  first->emit(ui_events::UiEventItem::inbox_updated(first->next_rev(), "w"));
  // The dropped event drew its number from the old scope's own counter, so the next announcement
  // for bob's scope is still 7.
  EXPECT_TRUE(delivered().empty());

  EXPECT_TRUE(close());
  EXPECT_EQ(k()->current_scope(), nullptr);
  EXPECT_EQ(delivered(), (std::vector<std::string>{
                             R"({"rev":7,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_out"}})",
                             R"({"rev":8,"topic":"badge","kind":"badge_changed","payload":{"count":0}})"}));
  EXPECT_EQ(close(), nullptr);  // nothing open: nothing announced
  EXPECT_TRUE(delivered().empty());
  // One entry for each successful enter, the renewal included; closing adds none.
  EXPECT_EQ(telemetry->users, (std::vector<std::string>{"ada", "ada", "bob"}));
}

// A sign-in without a token still opens the scope, announced as reauth_required, so stored data
// can be shown. A second enter without a token must not repeat that announcement.
TEST_F(Scope, WithoutATokenItOpensForReauthenticationAndARenewalWithoutOneChangesNothing) {
  start();
  auto a = account("ada");
  ASSERT_TRUE(enter(a, TokenAbsent{clock->wall_ms() * 1'000'000}));
  EXPECT_EQ(delivered(), std::vector<std::string>{
                             R"({"rev":2,"topic":"auth","kind":"auth_state_changed","payload":{"state":"reauth_required"}})"});
  auto id = a;
  id.name = "Ada L.";
  auto r = enter(id, TokenAbsent{0});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->scope->has_token());
  // The state stays as it was, but the identity is still replaced, so a new display name is taken
  // over silently.
  EXPECT_EQ(r->scope->identity().name, "Ada L.");
  EXPECT_TRUE(delivered().empty());
}

TEST_F(Scope, RevisionsNeverGoBackAcrossTheClose) {
  start();
  auto r = enter(account("ada"), held());
  ASSERT_TRUE(r);
  // Two counters are in play: the kernel's, used while signed out, and the scope's. Ten steps
  // bring the first to 12 while the scope's is set to 40 below. The close has to go on from the
  // larger, giving 41 and 42; going on from 12 would send listeners numbers older than ones they
  // have seen.
  for (int i = 0; i < 10; ++i) k()->revisions->next_rev();  // signed-out counter at 12
  r->scope->ui_rev()->store(40);
  // Discards the sign-in announcement, so the check below sees only what the close sends.
  delivered();
  close();
  EXPECT_EQ(delivered(), (std::vector<std::string>{
                             R"({"rev":41,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_out"}})",
                             R"({"rev":42,"topic":"badge","kind":"badge_changed","payload":{"count":0}})"}));
}

// Opening falls back in two stages: the file, then a store in memory with a warning. Only when
// both fail does the enter return an error.
TEST_F(Scope, AStoreFileThatCannotOpenIsKeptInMemoryWithOneWarning) {
  store->fail_file_open = true;
  start();
  ASSERT_TRUE(enter(account("ada"), held()));
  EXPECT_EQ(store->memory_opens, 1);
  EXPECT_TRUE(sink->has("desktop_core::scope: the message store cannot open (db_open_failed unable to open "
                        "database file): kept in memory this run"));
  // Entering bob closes ada's scope before bob's store is opened, and a failure does not bring ada
  // back: the result is a signed-out kernel.
  store->fail_memory_open = true;
  auto failed = enter(account("bob"), held());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "db_open_memory_failed");
  EXPECT_EQ(k()->current_scope(), nullptr);  // the old scope is closed: signed out
}

TEST_F(Scope, AnInMemoryKernelOpensItsStoreInMemoryInAPrivateBaseFolder) {
  start(true);
  ASSERT_TRUE(kernel->memory_base());
  struct stat st {};
  // lstat does not follow a link, so a symbolic link under this name would fail the folder check
  // instead of passing as the folder it points to.
  ASSERT_EQ(::lstat(kernel->memory_base()->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Compares all nine permission bits: the folder is open to its owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(enter(account("ada"), held()));
  EXPECT_EQ(store->file_opens, 0);
  EXPECT_EQ(store->memory_opens, 1);
  EXPECT_FALSE(std::filesystem::exists(*kernel->memory_base() / "data/v2/accounts"));
  // Memory was asked for here, not fallen back to, so the warning of the previous test must not
  // appear.
  EXPECT_FALSE(sink->has("cannot open"));
}

TEST_F(Scope, MemoryBaseFoldersAreNeverReused) {
  // Someone else made the next name first: it is skipped, not taken over.
  auto a = make_memory_base(999999);
  ASSERT_TRUE(a);
  // The prefix "corvane-core-999999-" is 20 characters long, so substr(20) leaves the running
  // number. If the first folder ends in 4, the one ending in 5 is made by hand, and the next call
  // has to pass over it.
  auto taken = a->parent_path() / ("corvane-core-999999-" + std::to_string(std::stoul(a->filename().string().substr(20)) + 1));
  std::filesystem::create_directory(taken);
  auto b = make_memory_base(999999);
  ASSERT_TRUE(b);
  EXPECT_NE(*b, taken);
  EXPECT_NE(*b, *a);
  // These folders lie outside the fixture's `tmp`, so teardown would leave them behind.
  for (const auto& p : {*a, *b, taken}) std::filesystem::remove_all(p);
}

// Steps a close through both of its time bounds. The task holds out for the first 3 s and the
// store for the next 5 s, and the close must still end and return the scope.
TEST_F(Scope, CloseWaitsThreeSecondsForTasksAndFiveForTheStore) {
  start();
  auto r = enter(account("ada"), held());
  ASSERT_TRUE(r);
  auto s = r->scope;
  // A task whose work ignores cancellation until its next suspension point: a sleep of an hour.
  std::atomic<bool> finished{false};
  auto stuck = [](std::shared_ptr<base::VirtualClock> c, std::atomic<bool>& done) -> asio::awaitable<void> {
    co_await c->sleep(3600s);
    done = true;
  };
  s->spawn(base::async::CancellationToken(), stuck(clock, finished));  // a token nobody cancels
  store->close_never_returns = true;
  auto body = [](std::shared_ptr<KernelShared> kk) -> asio::awaitable<std::shared_ptr<scope::AccountScope>> {
    auto guard = co_await scope::lock_account_switch(kk);
    auto c = co_await scope::close_account_scope(kk, guard);
    co_return c;
  };
  // Spawned by hand because `drive` would block: the close waits on the virtual clock, which this
  // test has to advance in between.
  auto f = asio::co_spawn(io, wrapped(body(k())), asio::use_future);
  poll();
  // Waiting until both sleeps are registered matters. An advance made before the 3 s bound exists
  // would not count towards it, and the close would hang.
  ASSERT_TRUE(clock->wait_for_sleepers(2, 5000ms));  // the task's sleep and the 3 s bound
  clock->advance(3s);
  poll();
  EXPECT_TRUE(sink->has("account tasks still running after 3s; closing anyway"));
  // Past the bound the task is ended at the wait it is in: only the 5 s store bound sleeps.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(s->running_tasks(), 0u);
  EXPECT_NE(f.wait_for(0ms), std::future_status::ready);
  clock->advance(5s);
  // One poll runs only what is ready at that moment, while the close may need several rounds to
  // finish. The limit of 100 turns a hang into a failed check.
  for (int i = 0; i < 100 && f.wait_for(0ms) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(f.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(*f.get(), s);
  EXPECT_TRUE(sink->has("the message store did not close within 5s"));
  // The store's close was given up on, not completed.
  EXPECT_EQ(store->closes_done, 0);
  // The task was ended inside its sleep, so the line after the sleep never ran.
  EXPECT_FALSE(finished);
}

// A task lives as long as the token it was spawned on: leaving a workspace ends that workspace's
// tasks, while those on the scope's token go on. The tasks count their steps by reference, so
// `steps` has to outlive them.
TEST_F(Scope, ScopedTasksEndWithTheirTokens) {
  start();
  auto s = enter(account("ada"), held())->scope;
  int steps = 0;
  auto work = [](std::shared_ptr<base::VirtualClock> c, int& n) -> asio::awaitable<void> {
    ++n;
    co_await c->sleep(10s);
    ++n;
  };
  auto ws = s->activate_workspace("main", "w1");
  ASSERT_TRUE(ws);
  poll();
  // Taken after a poll, so the scope's own tasks have started. The checks below compare against
  // this base and do not depend on how many there are.
  const size_t standing = s->running_tasks();  // the scope's own standing tasks
  s->spawn((*ws)->cancel_token, work(clock, steps));
  s->spawn(s->cancel_token(), work(clock, steps));
  poll();
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(s->running_tasks(), standing + 2);
  s->forget_window("main");  // the workspace is left: its task ends, the scope's goes on
  poll();
  EXPECT_EQ(s->running_tasks(), standing + 1);
  clock->advance(10s);
  poll();
  // Two first steps and one second step make 3: the workspace task was ended in its sleep and
  // never reached its second.
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(s->running_tasks(), standing);
  // Started on a cancelled token: at most its first step.
  base::async::CancellationToken gone;
  gone.cancel();
  s->spawn(gone, work(clock, steps));
  poll();
  // Whether a task on a cancelled token gets to its first step is left open, so 3 and 4 both pass;
  // 5 would mean it outlived its sleep.
  EXPECT_LE(steps, 4);
  EXPECT_EQ(s->running_tasks(), standing);
}

TEST_F(Scope, WindowsHoldWorkspacesAndOnlyTheLastOneOutEmptiesThem) {
  start();
  auto s = enter(account("ada"), held())->scope;
  // The test keeps its own pointer, so it can still look into the workspace after the scope has
  // dropped it.
  auto w = *s->activate_workspace("main", "W");
  // A hold belongs to a window, not to a call. If the repeat counted twice, the hold would outlast
  // the window and the workspace would never be emptied.
  EXPECT_EQ(*s->activate_workspace("main", "W"), w);  // the same again: no second hold
  ASSERT_TRUE(s->activate_workspace("w2", "W"));
  EXPECT_EQ(s->hold_count("W"), 2u);
  w->outbox->add(OutboxItem{"obx_1", "group:g", "W", "hi", {}, {}, {}, std::nullopt, std::nullopt, "sending", std::nullopt, 1});
  // The upload's token is a child of the workspace's, so shutting the workspace down cancels the
  // staged attachment too.
  w->staged->add("stg_1", w->cancel_token.child());

  // "main" moves on while "w2" still works in W: W keeps w2's queued message.
  ASSERT_TRUE(s->activate_workspace("main", "V"));
  EXPECT_EQ(s->hold_count("W"), 1u);
  EXPECT_EQ(w->outbox->size(), 1u);
  EXPECT_EQ(w->staged->size(), 1u);
  // The active workspace follows the last activation, and the identity remembers it as the last
  // one used.
  EXPECT_EQ(s->active_workspace(), "V");
  EXPECT_EQ(s->identity().last_workspace_id, "V");

  // The last window leaves: W is shut down and emptied.
  s->forget_window("w2");
  EXPECT_EQ(s->entered_workspace("W"), nullptr);
  EXPECT_TRUE(w->cancel_token.is_cancelled());
  EXPECT_EQ(w->outbox->size(), 0u);
  // A window that was forgotten cannot enter a workspace again, so a late call from a closed
  // window does not bring back a hold that nobody would release.
  auto closed = s->activate_workspace("w2", "W");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "this window is closed");
  s->forget_window("main");
  EXPECT_TRUE(s->activate_workspace("main", "W"));  // "main" may always come back
}

TEST_F(Scope, ARenewalWithinAnHourResendsTheOutboxAndLaterEmptiesIt) {
  start();
  // Tries both sides of the one-hour limit, one nanosecond apart. Each round uses an account of
  // its own, so the second starts with a new scope and an empty outbox.
  for (int64_t extra : {int64_t{0}, int64_t{1}}) {
    auto id = account(extra ? "late" : "soon");
    int64_t since = clock->wall_ms() * 1'000'000;
    auto s = enter(id, TokenAbsent{since})->scope;
    auto w = *s->activate_workspace("main", "W");
    w->outbox->add(OutboxItem{"obx_1", "group:g", "W", "hi", {}, {}, {}, std::nullopt, std::nullopt, "failed", std::nullopt, 1});
    // 3600 s is 3,600,000,000,000 ns. With extra 0 the absence is exactly one hour and the failed
    // message is handed back for resending; with extra 1 it is over the limit and the outbox is
    // emptied.
    int64_t now = since + 3600LL * 1'000'000'000 + extra;
    auto items = s->refresh_identity(platform::SecretText::from_view("t"), 0, now);
    EXPECT_EQ(items.size(), extra ? 0u : 1u);
    EXPECT_EQ(w->outbox->size(), extra ? 0u : 1u);
  }
}

TEST_F(Scope, TheKnownWorkspacesComeFromTheCachedShell) {
  // The middle entry has a number as its id. It is left out, without the rest of the list being
  // refused.
  store->workspaces = {nlohmann::json{{"id", "w1"}}, nlohmann::json{{"id", 2}}, nlohmann::json{{"id", "w2"}}};
  store->inbox["w2"] = {nlohmann::json{{"kind", "group"}}};
  start();
  auto s = enter(account("ada"), held())->scope;
  EXPECT_EQ(s->sync().all_workspace_ids(), (std::vector<std::string>{"w1", "w2"}));
  // A claim is held for as long as the returned object lives. While it does, a second claim on the
  // same key comes back empty; resetting it frees the key.
  auto c1 = scope::claim_key(s->sync().running_keys, "events");
  EXPECT_TRUE(c1);
  EXPECT_FALSE(scope::claim_key(s->sync().running_keys, "events"));
  c1.reset();
  EXPECT_TRUE(scope::claim_key(s->sync().running_keys, "events"));
}

// A caller that names no account matches whichever one is open. A caller that names one must name
// the open account, so a window left over from another account gets an error and not this
// account's data.
TEST_F(Scope, RequireScopeMatchesTheCallersAccount) {
  start();
  CallerContext anyone{"main", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(k()->require_scope(anyone).error().code, "not_signed_in");
  auto s = enter(account("ada"), held())->scope;
  EXPECT_EQ(*k()->require_scope(anyone), s);
  CallerContext other{"main", std::string("ffffffffffffffff"), std::nullopt, ""};
  EXPECT_EQ(k()->require_scope(other).error().message, "no signed-in account");
  CallerContext empty{"main", std::string(), std::nullopt, ""};
  EXPECT_FALSE(k()->require_scope(empty));
  EXPECT_EQ(k()->shell_snapshot().size(), 1u);
}

// Restoring runs inside `start`, so the index and the vault are filled beforehand. Expiry is
// inclusive: a token whose time equals the current millisecond is already stale and is deleted
// from the vault, yet the account still opens, without a token.
TEST_F(Scope, RestoreKeepsDraftsAndDropsAStaleToken) {
  auto a = account("ada");
  a.expires_at = clock->wall_ms();  // expires this very millisecond
  accounts->index.accounts = {account("zed"), a};
  // Picks ada although zed is listed first, so the stored key decides and not the order of the
  // index.
  accounts->index.active_account_key = a.account_key;
  ASSERT_TRUE(vault->write_token(a.origin, a.user_id, platform::SecretText::from_view("old")));
  start();
  auto s = k()->current_scope();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->account_key, a.account_key);
  EXPECT_FALSE(s->has_token());
  EXPECT_FALSE(vault->holds(a.origin, a.user_id));
  EXPECT_EQ(store->drafts_cleared, 0);  // the user's unsent text survives
  EXPECT_EQ(delivered(), std::vector<std::string>{});  // announced before any window listened
}

// A failed read does not show that the token is missing. Deleting on such an error would throw
// away a token that may be readable once the Keychain is unlocked.
TEST_F(Scope, RestoreAfterAVaultReadErrorDeletesNothing) {
  auto a = account("ada");
  accounts->index.accounts = {a};
  vault->fail_reads("keychain locked");
  start();
  ASSERT_TRUE(k()->current_scope());
  EXPECT_EQ(vault->deletes(), 0u);
  EXPECT_TRUE(sink->has("desktop_core::auth: reading the Keychain token failed: keychain locked"));
}

TEST_F(Scope, ShutdownDeliversTheLastAnnouncementsAndEndsTheForwarders) {
  start();
  ASSERT_TRUE(enter(account("ada"), held()));
  delivered();
  drive(kernel->shutdown());
  // The clock is not advanced here, so the last batch must go out without the usual gathering
  // wait; only a few polls are allowed for the forwarder to end.
  for (int i = 0; i < 10 && !forwarder.done(); ++i) poll();
  EXPECT_TRUE(forwarder.done());
  EXPECT_EQ(listener->take(), (std::vector<std::string>{
                                  R"({"rev":3,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_out"}})",
                                  R"({"rev":4,"topic":"badge","kind":"badge_changed","payload":{"count":0}})"}));
  EXPECT_TRUE(k()->root_token.is_cancelled());
  // Keeps teardown from shutting the same kernel down a second time.
  kernel.reset();
}

TEST_F(Scope, LifecycleEntryPoints) {
  start();
  kernel->power_changed(false);
  kernel->power_changed(true);
  kernel->power_changed(true);
  auto c = k()->connectivity.get();
  EXPECT_EQ(c.epoch, 2u);
  EXPECT_TRUE(c.awake);
  // Two checks for the two wake notices: a repeated wake is not folded into the one before it.
  EXPECT_EQ(host->checks, 2);
  kernel->window_focused(std::string("w1"));
  EXPECT_EQ(k()->focused_window(), "w1");
  kernel->window_focused(std::nullopt);
  EXPECT_EQ(k()->focused_window(), std::nullopt);
  kernel->notification_opened(std::string("direct:abc"));
  kernel->notification_opened(std::nullopt);
  ASSERT_EQ(telemetry->events.size(), 2u);
  // A "direct:" key is reported as the surface "dm"; a notification without a conversation becomes
  // "other".
  EXPECT_EQ(telemetry->events[0].second.dump(), R"({"cold_start":false,"surface":"dm"})");
  EXPECT_EQ(telemetry->events[1].second["surface"], "other");
}

// Without a sign-in the change is still announced. launch_locale stays at the value from the start
// while locale follows the system: fr-FR has no match, so pt_BR gives "pt".
TEST_F(Scope, LanguageChangesAnnounceAndWriteOnlyWhenSignedIn) {
  start();
  EXPECT_EQ(kernel->launch_locale(), "en");
  kernel->set_system_languages({"fr-FR", "pt_BR"});
  EXPECT_EQ(k()->client_context().locale, "pt");
  kernel->set_system_languages({"pt"});  // same locale: nothing
  EXPECT_EQ(delivered(), std::vector<std::string>{
                             R"({"rev":2,"topic":"settings","kind":"language_changed","payload":{"preference":"system","locale":"pt","launch_locale":"en"}})"});
}

TEST(Settings, NegotiatesLocalesFromSystemTags) {
  // Tags are tried in order and the first with a supported locale wins; with none, the result is
  // "en". Underscores, letter case and outer spaces do not matter. For Chinese the script counts
  // before the region: zh-TW-Hans gives zh-CN although its region is TW.
  struct Case {
    std::vector<std::string> tags;
    const char* want;
  } cases[] = {
      {{"fr-FR", "pt_BR"}, "pt"}, {{"zh-Hant-TW"}, "zh-HK"}, {{"zh-TW-Hans"}, "zh-CN"}, {{"zh"}, "zh-CN"},
      {{"EN-us"}, "en"},          {{}, "en"},               {{"fr", "de"}, "en"},      {{" es-419 "}, "es"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::negotiate_locale(c.tags), c.want);
  // A language the user has chosen beats the system's list.
  EXPECT_EQ(settings::supported_locale(Preferences{"ja", ThemeMode::kDark}, {"ko"}), "ja");
  // This check is exact about case, unlike the negotiation above, which accepts "EN-us".
  EXPECT_FALSE(settings::is_supported_language("zh-cn"));
}

// The key names an account across runs, so spellings of the same origin and user must not give
// different keys. Host case, a trailing slash and spaces around the user are removed before the
// key is made.
TEST(AccountKey, IgnoresWhatNormalisingRemoves) {
  auto k1 = auth::account_key("https://Corvane.app/", "  u1 ");
  EXPECT_EQ(k1, auth::account_key("https://corvane.app", "u1"));
  EXPECT_EQ(k1.size(), 16u);
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The path is dropped, and so is port 443, because it is the default for https.
  EXPECT_EQ(auth::normalize_origin("https://x.io:443/path"), "https://x.io");
  // Text that does not parse as a URL is not refused: it is trimmed, loses its trailing slash and
  // is otherwise kept.
  EXPECT_EQ(auth::normalize_origin(" not a url/ "), "not a url");
}

}  // namespace
}  // namespace desktop_core

namespace desktop_core {
namespace {

// Touches on a conversation are gathered by one worker, which waits for a quiet moment but no
// longer than 1 s after the first touch. Their flags add up, and touches during a run cause one
// more round. The work captures locals by reference, so the test must see the workers end before
// it returns.
TEST_F(Scope, OneFollowUpWorkerPerConversationWhateverTheTouches) {
  start();
  auto s = enter(account("ada"), held())->scope;
  auto ws = *s->activate_workspace("main", "W");
  poll();
  const size_t standing = s->running_tasks();
  auto entry = std::make_shared<conversations::ConversationEntry>(clock);
  int runs = 0;
  std::vector<conversations::FollowUpFlags> seen;
  auto gate = std::make_shared<base::async::Notify>();
  bool hold = false;
  conversations::FollowUpWork work;
  work.follow_up = [&](conversations::FollowUpFlags f) -> asio::awaitable<void> {
    ++runs;
    seen.push_back(f);
    if (hold) co_await gate->notified();
  };
  auto t0 = clock->now();
  // Ten touches 100 ms apart: one worker, which runs no later than 1 s after the first.
  for (int i = 0; i < 10; ++i) {
    // Only the fourth touch asks for level 2. It must survive the six level-0 touches after it,
    // which the check on seen[0] shows.
    conversations::spawn_conversation_tasks(s, entry, ws->cancel_token, i == 3 ? 2 : 0, false, work);
    poll();
    // Nine advances make 900 ms. The last touch leaves the clock alone, so the deadline can be
    // read before it passes; the 100 ms further down reach exactly 1 s and start the run.
    if (i < 9) clock->advance(100ms);
  }
  EXPECT_EQ(entry->workers_started(), 1u);
  EXPECT_LE(*entry->snapshot().deadline - t0, std::chrono::milliseconds(1000));
  clock->advance(100ms);
  poll();
  ASSERT_EQ(runs, 1);
  EXPECT_TRUE(seen[0].level_2 && seen[0].level_at_least_1);
  EXPECT_FALSE(entry->snapshot().worker_active);

  // Touches while the worker runs make it go round again; no second worker starts.
  hold = true;
  // With true as the fifth argument the follow-up runs on the next poll, without the clock moving.
  conversations::spawn_conversation_tasks(s, entry, ws->cancel_token, 1, true, work);
  poll();
  ASSERT_EQ(runs, 2);
  // The run in progress is already waiting at the gate and stays there. Only later rounds see the
  // new value and pass straight through.
  hold = false;
  conversations::spawn_conversation_tasks(s, entry, ws->cancel_token, 0, false, work);
  conversations::spawn_conversation_tasks(s, entry, ws->cancel_token, 0, false, work);
  EXPECT_EQ(entry->workers_started(), 2u);
  gate->notify_one();
  poll();
  // The extra round keeps the quiet wait too, so it runs only after the clock has moved. Two
  // touches during the run make one round: 3 runs, not 4.
  clock->advance(300ms);
  poll();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(entry->workers_started(), 2u);
  EXPECT_FALSE(entry->snapshot().worker_active);
  EXPECT_EQ(s->running_tasks(), standing);
}

// Follow-up work needs a token. Without one, the level 1 touch does nothing and the level 2 touch
// publishes what the store has, without starting a worker.
TEST_F(Scope, WithoutATokenOnlyLevelTwoPublishesFromTheStore) {
  start();
  auto s = enter(account("ada"), TokenAbsent{0})->scope;
  auto entry = std::make_shared<conversations::ConversationEntry>(clock);
  int publishes = 0, follow_ups = 0;
  conversations::FollowUpWork work;
  work.follow_up = [&](conversations::FollowUpFlags) -> asio::awaitable<void> {
    ++follow_ups;
    co_return;
  };
  work.store_publish = [&]() -> asio::awaitable<void> {
    ++publishes;
    co_return;
  };
  conversations::spawn_conversation_tasks(s, entry, s->cancel_token(), 1, false, work);
  conversations::spawn_conversation_tasks(s, entry, s->cancel_token(), 2, false, work);
  poll();
  EXPECT_EQ(publishes, 1);
  EXPECT_EQ(follow_ups, 0);
  EXPECT_EQ(entry->workers_started(), 0u);
}

}  // namespace
}  // namespace desktop_core

namespace desktop_core {
namespace {

// Counts rebuilds and token checks apart, because going offline may cause the first but not the
// second.
class CountingRefresher final : public ShellRefresher {
 public:
  int rebuilds = 0, checks = 0;
  asio::awaitable<std::optional<ShellView>> rebuild_shell(std::shared_ptr<scope::AccountScope> s) override {
    ++rebuilds;
    ShellView v;
    v.identity = s->identity();
    v.auth_state = "confirmed";
    co_return v;
  }
  asio::awaitable<Result<void>> refresh_shell(std::shared_ptr<scope::AccountScope> s) override {
    ++checks;
    // Acts like a successful check, so the next return of the network finds no unverified token
    // and must not check again.
    s->mark_token_verified();
    co_return ok();
  }
};

// Adds the shell port and the online callback to the base fixture, and keeps the store in memory.
struct NetworkFixture : ScopeFixture {
  std::shared_ptr<CountingRefresher> refresher = std::make_shared<CountingRefresher>();
  std::vector<bool> telemetry_flags;
  KernelDeps deps_with_shell() {
    auto d = deps();
    d.shell = refresher;
    d.telemetry_online = [this](bool f) { telemetry_flags.push_back(f); };
    return d;
  }
  void start_with_shell() {
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel = drive(Kernel::start(o, "1", 1, ClientStage::kProd, deps_with_shell()));
    forwarder = kernel->add_listener(listener);
    poll();
  }
};

TEST_F(NetworkFixture, NoticesRaiseTheEpochAndRefreshOnlyOnAChange) {
  start_with_shell();
  auto s = enter(account("ada"), held())->scope;  // held, not yet verified
  delivered();
  kernel->network_changed(false);
  kernel->network_changed(false);
  poll();
  // Both notices raise the epoch, even though the second repeats the first; the shell is rebuilt
  // once, because the state changed once.
  EXPECT_EQ(k()->connectivity.get().epoch, 2u);
  EXPECT_EQ(refresher->rebuilds, 1);
  EXPECT_EQ(refresher->checks, 0);  // never on going offline
  auto texts = delivered();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"rev":3,"topic":"network","kind":"connectivity_changed","payload":{"online":false}})");
  EXPECT_NE(texts[1].find(R"("rev":4,"topic":"shell","kind":"shell_updated")"), std::string::npos);
  kernel->network_changed(true);
  poll();
  EXPECT_EQ(refresher->rebuilds, 2);
  EXPECT_EQ(refresher->checks, 1);  // the unverified token gets its check
  EXPECT_EQ(host->checks, 1);
  EXPECT_FALSE(s->has_unverified_token());
  kernel->network_changed(false);
  kernel->network_changed(true);
  poll();
  EXPECT_EQ(refresher->checks, 1);  // verified now: shell refresh only
  // One entry for each of the five notices, the repeated false included: telemetry is told of
  // notices, not of changes.
  EXPECT_EQ(telemetry_flags, (std::vector<bool>{false, false, true, false, true}));
}

// With no scope there is no shell to rebuild. The host is still asked to check, but only for the
// notice that brings the network back.
TEST_F(NetworkFixture, SignedOutOnlyTellsTheWindowsAndTheHost) {
  start_with_shell();
  kernel->network_changed(false);
  kernel->network_changed(true);
  poll();
  EXPECT_EQ(refresher->rebuilds, 0);
  EXPECT_EQ(host->checks, 1);
  auto texts = delivered();
  ASSERT_EQ(texts.size(), 1u);  // one topic and kind: the newest stands
  EXPECT_NE(texts[0].find(R"("online":true)"), std::string::npos);
}

TEST_F(Scope, KnownWorkspacesAndLoadedInboxes) {
  start();
  auto s = enter(account("ada"), held())->scope;
  EXPECT_TRUE(s->inbox_workspaces().empty());
  {
    // The block ends the lock before the scope reads the same table further down; std::mutex must
    // not be locked twice by one thread.
    std::lock_guard lk(s->sync().known_m);
    s->sync().known_workspaces.insert("A");
  }
  {
    std::lock_guard lk(s->sync().depth_m);
    s->sync().inbox_page_depth_table["B"] = {2, true};
  }
  ASSERT_TRUE(s->activate_workspace("main", "C"));
  EXPECT_TRUE(s->is_known_workspace("A"));
  // Two sources make a workspace known: the known set, which holds A, and the table of loaded
  // inbox pages, which holds B. Only the second counts as a loaded inbox, and a key missing from
  // it reads as {0, false}.
  EXPECT_TRUE(s->is_known_workspace("B"));
  EXPECT_FALSE(s->is_known_workspace("C"));  // entered is not known
  EXPECT_EQ(s->inbox_workspaces(), std::vector<std::string>{"B"});
  EXPECT_EQ(s->sync().inbox_page_depth("B"), (std::pair<uint64_t, bool>{2, true}));
  EXPECT_EQ(s->sync().inbox_page_depth("Z"), (std::pair<uint64_t, bool>{0, false}));
}

}  // namespace
}  // namespace desktop_core

#include "desktop-core/inbox.h"

namespace desktop_core {
namespace {

// The inbox pass ends at once, while the hint stream and the turn stream stay open until a test
// notifies them. That keeps their claims taken, so a test can show that no second one starts.
class CountingSync final : public ports::SyncWork {
 public:
  int streams = 0;
  std::map<std::string, int> passes;
  std::shared_ptr<base::async::Notify> stream_end = std::make_shared<base::async::Notify>();
  asio::awaitable<void> hint_stream(std::shared_ptr<scope::AccountScope>, bus::Receiver) override {
    ++streams;
    co_await stream_end->notified();
  }
  asio::awaitable<void> refresh_inbox(std::shared_ptr<scope::AccountScope>, const std::string& ws) override {
    ++passes[ws];
    co_return;
  }
  std::vector<std::string> session_syncs;  // "<workspace> <key> <session id>"
  int turn_streams = 0;
  std::shared_ptr<base::async::Notify> turn_end = std::make_shared<base::async::Notify>();
  asio::awaitable<void> session_sync(std::shared_ptr<scope::AccountScope>, std::string ws, std::string key,
                                     std::string sid) override {
    session_syncs.push_back(ws + " " + key + " " + sid);
    co_return;
  }
  asio::awaitable<void> turn_stream(std::shared_ptr<scope::AccountScope>, std::string, std::string,
                                    std::optional<std::chrono::steady_clock::time_point>,
                                    base::async::CancellationToken) override {
    ++turn_streams;
    co_await turn_end->notified();
  }
};

struct InboxFixture : ScopeFixture {
  std::shared_ptr<CountingSync> sync = std::make_shared<CountingSync>();
  void start_with_sync() {
    auto d = deps();
    d.sync = sync;
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel = drive(Kernel::start(o, "1", 1, ClientStage::kProd, d));
    forwarder = kernel->add_listener(listener);
    poll();
  }
};

TEST_F(InboxFixture, OneHintStreamOneRefreshTaskPerSpaceAndTheTenSecondRule) {
  start_with_sync();
  auto s = enter(account("ada"), held())->scope;
  ASSERT_TRUE(s->activate_workspace("main", "W"));
  inbox::open_inbox(s, "W");
  poll();
  EXPECT_EQ(sync->streams, 1);
  EXPECT_EQ(sync->passes["W"], 1);
  inbox::open_inbox(s, "W");  // the task is alive and the stream runs: nothing at all
  poll();
  EXPECT_EQ(sync->passes["W"], 1);
  EXPECT_EQ(sync->streams, 1);
  // A hint-driven refresh wakes the live task (no second task) and stamps the key.
  inbox::spawn_inbox_refresh(s, "W");
  poll();
  EXPECT_EQ(sync->passes["W"], 2);
  // The key was stamped by the refresh above. 9,900 ms later it is still too fresh; 100 ms more
  // make exactly 10 s, which counts as due. A key that was never stamped is due at once.
  clock->advance(9900ms);
  EXPECT_FALSE(inbox::inbox_refresh_due(*s, "inbox:W"));
  clock->advance(100ms);
  EXPECT_TRUE(inbox::inbox_refresh_due(*s, "inbox:W"));
  EXPECT_TRUE(inbox::inbox_refresh_due(*s, "inbox:never"));
  // Neither entered nor known: nothing, and no stamp.
  inbox::spawn_inbox_refresh(s, "Q");
  poll();
  EXPECT_EQ(sync->passes.count("Q"), 0u);
  EXPECT_TRUE(inbox::inbox_refresh_due(*s, "inbox:Q"));
}

TEST_F(InboxFixture, TheWarmUpRefreshesEightKnownSpacesOncePerScope) {
  start_with_sync();
  auto s = enter(account("ada"), held())->scope;
  {
    std::lock_guard lk(s->sync().known_m);
    // Twelve known spaces are more than the warm-up handles, so the eight passes below show the
    // limit and not the size of the set.
    for (int i = 0; i < 12; ++i) s->sync().known_workspaces.insert("k" + std::to_string(i));
  }
  EXPECT_TRUE(inbox::spawn_hint_stream(s));
  EXPECT_FALSE(inbox::spawn_hint_stream(s));  // "events" is claimed
  poll();
  // Refreshes happen after the 2 s and after seven of the 250 ms steps, eight in all; the ninth
  // advance ends the wait that follows the last one. Waiting for the sleeper before each advance
  // keeps a step from being lost.
  for (int i = 0; i < 9; ++i) {  // 2 s, then one refresh every 250 ms, then the end
    ASSERT_TRUE(clock->wait_for_sleepers(1, 2000ms));
    clock->advance(i == 0 ? 2s : 250ms);
    poll();
  }
  EXPECT_EQ(sync->passes.size(), 8u);
  sync->stream_end->notify_one();  // the stream ends: its claim goes
  poll();
  EXPECT_TRUE(inbox::spawn_hint_stream(s));
  poll();
  EXPECT_EQ(sync->streams, 2);
  // The second stream has been polled and nothing sleeps, so the warm-up belongs to the scope and
  // not to each stream.
  EXPECT_EQ(clock->sleepers(), 0u);  // no second warm-up
}

TEST(InboxRows, KeysRecordsAndSelectors) {
  EXPECT_TRUE(inbox::parse_row_key("agent:a"));
  // Covers an empty id, a blank id, a kind that has no inbox row, and a prefix in the wrong case.
  // The error repeats the key as it was given.
  for (const char* bad : {"agent:", "group:   ", "thread:g:r", "Agent:a"}) {
    auto r = inbox::parse_row_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message,
              std::string("inbox row_key must be agent:<id> | group:<id> | direct:<id>, got `") + bad + "`");
  }
  // A session row is keyed by its agent, not by its session id. The time 1.5 is not an integer and
  // becomes 0 instead of making the row fail.
  auto row = inbox::row_from_json(nlohmann::json::parse(
      R"({"kind":"session","agent":{"id":"a1"},"session_id":"s1","peer":{"user_id":"u"},"last_activity_at":1.5})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->row_key, "agent:a1");
  EXPECT_EQ(row->session_id, "s1");
  EXPECT_EQ(row->peer_user_id, "u");
  EXPECT_EQ(row->last_activity_at, 0);
  // Without an agent there is nothing to build a key from, so the row is refused; a group id that
  // is a number is refused too.
  EXPECT_FALSE(inbox::row_from_json(nlohmann::json::parse(R"({"kind":"session"})")));
  EXPECT_FALSE(inbox::row_from_json(nlohmann::json::parse(R"({"kind":"group","group_id":7})")));
  // A session stream finds its row by session_id, because the row key names the agent. A group
  // stream name already is the row key, and a thread has no row.
  EXPECT_EQ(inbox::row_selector_for_stream("session:s1"), (std::pair<std::string, std::string>{"session_id", "s1"}));
  EXPECT_EQ(inbox::row_selector_for_stream("group:g"), (std::pair<std::string, std::string>{"row_key", "group:g"}));
  EXPECT_EQ(inbox::row_selector_for_stream("thread:g:r"), std::nullopt);
  EXPECT_EQ(inbox::json_id(nlohmann::json{{"id", 1}}), std::nullopt);
}

}  // namespace
}  // namespace desktop_core

#include "desktop-core/account_tasks.h"

namespace desktop_core {
namespace {

// Stands in for the account's background work. Sends and uploads wait at a gate, so a test can
// look at them while they are still running; the other writes finish at once.
class CountingWork final : public ports::AccountWork {
 public:
  int sends = 0, prefetches = 0, marks = 0, prefs = 0, shells = 0;
  uint64_t read_changes_seen = 0;
  std::vector<nlohmann::json> bodies;
  std::shared_ptr<base::async::Notify> send_gate = std::make_shared<base::async::Notify>();
  asio::awaitable<void> send_outbox(std::shared_ptr<scope::AccountScope>, std::string, std::string) override {
    ++sends;
    co_await send_gate->notified();
  }
  asio::awaitable<void> prefetch_history(std::shared_ptr<scope::AccountScope>, std::string) override {
    ++prefetches;
    co_return;
  }
  asio::awaitable<void> mark_read(std::shared_ptr<scope::AccountScope>, std::vector<std::string>) override {
    ++marks;
    co_return;
  }
  asio::awaitable<void> set_preference(std::shared_ptr<scope::AccountScope>, std::string, nlohmann::json b) override {
    ++prefs;
    bodies.push_back(std::move(b));
    co_return;
  }
  asio::awaitable<void> account_shell(std::shared_ptr<scope::AccountScope>, bus::Receiver,
                                      base::async::WatchReceiver<uint64_t> r) override {
    ++shells;
    // Runs until changed() gives false, which means no further value can come. Marking the value
    // as seen makes the next wait sleep until there is a newer one.
    for (;;) {
      bool more = co_await r.changed();
      if (!more) break;
      read_changes_seen = r.get_and_mark_seen();
    }
  }
  std::vector<std::string> reactions;  // the four texts and the surface, joined by spaces
  std::vector<std::vector<std::string>> uploads;  // the ids found
  std::shared_ptr<base::async::Notify> upload_gate = std::make_shared<base::async::Notify>();
  int uploads_ended = 0, evictions = 0, topics = 0;
  asio::awaitable<void> react(std::shared_ptr<scope::AccountScope>, std::array<std::string, 4> t,
                              std::string surface) override {
    reactions.push_back(t[0] + " " + t[1] + " " + t[2] + " " + t[3] + " " + surface);
    co_return;
  }
  asio::awaitable<void> upload(std::shared_ptr<KernelShared>, std::shared_ptr<scope::AccountScope>,
                               std::shared_ptr<scope::StagedRegistry>, std::string, std::string, nlohmann::json,
                               std::vector<std::pair<std::string, StagedAttachment>> found) override {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : found) ids.push_back(id);
    uploads.push_back(std::move(ids));
    co_await upload_gate->notified();
    // Counted after the gate, so an upload that was cancelled while waiting shows up in `uploads`
    // but not here.
    ++uploads_ended;
  }
  asio::awaitable<void> evict_messages(std::shared_ptr<scope::AccountScope>) override {
    ++evictions;
    co_return;
  }
  asio::awaitable<void> message_topics(std::shared_ptr<scope::AccountScope>, bus::Receiver) override {
    ++topics;
    co_return;
  }
};

struct WorkFixture : ScopeFixture {
  std::shared_ptr<CountingWork> work = std::make_shared<CountingWork>();
  void start_with_work() {
    auto d = deps();
    d.account_work = work;
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel = drive(Kernel::start(o, "1", 1, ClientStage::kProd, d));
    forwarder = kernel->add_listener(listener);
    poll();
  }
};

TEST_F(WorkFixture, WriteTasksClaimAndCheckBeforeTheyStart) {
  start_with_work();
  auto s = enter(account("ada"), held())->scope;
  poll();
  EXPECT_EQ(work->shells, 1);  // the account shell task starts with the scope
  scope::spawn_outbox_sender(s, "W", "group:g");  // not entered: nothing
  poll();
  EXPECT_EQ(work->sends, 0);
  ASSERT_TRUE(s->activate_workspace("main", "W"));
  scope::spawn_outbox_sender(s, "W", "group:g");
  // The first sender is waiting at its gate and holds the claim on this conversation, so this call
  // starts nothing.
  scope::spawn_outbox_sender(s, "W", "group:g");  // one sender per conversation
  poll();
  EXPECT_EQ(work->sends, 1);
  work->send_gate->notify_one();
  poll();
  scope::spawn_outbox_sender(s, "W", "group:g");  // the first is done: a new one may start
  poll();
  EXPECT_EQ(work->sends, 2);

  scope::spawn_history_load(s, "W");
  // Asked for twice, loaded once: there is a single prefetch after the 800 ms wait.
  scope::spawn_history_load(s, "W");
  poll();
  ASSERT_TRUE(clock->wait_for_sleepers(1, 2000ms));
  clock->advance(800ms);
  poll();
  EXPECT_EQ(work->prefetches, 1);

  scope::spawn_mark_read(s, {"W", "group:g", "m1"});
  poll();
  EXPECT_EQ(work->marks, 1);
  EXPECT_EQ(work->read_changes_seen, 1u);  // heard before any server answer

  // The key is split at its first colon, so "group:g:x" gives the kind "group" and the id "g:x".
  // The setting passed as nullopt is left out of the body and not sent as null, so the request
  // changes only what was asked for.
  scope::spawn_set_preference(s, "W", "group:g:x", std::nullopt, true);
  scope::spawn_set_preference(s, "W", "session:s", true, std::nullopt);  // not a row kind: nothing
  poll();
  ASSERT_EQ(work->bodies.size(), 1u);
  EXPECT_EQ(work->bodies[0].dump(), R"({"id":"g:x","kind":"group","muted":true})");

  s->forget_window("main");  // leaving W ends its sender (workspace token)
  poll();
  work->send_gate->notify_one();
  poll();
}

}  // namespace
}  // namespace desktop_core
