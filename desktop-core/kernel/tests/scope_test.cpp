/*
 * Tests the life of an account scope inside a running kernel: opening, renewal, switching,
 * closing, restoring at start, and the tasks that live and end with it. The base fixture builds
 * the kernel from fakes, runs its io_context by hand and moves a virtual clock, so timed waits end
 * only when a test advances it. A typical test starts the kernel, enters an account under the
 * switch lock, acts, and then reads what the listener, telemetry, store counters or log sink
 * recorded. Several derived fixtures fill in further ports with fakes that count the work asked of
 * them. The parameterised tests run once with the in-memory store double and once with the SQLite
 * file opener.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.h"
#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/kernel/ports/conversation_work.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/tests/scope_file_store.h"
#include "desktop-core/messages/inbox_state.h"
#include "desktop-core/messages/window_views.h"
#include "platform/file_vault.h"
#include "testing/desktop/shell_fixture.h"
#include "testing/desktop/fakes.h"

namespace desktop_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using scope::TokenAbsent;
using scope::TokenHeld;

// Keeps each log line as "target: text" for has to search. Both methods take the mutex, so a test
// can search while another thread is logging.
class CaptureSink final : public LogSink {
 public:
  std::mutex m;
  std::vector<std::string> lines;
  void append(LogLevel, std::string_view target, std::string_view text, bool) override {
    std::lock_guard lk(m);
    lines.push_back(std::string(target) + ": " + std::string(text));
  }
  bool has(std::string_view needle) {
    std::lock_guard lk(m);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

using Listener = desktop_fakes::RecordingListener;
using desktop_fakes::shell_account;

scope::TokenState held(std::string_view t = "tok") { return TokenHeld{platform::SecretText::from_view(t), false}; }

// Every scope test runs on the in-memory double and again on the SQLite file
// store, through an opener that keeps the double's controls.
enum class StoreKind { kMemory, kFile };

// gtest puts this text into the test's name, so it may hold only letters, digits and underscores,
// and must differ between the two values.
std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::kMemory ? "Memory" : "File";
}

// The fakes are shared pointers that deps hands to the kernel, so a test can change or read them
// while the kernel runs. gtest makes a new fixture for each test, so neither counters nor seeded
// data carry over.
struct ScopeFixture : ::testing::TestWithParam<StoreKind>, desktop_fakes::DrivenIo {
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
  // Passes the kernel's announcements on to the listener. It is kept so that TearDown can wait for
  // its end.
  base::async::Task forwarder;
  std::filesystem::path tmp;

  void SetUp() override {
    // Installed anew for each test, and before any kernel starts, so that the log lines land in
    // this fixture's own sink.
    install_logger(std::make_shared<CoreLogger>(LogLevel::kInfo, sink));
    tmp = std::filesystem::temp_directory_path() / ("dc-scope-" + base::crypto::random_hex(6));
    std::filesystem::create_directories(tmp);
  }
  void TearDown() override {
    // Comes before the shutdown, so that a close held back by the double does not hold the
    // shutdown up.
    store->release_closes();
    // Tests that shut the kernel down themselves also reset this pointer, which keeps the shutdown
    // from being run a second time here.
    if (kernel) drive(kernel->shutdown());
    // The closed channel ends the forwarder: let it, so no frame of it stays parked
    // on the clock (which its frame holds) when the fixture goes.
    if (forwarder) drive(forwarder.join());
    // With an error code the clean-up cannot throw out of TearDown when a file resists removal.
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }

  // Gathers the fixture's fakes for the kernel. Each call makes a new store opener, but they all
  // share the one set of controls in store, so the counts stay in one place.
  KernelDeps deps() {
    KernelDeps d;
    d.ex = io.get_executor();
    d.clock = clock;
    d.pool = pool;
    if (GetParam() == StoreKind::kFile)
      d.stores = store_scope_test::file_store_opener(store);
    else
      d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store);
    d.secrets = vault;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.accounts = accounts;
    d.telemetry = telemetry;
    d.host = host;
    return d;
  }

  // Runs the start to its end and adds the listener only afterwards, so announcements made during
  // the start are not recorded.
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

  // Takes the switch lock and enters within one coroutine, because the guard must stay held until
  // enter_account is done. The current time is passed in nanoseconds: the clock's milliseconds
  // times 1,000,000.
  Result<scope::EnterResult> enter(ShellIdentity id, scope::TokenState t) {
    auto kk = k();
    // The lambda captures nothing and takes its inputs as parameters. A coroutine copies its
    // parameters into its own frame, whereas captures stay in the lambda object, which may be gone
    // when the coroutine resumes.
    auto body = [](std::shared_ptr<KernelShared> kk, ShellIdentity id, scope::TokenState t,
                   int64_t now) -> asio::awaitable<Result<scope::EnterResult>> {
      auto guard = co_await scope::lock_account_switch(kk);
      auto r = co_await scope::enter_account(kk, std::move(id), std::move(t), now, guard);
      co_return r;
    };
    return drive(body(kk, std::move(id), std::move(t), clock->wall_ms() * 1'000'000));
  }
  // Closes under the same lock as enter and returns the scope that was closed, or null if none was
  // open.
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
    // The first poll brings pending announcements to the forwarder, the 50 ms end its wait, and
    // the second poll runs the delivery. take empties the record, so each call returns only what
    // is new.
    poll();
    clock->advance(50ms);
    poll();
    return listener->take();
  }
};

using Scope = ScopeFixture;

TEST_P(Scope, OpensRenewsSwitchesAndClosesWithItsAnnouncements) {
  start();
  auto a = shell_account("ada");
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
  EXPECT_EQ(again->scope, first);
  EXPECT_EQ(store->file_opens, 1);
  EXPECT_EQ(delivered(), std::vector<std::string>{
                             R"({"rev":3,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_in"}})"});
  first->with_token([](std::string_view t) { EXPECT_EQ(t, "tok2"); });

  // Another account: the old scope closes (signed_out, badge 0), then the new one opens;
  // in one batch the newer auth state stands for both.
  auto b = enter(shell_account("bob"), held());
  ASSERT_TRUE(b);
  EXPECT_NE(b->scope, first);
  EXPECT_FALSE(first->is_current());
  EXPECT_EQ(store->closes_done, 1);
  // Revision 4, the signed_out of the old scope, is missing from the list: each announcement has
  // its revision before the batch is thinned, and the batch then keeps revision 6 as the newer
  // auth state.
  EXPECT_EQ(delivered(), (std::vector<std::string>{
                             R"({"rev":5,"topic":"badge","kind":"badge_changed","payload":{"count":0}})",
                             R"({"rev":6,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_in"}})"}));
  // The old scope's late announcements are dropped.
  first->emit_next([](uint64_t rev) { return ui_events::UiEventItem::inbox_updated(rev, "w"); });
  EXPECT_TRUE(delivered().empty());

  EXPECT_TRUE(close());
  EXPECT_EQ(k()->current_scope(), nullptr);
  EXPECT_EQ(delivered(), (std::vector<std::string>{
                             R"({"rev":7,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_out"}})",
                             R"({"rev":8,"topic":"badge","kind":"badge_changed","payload":{"count":0}})"}));
  EXPECT_EQ(close(), nullptr);  // nothing open: nothing announced
  EXPECT_TRUE(delivered().empty());
  // The name ada comes twice because the renewal, too, reports the user to telemetry.
  EXPECT_EQ(telemetry->users, (std::vector<std::string>{"ada", "ada", "bob"}));
}

TEST_P(Scope, WithoutATokenItOpensForReauthenticationAndARenewalWithoutOneChangesNothing) {
  start();
  auto a = shell_account("ada");
  ASSERT_TRUE(enter(a, TokenAbsent{clock->wall_ms() * 1'000'000}));
  EXPECT_EQ(delivered(), std::vector<std::string>{
                             R"({"rev":2,"topic":"auth","kind":"auth_state_changed","payload":{"state":"reauth_required"}})"});
  auto id = a;
  // Only the display name changes and the account key does not, so entering again is a renewal of
  // the open scope and not a switch.
  id.name = "Ada L.";
  auto r = enter(id, TokenAbsent{0});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->scope->has_token());
  EXPECT_EQ(r->scope->identity().name, "Ada L.");
  // The new name is taken over without an announcement, as the sign-in state has not changed.
  EXPECT_TRUE(delivered().empty());
}

TEST_P(Scope, RevisionsNeverGoBackAcrossTheClose) {
  start();
  auto r = enter(shell_account("ada"), held());
  ASSERT_TRUE(r);
  for (int i = 0; i < 10; ++i) k()->revisions->next_rev();  // signed-out counter at 12
  // The scope counts its own revisions and now stands at 40, while the signed-out counter stands
  // at 12. The close has to go on from the higher one, with 41 and 42; going on from 12 would hand
  // listeners numbers they are already past.
  r->scope->ui_rev()->store(40);
  // Empties the record of the sign-in's announcement, so that the next read shows the close alone.
  delivered();
  close();
  EXPECT_EQ(delivered(), (std::vector<std::string>{
                             R"({"rev":41,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_out"}})",
                             R"({"rev":42,"topic":"badge","kind":"badge_changed","payload":{"count":0}})"}));
}

TEST_P(Scope, AStoreFileThatCannotOpenIsKeptInMemoryWithOneWarning) {
  store->fail_file_open = true;
  start();
  // The failed file does not reach the caller: entering succeeds, with a store in memory and a
  // warning in the log.
  ASSERT_TRUE(enter(shell_account("ada"), held()));
  EXPECT_EQ(store->memory_opens, 1);
  EXPECT_TRUE(sink->has("desktop_core::scope: the message store cannot open (db_open_failed unable to open "
                        "database file): kept in memory this run"));
  // With both kinds of store failing there is nothing left to fall back on. ada's scope has
  // already been closed by then, since the old scope goes before the new store is opened.
  store->fail_memory_open = true;
  auto failed = enter(shell_account("bob"), held());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "db_open_memory_failed");
  EXPECT_EQ(k()->current_scope(), nullptr);  // the old scope is closed: signed out
}

TEST_P(Scope, AnInMemoryKernelOpensItsStoreInMemoryInAPrivateBaseFolder) {
  start(true);
  ASSERT_TRUE(kernel->memory_base());
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name would fail the directory
  // check. The mode 0700 lets the owner alone list, change or enter the folder.
  ASSERT_EQ(::lstat(kernel->memory_base()->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(enter(shell_account("ada"), held()));
  EXPECT_EQ(store->file_opens, 0);
  EXPECT_EQ(store->memory_opens, 1);
  EXPECT_FALSE(std::filesystem::exists(*kernel->memory_base() / "data/v2/accounts"));
  EXPECT_FALSE(sink->has("cannot open"));
  // Nothing of it outlives the core.
  auto base = *kernel->memory_base();
  drive(kernel->shutdown());
  EXPECT_FALSE(std::filesystem::exists(base));
  kernel.reset();
}

TEST_P(Scope, MemoryBaseFoldersAreNeverReused) {
  // Someone else made the next name first: it is skipped, not taken over.
  // A number no process has, and no other test process uses: the File and Memory runs go side
  // by side, and one's clean-up must not free a name the other has taken.
  const uint64_t pid = 4000000000ull + static_cast<uint64_t>(::getpid());
  const std::string prefix = "corvane-core-" + std::to_string(pid) + "-";
  auto a = make_memory_base(pid);
  ASSERT_TRUE(a);
  // The folder's name ends in a counter. Adding 1 to the number read from the end of a's name
  // gives the name that would come next.
  auto taken = a->parent_path() / (prefix + std::to_string(std::stoul(a->filename().string().substr(prefix.size())) + 1));
  std::filesystem::create_directory(taken);
  // If a ends in 4, then taken ends in 5, and b has to end in something else.
  auto b = make_memory_base(pid);
  ASSERT_TRUE(b);
  EXPECT_NE(*b, taken);
  EXPECT_NE(*b, *a);
  for (const auto& p : {*a, *b, taken}) std::filesystem::remove_all(p);
}

// Two bounds run one after the other: up to 3 s for the scope's tasks, then up to 5 s for the
// store. With both stuck, the close still returns after 8 s of virtual time.
TEST_P(Scope, CloseWaitsThreeSecondsForTasksAndFiveForTheStore) {
  start();
  auto r = enter(shell_account("ada"), held());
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
  // Started without waiting for it, since the close cannot finish before the clock moves; the test
  // holds the future and moves the time itself.
  auto f = asio::co_spawn(io, wrapped(body(k())), asio::use_future);
  poll();
  ASSERT_TRUE(clock->wait_for_sleepers(2, 5000ms));  // the task's sleep and the 3 s bound
  clock->advance(3s);
  poll();
  EXPECT_TRUE(sink->has("account tasks still running after 3s; closing anyway"));
  // Past the bound the task is ended at the wait it is in: only the 5 s store bound sleeps.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(s->running_tasks(), 0u);
  EXPECT_NE(f.wait_for(0ms), std::future_status::ready);
  clock->advance(5s);
  // Reaching the result may take more than one round of the context. The loop is bounded, so a
  // close that never ends fails the next check and does not hang the test.
  for (int i = 0; i < 100 && f.wait_for(0ms) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(f.wait_for(0ms), std::future_status::ready);
  // The caller gets the closed scope back even though its store never finished closing.
  EXPECT_EQ(*f.get(), s);
  EXPECT_TRUE(sink->has("the message store did not close within 5s"));
  EXPECT_EQ(store->closes_done, 0);
  // The task was ended inside its sleep and did not reach the line that sets finished.
  EXPECT_FALSE(finished);
  // Still stuck at shutdown: abandoned then, not left parked for the life of the process.
  drive(kernel->shutdown());
  if (GetParam() == StoreKind::kMemory) {  // the file store's double does not count it
    for (int i = 0; i < 100 && store->closes_abandoned == 0; ++i) poll();
    EXPECT_EQ(store->closes_abandoned, 1);
  }
  EXPECT_EQ(store->closes_done, 0);
  kernel.reset();
}

TEST_P(Scope, ScopedTasksEndWithTheirTokens) {
  start();
  auto s = enter(shell_account("ada"), held())->scope;
  int steps = 0;
  // Adds 1 at its start and 1 more after ten seconds, so steps shows how far the tasks came.
  auto work = [](std::shared_ptr<base::VirtualClock> c, int& n) -> asio::awaitable<void> {
    ++n;
    co_await c->sleep(10s);
    ++n;
  };
  auto ws = s->activate_workspace("main", "w1");
  ASSERT_TRUE(ws);
  poll();
  // Measured rather than assumed, so that the counts below hold whatever number of tasks the scope
  // runs for itself.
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
  // Two first steps plus one second step: the workspace's task was ended in its sleep and adds
  // nothing more.
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(s->running_tasks(), standing);
  // Started on a cancelled token: at most its first step.
  base::async::CancellationToken gone;
  gone.cancel();
  s->spawn(gone, work(clock, steps));
  poll();
  EXPECT_LE(steps, 4);
  EXPECT_EQ(s->running_tasks(), standing);
}

TEST_P(Scope, WindowsHoldWorkspacesAndOnlyTheLastOneOutEmptiesThem) {
  start();
  auto s = enter(shell_account("ada"), held())->scope;
  auto w = *s->activate_workspace("main", "W");
  EXPECT_EQ(*s->activate_workspace("main", "W"), w);  // the same again: no second hold
  ASSERT_TRUE(s->activate_workspace("w2", "W"));
  EXPECT_EQ(s->hold_count("W"), 2u);
  w->outbox->add(OutboxItem{"obx_1", "group:g", "W", "hi", {}, {}, {}, std::nullopt, std::nullopt, "sending", std::nullopt, 1});
  w->staged->add("stg_1", w->cancel_token.child());
  auto stream = w->turn_streams->claim("s1");
  ASSERT_TRUE(stream);
  messages::window_views(*s).show("main", "group:g", "W");
  messages::window_views(*s).show("w2", "group:h", "W");

  // "main" moves on while "w2" still works in W: W keeps w2's queued message.
  ASSERT_TRUE(s->activate_workspace("main", "V"));
  EXPECT_FALSE(messages::window_views(*s).is_shown("main", "group:g"));  // its panes showed the old space
  EXPECT_TRUE(messages::window_views(*s).is_shown("w2", "group:h"));
  EXPECT_EQ(s->hold_count("W"), 1u);
  EXPECT_EQ(w->outbox->size(), 1u);
  EXPECT_EQ(w->staged->size(), 1u);
  // The scope's active workspace follows main's move to V, and the identity remembers it as the
  // last one used.
  EXPECT_EQ(s->active_workspace(), "V");
  EXPECT_EQ(s->identity().last_workspace_id, "V");

  // The last window leaves: W is shut down and emptied.
  s->forget_window("w2");
  EXPECT_FALSE(messages::window_views(*s).is_shown("w2", "group:h"));
  EXPECT_EQ(s->entered_workspace("W"), nullptr);
  // The test still holds w, so the state in which the scope left it can be looked at after the
  // scope has let it go.
  EXPECT_TRUE(w->cancel_token.is_cancelled());
  EXPECT_EQ(w->outbox->size(), 0u);
  EXPECT_FALSE(w->turn_streams->contains("s1"));  // the third registry drained too
  EXPECT_TRUE(stream->is_cancelled());
  // A window that was forgotten cannot enter a space again, so a late request from w2 does not
  // bring W back to life.
  auto closed = s->activate_workspace("w2", "W");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "this window is closed");
  s->forget_window("main");
  EXPECT_TRUE(s->activate_workspace("main", "W"));  // "main" may always come back
}

TEST_P(Scope, ARenewalWithinAnHourResendsTheOutboxAndLaterEmptiesIt) {
  start();
  // The two rounds differ by one nanosecond. A renewal exactly 3600 s after the token went missing
  // still returns the queued message for sending; one nanosecond later the outbox is emptied and
  // nothing is returned.
  for (int64_t extra : {int64_t{0}, int64_t{1}}) {
    // A different account for each round, so that the second one opens a new scope with its own
    // outbox instead of renewing the first.
    auto id = shell_account(extra ? "late" : "soon");
    int64_t since = clock->wall_ms() * 1'000'000;
    auto s = enter(id, TokenAbsent{since})->scope;
    auto w = *s->activate_workspace("main", "W");
    w->outbox->add(OutboxItem{"obx_1", "group:g", "W", "hi", {}, {}, {}, std::nullopt, std::nullopt, "failed", std::nullopt, 1});
    int64_t now = since + 3600LL * 1'000'000'000 + extra;
    auto items = s->refresh_identity(platform::SecretText::from_view("t"), 0, now);
    EXPECT_EQ(items.size(), extra ? 0u : 1u);
    EXPECT_EQ(w->outbox->size(), extra ? 0u : 1u);
  }
}

TEST_P(Scope, TheKnownWorkspacesComeFromTheCachedShell) {
  // Set before the account opens, because the file opener writes these into the database at that
  // moment. The id 2 is a number and not a text, so the list below passes over it.
  store->workspaces = {nlohmann::json{{"id", "w1"}}, nlohmann::json{{"id", 2}}, nlohmann::json{{"id", "w2"}}};
  store->inbox["w2"] = {nlohmann::json{{"kind", "group"}}};
  start();
  auto s = enter(shell_account("ada"), held())->scope;
  EXPECT_EQ(messages::all_workspace_ids(*s), (std::vector<std::string>{"w1", "w2"}));
  // The claim holds its key until it is reset or destroyed. A second claim on "events" gives
  // nothing in the meantime and succeeds once c1 is gone.
  auto c1 = scope::claim_key(messages::inbox_state(*s).running_keys, "events");
  EXPECT_TRUE(c1);
  EXPECT_FALSE(scope::claim_key(messages::inbox_state(*s).running_keys, "events"));
  c1.reset();
  EXPECT_TRUE(scope::claim_key(messages::inbox_state(*s).running_keys, "events"));
}

// A module keeps one state of its own type on the scope: made once, even when
// its making uses another state, and the next account's scope starts afresh.
TEST_P(Scope, ModulesKeepOneStateEachForTheScopeTheyBelongTo) {
  struct Counter {
    int value = 0;
  };
  struct Pair {
    std::shared_ptr<Counter> counter;
  };
  start();
  auto s = enter(shell_account("ada"), held())->scope;
  int made = 0;
  auto make = [&] {
    ++made;
    return std::make_shared<Counter>();
  };
  auto first = s->state<Counter>(make);
  first->value = 7;
  EXPECT_EQ(s->state<Counter>(make), first);
  EXPECT_EQ(made, 1);
  // The scope holds no lock while a state is made.
  auto pair = s->state<Pair>([&] { return std::make_shared<Pair>(Pair{s->state<Counter>()}); });
  EXPECT_EQ(pair->counter, first);
  // Called without a maker, which shows that the state already kept is returned and not a new one.
  EXPECT_EQ(s->state<Pair>(), pair);
  // Two first uses at once: every caller gets the one kept.
  struct Raced {
    int n = 0;
  };
  std::vector<std::shared_ptr<Raced>> got(8);
  {
    std::vector<std::thread> threads;
    // Each thread has its own copy of s and writes to its own slot. The vector does not grow, so
    // the slots stay put, and the only shared work is inside state.
    for (auto& g : got) threads.emplace_back([&g, s] { g = s->state<Raced>(); });
    for (auto& t : threads) t.join();
  }
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  close();
  auto next = enter(shell_account("bob"), held())->scope;
  EXPECT_EQ(next->state<Counter>()->value, 0);
  EXPECT_EQ(s->state<Counter>(), first);  // a closed scope keeps its states while it lives
}

TEST_P(Scope, RequireScopeMatchesTheCallersAccount) {
  start();
  // A context without an account key names no account in particular, so it is served by whichever
  // one is signed in.
  CallerContext anyone{"main", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(k()->require_scope(anyone).error().code, "not_signed_in");
  auto s = enter(shell_account("ada"), held())->scope;
  EXPECT_EQ(*k()->require_scope(anyone), s);
  // A caller that names another account does not get the current scope; it is told that nobody is
  // signed in.
  CallerContext other{"main", std::string("ffffffffffffffff"), std::nullopt, ""};
  EXPECT_EQ(k()->require_scope(other).error().message, "no signed-in account");
  // An empty key is a key all the same. It matches no account and is not treated like an absent
  // one.
  CallerContext empty{"main", std::string(), std::nullopt, ""};
  EXPECT_FALSE(k()->require_scope(empty));
  EXPECT_EQ(k()->shell_snapshot().size(), 1u);
}

TEST_P(Scope, RestoreKeepsDraftsAndDropsAStaleToken) {
  auto a = shell_account("ada");
  a.expires_at = clock->wall_ms();  // expires this very millisecond
  // The active key decides which account is restored, not the order of the index: zed comes first,
  // yet ada is opened.
  accounts->index.accounts = {shell_account("zed"), a};
  accounts->index.active_account_key = a.account_key;
  // The vault does hold a token, but the account's expiry time has been reached. The restore
  // therefore opens the scope without a token and removes the stored one.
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

TEST_P(Scope, RestoreAfterAVaultReadErrorDeletesNothing) {
  auto a = shell_account("ada");
  // No active key is set here; the restore still finds the one account in the index.
  accounts->index.accounts = {a};
  vault->fail_reads("keychain locked");
  start();
  ASSERT_TRUE(k()->current_scope());
  // A read that failed does not prove the token is gone, so nothing is deleted and the token can
  // still be read on a later start.
  EXPECT_EQ(vault->deletes(), 0u);
  EXPECT_TRUE(sink->has("desktop_core::auth: reading the stored token (Secret Service) failed: keychain locked"));
}

TEST_P(Scope, ShutdownDeliversTheLastAnnouncementsAndEndsTheForwarders) {
  start();
  ASSERT_TRUE(enter(shell_account("ada"), held()));
  // Takes the sign-in's announcement out of the record, which leaves only those made by the
  // shutdown.
  delivered();
  drive(kernel->shutdown());
  // The rounds are limited, so a forwarder that does not end fails the check below and does not
  // hang the test.
  for (int i = 0; i < 10 && !forwarder.done(); ++i) poll();
  EXPECT_TRUE(forwarder.done());
  EXPECT_EQ(listener->take(), (std::vector<std::string>{
                                  R"({"rev":3,"topic":"auth","kind":"auth_state_changed","payload":{"state":"signed_out"}})",
                                  R"({"rev":4,"topic":"badge","kind":"badge_changed","payload":{"count":0}})"}));
  EXPECT_TRUE(k()->root_token.is_cancelled());
  kernel.reset();
}

TEST_P(Scope, LifecycleEntryPoints) {
  start();
  kernel->power_changed(false);
  kernel->power_changed(true);
  kernel->power_changed(true);
  auto c = k()->connectivity.get();
  // The three notices bring the epoch to 2. Both wake notices make the host check, even the
  // second, which leaves awake as it was.
  EXPECT_EQ(c.epoch, 2u);
  EXPECT_TRUE(c.awake);
  EXPECT_EQ(host->checks, 2);
  kernel->window_focused(std::string("w1"));
  EXPECT_EQ(k()->focused_window(), "w1");
  kernel->window_focused(std::nullopt);
  EXPECT_EQ(k()->focused_window(), std::nullopt);
  kernel->notification_opened(std::string("direct:abc"));
  kernel->notification_opened(std::nullopt);
  ASSERT_EQ(telemetry->events.size(), 2u);
  // The prefix of the conversation's key picks the surface: direct becomes "dm", and no
  // conversation at all becomes "other". The event holds nothing of the key's id.
  EXPECT_EQ(telemetry->events[0].second.dump(), R"({"cold_start":false,"surface":"dm"})");
  EXPECT_EQ(telemetry->events[1].second["surface"], "other");
}

TEST_P(Scope, LanguageChangesAnnounceAndWriteOnlyWhenSignedIn) {
  start();
  // The launch locale is fixed at the start: the announcement below still gives it as "en" after
  // the locale has become "pt".
  EXPECT_EQ(kernel->launch_locale(), "en");
  // fr-FR is not supported, so the next tag decides; pt_BR with its underscore is read as pt.
  kernel->set_system_languages({"fr-FR", "pt_BR"});
  EXPECT_EQ(k()->client_context().locale, "pt");
  kernel->set_system_languages({"pt"});  // same locale: nothing
  EXPECT_EQ(delivered(), std::vector<std::string>{
                             R"({"rev":2,"topic":"settings","kind":"language_changed","payload":{"preference":"system","locale":"pt","launch_locale":"en"}})"});
}

TEST(Settings, NegotiatesLocalesFromSystemTags) {
  // The first tag that can be served wins, whatever its case or the blanks around it, and "en"
  // stands in when none can. In zh-TW-Hans the script outweighs the region, so the result is
  // zh-CN, while zh-Hant-TW gives zh-HK.
  struct Case {
    std::vector<std::string> tags;
    const char* want;
  } cases[] = {
      {{"fr-FR", "pt_BR"}, "pt"}, {{"zh-Hant-TW"}, "zh-HK"}, {{"zh-TW-Hans"}, "zh-CN"}, {{"zh"}, "zh-CN"},
      {{"EN-us"}, "en"},          {{}, "en"},               {{"fr", "de"}, "en"},      {{" es-419 "}, "es"},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate_locale(c.tags), c.want);
  // The user's own choice, ja, goes before the system's ko.
  EXPECT_EQ(supported_locale(Preferences{"ja", ThemeMode::kDark}, {"ko"}), "ja");
  // A language setting must be spelled exactly: "zh-cn" is refused, although system tags are
  // accepted in any case.
  EXPECT_FALSE(is_supported_language("zh-cn"));
}

TEST(AccountKey, IgnoresWhatNormalisingRemoves) {
  auto k1 = desktop_core::account_key("https://Corvane.app/", "  u1 ");
  // The capital letter in the host, the slash at its end and the blanks around the user id are
  // removed before the key is made, so both spellings lead to one account.
  EXPECT_EQ(k1, desktop_core::account_key("https://corvane.app", "u1"));
  // The key is 16 characters long, drawn only from the digits and the letters a to f in lower
  // case.
  EXPECT_EQ(k1.size(), 16u);
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The key and the vault's item name see the same origin, however it is written.
  for (std::string_view given : {"not a url//", "https://x.io:0443/path", "HTTPS://x.io:443", " https://x.io/ "}) {
    // Normalising must give one fixed form: the key is the same whether it is made from the raw
    // text or from the normalised one, and the vault's item name holds the normalised one.
    std::string normal = platform::normalize_origin(given);
    EXPECT_EQ(desktop_core::account_key(given, "u"), desktop_core::account_key(normal, "u")) << given;
    EXPECT_EQ(platform::session_account_name(given, "u"), "v2:session:" + normal + ":u") << given;
  }
  // A text that is no URL is not refused; it only loses the slashes at its end.
  EXPECT_EQ(platform::normalize_origin("not a url//"), "not a url");
  // The port 0443 is read as 443, the default for https, and is dropped together with the path.
  EXPECT_EQ(platform::normalize_origin("https://x.io:0443/path"), "https://x.io");
}

}  // namespace
}  // namespace desktop_core

namespace desktop_core {
namespace {

TEST_P(Scope, OneFollowUpWorkerPerConversationWhateverTheTouches) {
  start();
  auto s = enter(shell_account("ada"), held())->scope;
  auto ws = *s->activate_workspace("main", "W");
  poll();
  const size_t standing = s->running_tasks();
  auto entry = std::make_shared<conversations::ConversationEntry>(clock);
  int runs = 0;
  std::vector<conversations::FollowUpFlags> seen;
  auto gate = std::make_shared<base::async::Notify>();
  // While this is set, a run stays open at the gate, so that touches can arrive in the middle of
  // it.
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
    // Only the fourth touch has level 2, the others have level 0. The single run that serves all
    // ten must still report level 2, so no touch may lower what an earlier one asked for.
    conversations::spawn_conversation_tasks(s, entry, ws->cancel_token, i == 3 ? 2 : 0, false, work);
    poll();
    // Nine advances make 900 ms; the 100 ms after the loop bring the clock to the 1 s limit, where
    // the run has to happen however recent the last touch is.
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
  // With true the run does not wait for further touches: it has begun after the poll, without any
  // advance of the clock.
  conversations::spawn_conversation_tasks(s, entry, ws->cancel_token, 1, true, work);
  poll();
  ASSERT_EQ(runs, 2);
  hold = false;
  conversations::spawn_conversation_tasks(s, entry, ws->cancel_token, 0, false, work);
  conversations::spawn_conversation_tasks(s, entry, ws->cancel_token, 0, false, work);
  EXPECT_EQ(entry->workers_started(), 2u);
  // hold is already cleared, so the run let go here comes to its end and the next one passes the
  // gate without waiting.
  gate->notify_one();
  poll();
  // The two touches made during the run are served by one more round after the usual pause: three
  // runs in all, not four, and still by the second worker.
  clock->advance(300ms);
  poll();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(entry->workers_started(), 2u);
  EXPECT_FALSE(entry->snapshot().worker_active);
  EXPECT_EQ(s->running_tasks(), standing);
}

TEST_P(Scope, WithoutATokenOnlyLevelTwoPublishesFromTheStore) {
  start();
  auto s = enter(shell_account("ada"), TokenAbsent{0})->scope;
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
  // Without a token level 1 does nothing, while level 2 publishes what the store already holds.
  // Neither starts a follow-up worker.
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

// Stands in for the code that builds and refreshes the shell: it counts both kinds of call and
// answers at once, so the counts are settled after a poll.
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
    // Without this mark the token would stay unverified, and each return to the network would
    // check it again.
    s->mark_token_verified();
    co_return ok();
  }
};

// Adds the shell refresher to the kernel and keeps each online flag that telemetry is told,
// repeats included.
struct NetworkFixture : ScopeFixture {
  std::shared_ptr<CountingRefresher> refresher = std::make_shared<CountingRefresher>();
  std::vector<bool> telemetry_flags;
  KernelDeps deps_with_shell() {
    auto d = deps();
    d.shell = refresher;
    // The callback refers to the fixture itself. TearDown shuts the kernel down while the fixture
    // is still there, so the reference holds for as long as the kernel runs.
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

TEST_P(NetworkFixture, NoticesRaiseTheEpochAndRefreshOnlyOnAChange) {
  start_with_shell();
  auto s = enter(shell_account("ada"), held())->scope;  // held, not yet verified
  delivered();
  kernel->network_changed(false);
  kernel->network_changed(false);
  poll();
  // Both notices raise the epoch, but only the first one changes the state, hence a single
  // rebuild.
  EXPECT_EQ(k()->connectivity.get().epoch, 2u);
  EXPECT_EQ(refresher->rebuilds, 1);
  EXPECT_EQ(refresher->checks, 0);  // never on going offline
  auto texts = delivered();
  // The order matters: the change of connectivity is announced first, as revision 3, and the
  // rebuilt shell follows as revision 4.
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
  // Telemetry is told of each notice, whether or not it changes anything: five notices, five
  // flags.
  EXPECT_EQ(telemetry_flags, (std::vector<bool>{false, false, true, false, true}));
}

TEST_P(NetworkFixture, SignedOutOnlyTellsTheWindowsAndTheHost) {
  start_with_shell();
  kernel->network_changed(false);
  kernel->network_changed(true);
  poll();
  // With no account open there is no shell to rebuild, but the host is still made to check when
  // the network returns.
  EXPECT_EQ(refresher->rebuilds, 0);
  EXPECT_EQ(host->checks, 1);
  auto texts = delivered();
  ASSERT_EQ(texts.size(), 1u);  // one topic and kind: the newest stands
  EXPECT_NE(texts[0].find(R"("online":true)"), std::string::npos);
}

TEST_P(Scope, KnownWorkspacesAndLoadedInboxes) {
  start();
  auto s = enter(shell_account("ada"), held())->scope;
  EXPECT_TRUE(messages::inbox_workspaces(*s).empty());
  s->set_known_workspaces({"A"});
  {
    // The table is filled by hand, under its own mutex, to look as if pages of B's inbox had been
    // loaded.
    std::lock_guard lk(messages::inbox_state(*s).depth_m);
    messages::inbox_state(*s).inbox_page_depth_table["B"] = {2, true};
  }
  ASSERT_TRUE(s->activate_workspace("main", "C"));
  // A space is known if it was set as known or has an entry in the depth table. Only the table
  // counts for inbox_workspaces, and a space without an entry reads as depth 0 and false.
  EXPECT_TRUE(messages::is_known_workspace(*s, "A"));
  EXPECT_TRUE(messages::is_known_workspace(*s, "B"));
  EXPECT_FALSE(messages::is_known_workspace(*s, "C"));  // entered is not known
  EXPECT_EQ(messages::inbox_workspaces(*s), std::vector<std::string>{"B"});
  EXPECT_EQ(messages::inbox_state(*s).inbox_page_depth("B"), (std::pair<uint64_t, bool>{2, true}));
  EXPECT_EQ(messages::inbox_state(*s).inbox_page_depth("Z"), (std::pair<uint64_t, bool>{0, false}));
}

}  // namespace
}  // namespace desktop_core

#include "desktop-core/messages/inbox_tasks.h"

namespace desktop_core {
namespace {

// Counts the sync work the kernel asks for. The two streams stay open until the test notifies
// their gate, as a live connection would, while a refresh or a session sync ends at once.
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

TEST_P(InboxFixture, OneHintStreamOneRefreshTaskPerSpaceAndTheTenSecondRule) {
  start_with_sync();
  auto s = enter(shell_account("ada"), held())->scope;
  ASSERT_TRUE(s->activate_workspace("main", "W"));
  // The first opening starts both the hint stream and the space's refresh task, and the new task
  // makes one pass by itself.
  messages::open_inbox(s, "W");
  poll();
  EXPECT_EQ(sync->streams, 1);
  EXPECT_EQ(sync->passes["W"], 1);
  messages::open_inbox(s, "W");  // the task is alive and the stream runs: nothing at all
  poll();
  EXPECT_EQ(sync->passes["W"], 1);
  EXPECT_EQ(sync->streams, 1);
  // A hint-driven refresh wakes the live task (no second task) and stamps the key.
  messages::spawn_inbox_refresh(s, "W");
  poll();
  EXPECT_EQ(sync->passes["W"], 2);
  // 9.9 s after the stamp a refresh is not yet due, and at exactly 10.0 s it is. A key that was
  // never stamped is due at once.
  clock->advance(9900ms);
  EXPECT_FALSE(messages::inbox_refresh_due(*s, "inbox:W"));
  clock->advance(100ms);
  EXPECT_TRUE(messages::inbox_refresh_due(*s, "inbox:W"));
  EXPECT_TRUE(messages::inbox_refresh_due(*s, "inbox:never"));
  // Neither entered nor known: nothing, and no stamp.
  messages::spawn_inbox_refresh(s, "Q");
  poll();
  // count is used because indexing the map with Q would itself add the entry.
  EXPECT_EQ(sync->passes.count("Q"), 0u);
  EXPECT_TRUE(messages::inbox_refresh_due(*s, "inbox:Q"));
}

TEST_P(InboxFixture, TheWarmUpRefreshesEightKnownSpacesOncePerScope) {
  start_with_sync();
  auto s = enter(shell_account("ada"), held())->scope;
  {
    std::set<std::string> known;
    // Twelve known spaces are more than the warm-up takes on; the check below finds passes for
    // just eight.
    for (int i = 0; i < 12; ++i) known.insert("k" + std::to_string(i));
    s->set_known_workspaces(std::move(known));
  }
  EXPECT_TRUE(messages::spawn_hint_stream(s));
  EXPECT_FALSE(messages::spawn_hint_stream(s));  // "events" is claimed
  poll();
  for (int i = 0; i < 9; ++i) {  // 2 s, then one refresh every 250 ms, then the end
    // Waits until the warm-up is asleep again. Advancing earlier would move the clock before its
    // next sleep is set, and that sleep would then end later than the loop expects.
    ASSERT_TRUE(clock->wait_for_sleepers(1, 2000ms));
    clock->advance(i == 0 ? 2s : 250ms);
    poll();
  }
  EXPECT_EQ(sync->passes.size(), 8u);
  // Lets the one open stream return. The key "events" is free again once the stream's task has
  // ended, so a new stream can start.
  sync->stream_end->notify_one();  // the stream ends: its claim goes
  poll();
  EXPECT_TRUE(messages::spawn_hint_stream(s));
  poll();
  EXPECT_EQ(sync->streams, 2);
  EXPECT_EQ(clock->sleepers(), 0u);  // no second warm-up
}

}  // namespace
}  // namespace desktop_core

#include "desktop-core/kernel/account_tasks.h"

namespace desktop_core {
namespace {

// Records what the kernel's task starters ask for. Methods with a gate wait there until the test
// notifies it, which keeps their task in flight for as long as a check needs. A task cancelled at
// its gate does not reach the code behind it, so a counter raised there tells a finished task from
// one that was cut off.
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
  // Read marks wait here while `hold_marks` is set.
  bool hold_marks = false;
  std::shared_ptr<base::async::Notify> mark_gate = std::make_shared<base::async::Notify>();
  asio::awaitable<void> mark_read(std::shared_ptr<scope::AccountScope>, std::vector<std::string>) override {
    ++marks;
    if (hold_marks) co_await mark_gate->notified();
  }
  asio::awaitable<void> set_preference(std::shared_ptr<scope::AccountScope>, std::string, nlohmann::json b) override {
    ++prefs;
    bodies.push_back(std::move(b));
    co_return;
  }
  asio::awaitable<void> account_shell(std::shared_ptr<scope::AccountScope>, bus::Receiver,
                                      base::async::WatchReceiver<uint64_t> r) override {
    // Stays alive and follows the number of read marks in flight, keeping the latest one for the
    // test. A false from changed means that no more will come and ends the loop.
    ++shells;
    for (;;) {
      bool more = co_await r.changed();
      if (!more) break;
      // Takes the value and marks it as seen in one step, so that the next changed waits for a
      // newer one and does not report this one again.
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

TEST_P(WorkFixture, WriteTasksClaimAndCheckBeforeTheyStart) {
  start_with_work();
  auto s = enter(shell_account("ada"), held())->scope;
  poll();
  EXPECT_EQ(work->shells, 1);  // the account shell task starts with the scope
  scope::spawn_outbox_sender(s, "W", "group:g");  // not entered: nothing
  poll();
  EXPECT_EQ(work->sends, 0);
  ASSERT_TRUE(s->activate_workspace("main", "W"));
  scope::spawn_outbox_sender(s, "W", "group:g");
  scope::spawn_outbox_sender(s, "W", "group:g");  // one sender per conversation
  poll();
  EXPECT_EQ(work->sends, 1);
  // Lets the first sender finish, which gives up its claim on the conversation.
  work->send_gate->notify_one();
  poll();
  scope::spawn_outbox_sender(s, "W", "group:g");  // the first is done: a new one may start
  poll();
  EXPECT_EQ(work->sends, 2);

  // Two calls lead to a single load, which waits 800 ms before it fetches anything; the prefetch
  // count is still 1 after that time.
  scope::spawn_history_load(s, "W");
  scope::spawn_history_load(s, "W");
  poll();
  ASSERT_TRUE(clock->wait_for_sleepers(1, 2000ms));
  clock->advance(800ms);
  poll();
  EXPECT_EQ(work->prefetches, 1);

  scope::spawn_mark_read(s, {"W", "group:g", "m1"});
  poll();
  EXPECT_EQ(work->marks, 1);
  EXPECT_EQ(work->read_changes_seen, 0u);  // the mark ended: none in flight

  scope::spawn_set_preference(s, "W", "group:g:x", std::nullopt, true);
  scope::spawn_set_preference(s, "W", "session:s", true, std::nullopt);  // not a row kind: nothing
  poll();
  ASSERT_EQ(work->bodies.size(), 1u);
  // The key is split at its first colon only, so the id keeps its own: group and g:x. The option
  // that was not given is left out of the body instead of being sent as null.
  EXPECT_EQ(work->bodies[0].dump(), R"({"id":"g:x","kind":"group","muted":true})");

  s->forget_window("main");  // leaving W ends its sender (workspace token)
  poll();
  work->send_gate->notify_one();
  poll();
}

// The count of read marks in flight goes up when one starts (before any
// answer) and back down when it ends, however it ends, so the shell task's wait
// for 0 is not held for good by the first mark.
TEST_P(WorkFixture, ReadMarksInFlightAreCountedUpAndDown) {
  start_with_work();
  auto s = enter(shell_account("ada"), held())->scope;
  poll();
  work->hold_marks = true;
  scope::spawn_mark_read(s, {"W", "group:g", "m1"});
  scope::spawn_mark_read(s, {"W", "group:g", "m2"});
  poll();
  EXPECT_EQ(work->marks, 2);
  EXPECT_EQ(scope::task_state(*s).read_state.get(), 2u);
  EXPECT_EQ(work->read_changes_seen, 2u);
  // One notice lets one waiting mark go, so the count steps down from 2 to 1 and then to 0, and
  // the shell task sees it arrive there.
  work->mark_gate->notify_one();
  poll();
  EXPECT_EQ(scope::task_state(*s).read_state.get(), 1u);
  work->mark_gate->notify_one();
  poll();
  EXPECT_EQ(scope::task_state(*s).read_state.get(), 0u);
  EXPECT_EQ(work->read_changes_seen, 0u);

  // A mark still waiting when its scope's tasks are cancelled lowers the count too.
  scope::spawn_mark_read(s, {"W", "group:g", "m3"});
  poll();
  EXPECT_EQ(scope::task_state(*s).read_state.get(), 1u);
  // Nobody opens the gate for m3, so the count can come down only through the clean-up of the
  // cancelled task, not through code placed after its wait.
  s->cancel_token().cancel();
  poll();
  EXPECT_EQ(scope::task_state(*s).read_state.get(), 0u);
}

}  // namespace
}  // namespace desktop_core

#include <fstream>
#include <set>

#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/kernel/module_handlers.h"
#include "desktop-core/kernel/standing_tasks.h"

namespace desktop_core {
namespace {

// Records what the conversation works were asked for, by stream key.
class RecordingConversations final : public ports::ConversationWork {
 public:
  std::vector<std::pair<std::string, conversations::FollowUpFlags>> follow_ups;
  std::vector<std::string> publishes;
  asio::awaitable<void> follow_up(std::shared_ptr<scope::AccountScope>,
                                  std::shared_ptr<conversations::ConversationEntry> e,
                                  conversations::FollowUpFlags f) override {
    follow_ups.emplace_back(e->stream_key, f);
    co_return;
  }
  asio::awaitable<void> publish_from_store(std::shared_ptr<scope::AccountScope>,
                                           std::shared_ptr<conversations::ConversationEntry> e) override {
    publishes.push_back(e->stream_key);
    co_return;
  }
};

// A kernel with every task port filled in.
struct TasksFixture : ScopeFixture {
  std::shared_ptr<CountingSync> sync = std::make_shared<CountingSync>();
  std::shared_ptr<CountingWork> work = std::make_shared<CountingWork>();
  std::shared_ptr<desktop_fakes::RecordingModules> modules = std::make_shared<desktop_fakes::RecordingModules>();
  std::shared_ptr<RecordingConversations> convs = std::make_shared<RecordingConversations>();
  std::shared_ptr<scope::AccountScope> s;

  // Fills in the ports, starts the kernel and enters ada. It does not poll after entering, because
  // the test of the standing tasks publishes an event before those tasks first run.
  void open_account(bool in_memory = true) {
    auto d = deps();
    d.sync = sync;
    d.account_work = work;
    d.modules = modules;
    d.conversations = convs;
    DesktopCoreOptions o;
    o.inMemory = in_memory;
    if (!in_memory) {
      o.v2DataDir = (tmp / "v2").string();
      o.cacheDir = (tmp / "cache").string();
    }
    kernel = drive(Kernel::start(o, "1", 1, ClientStage::kProd, d));
    forwarder = kernel->add_listener(listener);
    poll();
    s = enter(shell_account("ada"), held())->scope;
  }
  // Gives up the fixture's own hold on the scope first, so that it does not keep the scope alive
  // while the base shuts the kernel down.
  void TearDown() override {
    s.reset();
    ScopeFixture::TearDown();
  }
};

TEST_P(TasksFixture, StandingTasksStartInOrderEachWithItsOwnListenerAndEndWithTheScope) {
  open_account();
  // Published before any standing task has run: every listener still gets it.
  s->bus().publish("t1", bus::Resumed{});
  poll();
  EXPECT_EQ(modules->started_order(),
            (std::vector<std::string>{"billing", "agents", "members", "computers", "connectors", "notifications"}));
  for (const char* m : {"billing", "agents", "members", "computers", "connectors", "notifications"}) {
    // One event was published and each module counts one. Had two modules shared a listener, one
    // of them could have taken the event from the other.
    EXPECT_EQ(modules->events_of(m), 1) << m;
    // Of the six tasks, only the notifications one is handed a state when it starts.
    EXPECT_EQ(modules->got_state[m], std::string_view(m) == "notifications") << m;
  }
  EXPECT_EQ(work->shells, 1);
  EXPECT_EQ(work->topics, 1);
  EXPECT_EQ(work->evictions, 1);
  EXPECT_EQ(host->pollers_started, 2);
  EXPECT_EQ(host->poller_events, 1);  // the poller's two tasks share one listener
  auto closed = close();
  ASSERT_EQ(closed, s);
  poll();
  EXPECT_EQ(s->running_tasks(), 0u);  // none outlives the scope
  EXPECT_EQ(modules->started_order().size(), 6u);  // and none is started again
}

TEST_P(TasksFixture, HintActionsTouchRefreshAndCheckWhatTheyName) {
  open_account();
  ASSERT_TRUE(s->activate_workspace("main", "W"));
  {
    std::lock_guard lk(messages::inbox_state(*s).depth_m);
    messages::inbox_state(*s).inbox_page_depth_table["W"] = {1, true};
    messages::inbox_state(*s).inbox_page_depth_table["V"] = {1, false};
  }
  s->set_known_workspaces({"V", "K"});
  messages::window_views(*s).show("main", "group:g", "W");

  // A batch collected in an ordered set holds each action once.
  std::set<messages::HintAction> batch{messages::TouchStream{"group:g", 1}, messages::TouchStream{"group:g", 1},
                                    messages::TouchStream{"group:unknown", 0}, messages::RefreshInbox{}};
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<messages::RefreshInbox>(*batch.begin()));  // refreshes first
  messages::apply_hint_actions(s, {batch.begin(), batch.end()});
  poll();
  EXPECT_EQ(sync->passes["W"], 1);  // every space with inbox pages...
  EXPECT_EQ(sync->passes["V"], 1);
  EXPECT_EQ(sync->passes.count("K"), 0u);  // ...not the merely known ones
  // A follow-up waits 300 ms for further touches, whereas the inbox refreshes above ran without
  // any move of the clock.
  clock->advance(300ms);
  poll();
  ASSERT_EQ(convs->follow_ups.size(), 1u);  // the stream without a workspace is skipped
  EXPECT_EQ(convs->follow_ups[0].first, "group:g");
  // The touch had level 1: it sets the "at least 1" flag and leaves the level 2 flag unset.
  EXPECT_TRUE(convs->follow_ups[0].second.level_at_least_1);
  EXPECT_FALSE(convs->follow_ups[0].second.level_2);

}

TEST_P(TasksFixture, AReadStateHintRefreshesOnlyTheSpacesWhereTheStreamIsUnread) {
  {
    // W has the group g unread and V has it read. K has a different group unread and a session
    // whose id is also g, which is not the stream group:g, so only W may be refreshed.
    std::lock_guard lk(store->m);
    store->inbox["W"] = {nlohmann::json::parse(R"({"kind":"group","group_id":"g","unread":true})")};
    store->inbox["V"] = {nlohmann::json::parse(R"({"kind":"group","group_id":"g","unread":false})")};
    store->inbox["K"] = {nlohmann::json::parse(R"({"kind":"group","group_id":"h","unread":true})"),
                         nlohmann::json::parse(R"({"kind":"session","agent":{"id":"a"},"session_id":"g"})")};
  }
  open_account(false);  // a file store, so both stores read the seeded rows
  {
    std::lock_guard lk(messages::inbox_state(*s).depth_m);
    messages::inbox_state(*s).inbox_page_depth_table["W"] = {1, true};
  }
  s->set_known_workspaces({"V", "K"});
  messages::apply_hint_actions(s, {messages::ReadChanged{"group:g"}});
  // This limit is in real time: the file store works on a pool of its own threads, which the
  // virtual clock does not govern. The loop runs the context in slices of 2 ms until W has been
  // refreshed or 5 s have gone by.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (sync->passes["W"] == 0 && std::chrono::steady_clock::now() < end) {
    // A context that has run out of work counts as stopped, and would run nothing more until it is
    // restarted.
    io.restart();
    io.run_for(2ms);
  }
  EXPECT_EQ(sync->passes["W"], 1);
  for (int i = 0; i < 20; ++i) {  // the other spaces' reads have had their time
    io.restart();
    io.run_for(2ms);
  }
  EXPECT_EQ(sync->passes.count("V"), 0u);
  EXPECT_EQ(sync->passes.count("K"), 0u);
}

TEST_P(TasksFixture, ATouchCountsForTheTenSecondRule) {
  open_account();
  auto entry = messages::window_views(*s).get_or_create("group:g", "W");
  EXPECT_EQ(messages::window_views(*s).get_or_create("group:g", "other"), entry);  // an existing entry keeps its space
  EXPECT_EQ(entry->workspace_id, "W");
  messages::touch_conversation(s, "W", "group:g", 0);  // W not entered: stamped, nothing started
  poll();
  EXPECT_EQ(entry->workers_started(), 0u);
  // 5 s after the touch the answer is no, so the touch has set the stamp even though it started no
  // worker.
  clock->advance(5s);
  EXPECT_FALSE(entry->throttle_10s());
  clock->advance(4999ms);  // 9.999 s: still 9 whole seconds
  EXPECT_FALSE(entry->throttle_10s());
  clock->advance(1ms);
  // At 10.000 s the answer is yes, and asking sets a new stamp, so the same question right
  // afterwards is answered with no. Ask once for each decision and keep the result.
  EXPECT_TRUE(entry->throttle_10s());
  EXPECT_FALSE(entry->throttle_10s());  // and it stamped
}

TEST_P(TasksFixture, OneTurnStreamPerSessionAndSpace) {
  open_account();
  ASSERT_TRUE(s->activate_workspace("main", "W"));
  // Showing the session in a window ties it to W. The session "nowhere" is tied to no space, so
  // its hint starts nothing.
  messages::window_views(*s).show("main", "session:s1", "W");
  auto ws = s->entered_workspace("W");
  messages::apply_hint_actions(s, {messages::TurnStarted{"s1"}, messages::TurnStarted{"nowhere"}});
  poll();
  EXPECT_EQ(sync->turn_streams, 1);
  // A running turn is entered in two registers, one by the bare session id and one by the full
  // stream key. Both entries must go when the stream ends, or the session could not start again.
  EXPECT_TRUE(ws->turn_streams->contains("s1"));
  EXPECT_TRUE(ws->live_streams->contains("session:s1"));
  messages::apply_hint_actions(s, {messages::TurnStarted{"s1"}});  // the first still runs
  poll();
  EXPECT_EQ(sync->turn_streams, 1);
  sync->turn_end->notify_one();  // it ends: registration and live key go with it
  poll();
  EXPECT_FALSE(ws->turn_streams->contains("s1"));
  EXPECT_FALSE(ws->live_streams->contains("session:s1"));
  messages::apply_hint_actions(s, {messages::TurnStarted{"s1"}});
  poll();
  EXPECT_EQ(sync->turn_streams, 2);
  // Leaving the space ends the stream and frees the session for a later start.
  s->forget_window("main");
  poll();
  EXPECT_FALSE(ws->turn_streams->contains("s1"));
  EXPECT_FALSE(ws->live_streams->contains("session:s1"));

  messages::spawn_session_sync(s, "W", "session:");
  messages::spawn_session_sync(s, "W", "group:g");
  messages::spawn_session_sync(s, "W", "sessio:x");
  poll();
  // Only the exact prefix "session:" counts; the group and the misspelt prefix start nothing. An
  // empty id after the prefix is still passed on, hence the blank at the end of the text.
  EXPECT_EQ(sync->session_syncs, std::vector<std::string>{"W session: "});
}

TEST_P(TasksFixture, WritingMarksEveryShownSlotOfTheGroupAndPublishesEach) {
  open_account();
  // The group is shown in two windows and one of its threads in a third slot, so one hint has
  // three slots to publish.
  messages::window_views(*s).show("w1", "group:g", "W");
  messages::window_views(*s).show("w2", "group:g", "W");
  messages::window_views(*s).show("w2", "thread:g:r1", "W");
  messages::window_views(*s).show("w3", "thread:g1:r", "W");  // another group whose id starts alike
  messages::window_views(*s).entry("group:g")->with_window([](conversations::MessageWindow& w, bool) {
    w.messages = {nlohmann::json{{"seq", 4}}, nlohmann::json{{"seq", 9}}};
  });
  messages::window_views(*s).entry("thread:g:r1")->with_window([](conversations::MessageWindow& w, bool) {
    w.messages = {nlohmann::json{{"seq", "9"}}};  // not an integer: 0
  });
  messages::apply_hint_actions(s, {messages::Writing{"g", "a1"}});
  poll();
  // group:g comes twice, once for each window that shows it, although both windows share one
  // entry.
  EXPECT_EQ(convs->publishes, (std::vector<std::string>{"group:g", "group:g", "thread:g:r1"}));
  // Gives the seq stored for writer a1, or -1 when the writer is not marked at all, so that a
  // missing mark differs from a stored 0.
  auto seq_of = [&](const std::string& key) {
    return messages::window_views(*s).entry(key)->with_window([](conversations::MessageWindow& w, bool) {
      auto it = w.writers.find("a1");
      return it == w.writers.end() ? int64_t{-1} : it->second.seq;
    });
  };
  // The mark takes 9 from the messages with seq 4 and 9. In the thread the seq is the text "9",
  // not a number, and counts as 0.
  EXPECT_EQ(seq_of("group:g"), 9);
  EXPECT_EQ(seq_of("thread:g:r1"), 0);
  EXPECT_EQ(seq_of("thread:g1:r"), -1);
}

TEST_P(TasksFixture, ReactionsUseTheScopeTokenUploadsTheStagingArea) {
  open_account();
  // Only the exact words "chip" and "panel" pass through. An unset source, an empty one and "Chip"
  // with a capital all become "bar".
  for (auto [source, surface] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "bar"}, {"chip", "chip"}, {"panel", "panel"}, {"Chip", "bar"}, {"", "bar"}})
    EXPECT_EQ(scope::reaction_surface(source), surface) << source.value_or("(none)");

  auto ws = *s->activate_workspace("main", "W");
  StagedAttachment a;
  a.local_id = "stg_a";
  // The attachment's token is a child of the staging area's token, so cancelling the area cancels
  // the attachment with it.
  ws->staged->add(a, ws->staged->token().child());
  StagedAttachment b;
  b.local_id = "stg_b";
  ws->staged->add(b, ws->staged->token().child());

  scope::spawn_upload(s, ws->staged, "group:g", "x", nlohmann::json::object(), {"stg_gone"});
  poll();
  EXPECT_TRUE(work->uploads.empty());  // nothing still staged: no task
  scope::spawn_upload(s, ws->staged, "group:g", "x", nlohmann::json::object(), {"stg_b", "stg_gone", "stg_a"});
  poll();
  ASSERT_EQ(work->uploads.size(), 1u);
  // The ids come in the order of the request, not in the order of staging, and the one no longer
  // staged is left out.
  EXPECT_EQ(work->uploads[0], (std::vector<std::string>{"stg_b", "stg_a"}));

  scope::spawn_reaction(s, {"W", "group:g", "m1", "+1"}, "bar");
  poll();
  EXPECT_EQ(work->reactions, std::vector<std::string>{"W group:g m1 +1 bar"});
  // Leaving the space cancels its staging area: the upload ends, unfinished.
  const size_t before = s->running_tasks();
  s->forget_window("main");
  poll();
  EXPECT_EQ(s->running_tasks(), before - 1);
  // The gate was never opened: the upload was cut off at its wait and did not reach the line that
  // counts it as ended.
  EXPECT_EQ(work->uploads_ended, 0);
}

TEST_P(TasksFixture, CatalogHandlersKeepWhatTheirOperationNeedsAndStartNothing) {
  open_account();
  CallerContext caller;
  caller.windowId = "w1";
  caller.accountKey = s->account_key;
  caller.workspaceId = "W";
  caller.traceId = "t1";
  // How much of the caller's context a call carries on to its module: nothing, the trace id alone,
  // or the whole context.
  enum class Keeps { kNothing, kTraceId, kContext };
  struct Case {
    const char* method;
    MethodKind kind;
    ports::ModuleMethod op;
    Keeps keeps;
  };
  // The queries in this table keep the trace id alone. Of the commands, cancel and finish keep
  // nothing, while transcribeFile and start keep the whole context.
  const Case cases[] = {
      {"speech.getCapabilities", MethodKind::kQuery, ports::ModuleMethod::kSpeechGetCapabilities,
       Keeps::kTraceId},
      {"speech.transcribeFile", MethodKind::kCommand, ports::ModuleMethod::kSpeechTranscribeFile,
       Keeps::kContext},
      {"speech.start", MethodKind::kCommand, ports::ModuleMethod::kSpeechStart, Keeps::kContext},
      {"speech.cancel", MethodKind::kCommand, ports::ModuleMethod::kSpeechCancel, Keeps::kNothing},
      {"speech.finish", MethodKind::kCommand, ports::ModuleMethod::kSpeechFinish, Keeps::kNothing},
      {"billing.get", MethodKind::kQuery, ports::ModuleMethod::kBillingGet, Keeps::kTraceId},
      {"members.get", MethodKind::kQuery, ports::ModuleMethod::kMembersGet, Keeps::kTraceId},
      {"agents.get", MethodKind::kQuery, ports::ModuleMethod::kAgentsGet, Keeps::kTraceId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto entry = find_module_method(c.method);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, c.kind);
    auto params = nlohmann::json{{"workspaceId", "W"}, {"streamId", "st"}};
    // An awaitable does not run until it is awaited, so calling the handler only prepares the
    // operation. The check after the poll would fail if the handler itself called the module.
    auto op = entry->handler(s, caller, params);
    poll();
    EXPECT_TRUE(modules->operations.empty());  // boxed, not started
    auto result = drive(std::move(op));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["params"], params);
    ASSERT_EQ(modules->operations.size(), 1u);
    // Both names refer into the list of operations, so they must not be used after the clear at
    // the end of the round. That clear also lets the next case find its own call at index 0.
    auto& [method, call] = modules->operations[0];
    EXPECT_EQ(method, c.op);
    EXPECT_EQ(call.scope, s);
    EXPECT_EQ(call.context.has_value(), c.keeps == Keeps::kContext);
    if (call.context) {
      EXPECT_EQ(*call.context, caller);
    }
    EXPECT_EQ(call.trace_id, c.keeps == Keeps::kTraceId ? std::optional<std::string>("t1") : std::nullopt);
    modules->operations.clear();
  }
  {
    auto dropped = module_handler_of("billing.get")(s, caller, nlohmann::json::object());
    (void)dropped;
  }  // dropped before it was polled: nothing ran
  poll();
  EXPECT_TRUE(modules->operations.empty());
  // Names are matched to the letter, capitals included, and a name outside the catalog gives no
  // entry.
  EXPECT_FALSE(find_module_method("speech.report"));
  EXPECT_FALSE(find_module_method("Billing.get"));
}

// Analytics starts only for a kernel on disk with an analytics identity; the start
// event follows last_run.json and the accounts index.
struct AnalyticsFixture : ScopeFixture {
  std::filesystem::path v2() { return tmp / "v2"; }
  // Starts a kernel with or without an analytics identity. No listener is added, since the tests
  // of this fixture read telemetry and files only.
  void start_with(std::optional<std::string> analytics, bool in_memory = false) {
    DesktopCoreOptions o;
    o.inMemory = in_memory;
    o.analytics = std::move(analytics);
    o.v2DataDir = v2().string();
    o.cacheDir = (tmp / "cache").string();
    o.legacyDataDir = (tmp / "data").string();
    kernel = drive(Kernel::start(o, "2.0.0", 20, ClientStage::kProd, deps()));
    poll();
  }
  // Puts a file in place before the kernel starts. The stream is a temporary, so its text is
  // written and the file closed by the end of the statement.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(v2());
    std::ofstream(v2() / name) << text;
  }
  // A file that is missing or cannot be opened reads as an empty text.
  std::string read(const std::string& name) {
    std::ifstream f(v2() / name);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
};

TEST_P(AnalyticsFixture, StartEventsFollowTheLastRunAndTheIndex) {
  struct Case {
    const char* name;
    std::optional<std::string> last_run;
    bool index;
    std::vector<std::string> events;
    nlohmann::json first_properties;
  };
  // last_run.json decides first: the same version and build give only "Opened", and another build
  // gives "Updated" with the previous values. Without the file an accounts index points to an
  // older installation, so that is an update as well, and without either it is a first
  // installation. A build of -1 makes the file invalid, and it counts as absent.
  const Case cases[] = {
      {"first start", std::nullopt, false, {"Application Installed", "Application Opened"},
       {{"version", "2.0.0"}, {"build", 20}}},
      {"an older app without last_run", std::nullopt, true, {"Application Updated", "Application Opened"},
       {{"version", "2.0.0"}, {"build", 20}}},
      {"same version and build", R"({"version":"2.0.0","build":20})", false, {"Application Opened"},
       {{"version", "2.0.0"}, {"build", 20}, {"from_background", false}}},
      {"another build", R"({"version":"2.0.0","build":19})", true, {"Application Updated", "Application Opened"},
       {{"version", "2.0.0"}, {"build", 20}, {"previous_version", "2.0.0"}, {"previous_build", 19}}},
      {"a damaged file", R"({"version":"2.0.0","build":-1})", false, {"Application Installed", "Application Opened"},
       {{"version", "2.0.0"}, {"build", 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs an empty folder, because the kernel of the round before has left its own
    // last_run.json there.
    std::filesystem::remove_all(v2());
    std::filesystem::create_directories(v2());
    if (c.last_run) write("last_run.json", *c.last_run);
    // An empty object will do: the index needs only to exist for the start to count as an update.
    if (c.index) write("accounts_index.json", "{}");
    telemetry->events.clear();
    telemetry->enabled.clear();
    start_with("phc_test");
    EXPECT_EQ(telemetry->event_names(), c.events);
    ASSERT_FALSE(telemetry->events.empty());
    // Compares the first event in full, so a property too many fails as well. An update from an
    // app without last_run therefore carries no previous_version.
    EXPECT_EQ(telemetry->events[0].second, c.first_properties);
    // Whatever was there before, even the damaged file, is replaced by the version and build now
    // running.
    EXPECT_EQ(read("last_run.json"), "{\n  \"version\": \"2.0.0\",\n  \"build\": 20\n}");
    EXPECT_EQ(telemetry->enabled, std::vector<std::string>{"phc_test"});
    ASSERT_TRUE(telemetry->context);
    EXPECT_EQ(telemetry->context().version, "2.0.0");
    drive(kernel->shutdown());
    kernel.reset();
  }
  // The loop counters are not cleared between rounds, so five cases give five started loops.
  EXPECT_EQ(telemetry->loops_started, 5);
  EXPECT_EQ(telemetry->loops_ended, 5);  // each sender loop ends with its kernel
}

TEST_P(AnalyticsFixture, WithoutAnIdentityOrInMemoryNothingIsReadWrittenOrRecorded) {
  // This older version would bring an update event and a rewritten file if analytics ran. That the
  // text is unchanged at the end shows that neither start wrote to it.
  write("last_run.json", "{\"version\":\"1.0.0\",\"build\":1}");
  start_with(std::nullopt);
  drive(kernel->shutdown());
  kernel.reset();
  // The identity is given this time, but the kernel is in memory: analytics needs both an identity
  // and a kernel on disk.
  start_with("phc_test", true);
  EXPECT_TRUE(telemetry->event_names().empty());
  EXPECT_TRUE(telemetry->enabled.empty());
  EXPECT_EQ(telemetry->loops_started, 0);
  EXPECT_EQ(read("last_run.json"), "{\"version\":\"1.0.0\",\"build\":1}");
}

// gtest ties parameter values to one fixture class, and a derived fixture does not take over those
// of its base. A new fixture therefore needs a line of its own here, or its tests get no values to
// run with.
INSTANTIATE_TEST_SUITE_P(Stores, AnalyticsFixture, ::testing::Values(StoreKind::kMemory, StoreKind::kFile), store_name);
INSTANTIATE_TEST_SUITE_P(Stores, InboxFixture, ::testing::Values(StoreKind::kMemory, StoreKind::kFile), store_name);
INSTANTIATE_TEST_SUITE_P(Stores, NetworkFixture, ::testing::Values(StoreKind::kMemory, StoreKind::kFile), store_name);
INSTANTIATE_TEST_SUITE_P(Stores, Scope, ::testing::Values(StoreKind::kMemory, StoreKind::kFile), store_name);
INSTANTIATE_TEST_SUITE_P(Stores, TasksFixture, ::testing::Values(StoreKind::kMemory, StoreKind::kFile), store_name);
INSTANTIATE_TEST_SUITE_P(Stores, WorkFixture, ::testing::Values(StoreKind::kMemory, StoreKind::kFile), store_name);

}  // namespace
}  // namespace desktop_core
