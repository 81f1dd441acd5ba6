// The shell task: its merge rule, stream and hint reading, and against the fake
// API on virtual time: when it reloads, and when it keeps a reload's answer.
#include "desktop-core/auth/shell_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop-core/auth/shell.h"
#include "desktop-core/auth/sign_in.h"
#include "desktop-core/kernel/scope.h"
#include "platform/file_vault.h"
#include "testing/desktop/fakes.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::auth::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(PendingRefreshTest, MergeKeepsOneRefresh) {
  const base::Clock::TimePoint t0{};
  struct Case {
    const char* name;
    PendingRefresh first, second;
    PendingRefresh want;
  };
  const Case cases[] = {
      {"same priority takes the earlier deadline, keeps the trace",
       {t0 + 5s, Priority::kReload, "a"}, {t0 + 1s, Priority::kReload, "b"}, {t0 + 1s, Priority::kReload, "a"}},
      {"same priority never moves the deadline later",
       {t0 + 1s, Priority::kCheckRead, "a"}, {t0 + 5s, Priority::kCheckRead, "b"}, {t0 + 1s, Priority::kCheckRead, "a"}},
      {"higher priority takes the trace and the earlier deadline",
       {t0 + 5s, Priority::kCheckUnread, "a"}, {t0 + 1s, Priority::kReload, "b"}, {t0 + 1s, Priority::kReload, "b"}},
      {"higher priority with a later deadline keeps the earlier one",
       {t0 + 1s, Priority::kCheckUnread, "a"}, {t0 + 5s, Priority::kCheckRead, "b"}, {t0 + 1s, Priority::kCheckRead, "b"}},
      {"lower priority is dropped, even with an earlier deadline",
       {t0 + 5s, Priority::kReload, "a"}, {t0 + 1s, Priority::kCheckUnread, "b"}, {t0 + 5s, Priority::kReload, "a"}},
  };
  for (const auto& c : cases) {
    std::optional<PendingRefresh> p;
    PendingRefresh::merge(p, c.first);
    PendingRefresh::merge(p, c.second);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->deadline, c.want.deadline) << c.name;
    EXPECT_EQ(p->priority, c.want.priority) << c.name;
    EXPECT_EQ(p->trace_id, c.want.trace_id) << c.name;
  }
}

TEST(ShellStreamsTest, RowsMatchTheirStreamOnly) {
  struct Case {
    json row;
    const char* stream;
    bool want;
  };
  const Case cases[] = {
      {{{"kind", "session"}, {"session_id", "s1"}}, "session:s1", true},
      {{{"kind", "group"}, {"group_id", "g:1"}}, "group:g:1", true},  // split at the first colon
      {{{"kind", "direct"}, {"direct_id", "d1"}}, "direct:d1", true},
      {{{"kind", "session"}, {"session_id", "s1"}}, "session:s2", false},
      {{{"kind", "group"}, {"session_id", "s1"}}, "session:s1", false},  // kind differs
      {{{"kind", "session"}, {"session_id", 1}}, "session:1", false},     // id not text
      {{{"kind", "topic"}, {"topic_id", "t"}}, "topic:t", false},         // unknown prefix
      {{{"kind", "session"}, {"session_id", "s1"}}, "s1", false},         // no colon
      {json::array(), "session:s1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(row_matches_stream(c.row, c.stream), c.want) << c.row.dump() << " " << c.stream;
}

TEST(ShellHintsTest, HintsReadAsActivityReadChangeOrNothing) {
  struct Case {
    json hint;
    HintMeaning want;
  };
  const Case cases[] = {
      {{{"type", "entries_appended"}, {"workspace_id", "w"}}, HintActivity{"w"}},
      {{{"kind", "inbox_changed"}, {"workspace_id", "w"}}, HintActivity{"w"}},
      {{{"type", "direct_message"}, {"workspace_id", "w"}}, HintActivity{"w"}},
      {{{"type", "group_message"}, {"workspace_id", "w"}}, HintActivity{"w"}},
      {{{"type", "group_message"}, {"workspace_id", "w"}, {"thread_root_id", nullptr}}, HintActivity{"w"}},
      {{{"type", "group_message"}, {"workspace_id", "w"}, {"thread_root_id", "m1"}}, std::monostate{}},
      {{{"type", "read_changed"}, {"session_id", "s1"}}, HintRead{"session:s1"}},
      {{{"type", "group_read_changed"}, {"group_id", "g1"}}, HintRead{"group:g1"}},
      {{{"type", "direct_read_changed"}, {"direct_id", "d1"}}, HintRead{"direct:d1"}},
      {{{"type", 3}, {"kind", "inbox_changed"}, {"workspace_id", "w"}}, std::monostate{}},  // type wins, not text
      {{{"type", "entries_appended"}, {"workspace_id", 7}}, std::monostate{}},
      {{{"type", "read_changed"}}, std::monostate{}},
      {{{"type", "presence"}, {"workspace_id", "w"}}, std::monostate{}},
      {{{"workspace_id", "w"}}, std::monostate{}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_hint(c.hint), c.want) << c.hint.dump();
}

// A signed-in account against the fake, its shell task on virtual time.
class ShellTaskTest : public ::testing::Test {
 protected:
  ShellTaskTest() : work_(asio::make_work_guard(io_)) {
    runner_ = std::thread([this] { io_.run(); });
    vault_ = std::make_shared<platform::FileVault>(tmp_.path() / "vault");
    KernelDeps d;
    d.ex = io_.get_executor();
    d.clock = clock_;
    d.pool = std::make_shared<base::async::BlockingPool>(2);
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store_);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel_ = run(Kernel::start(o, "1.2.3", 7, ClientStage::kDev, d));
    net::http::ClientOptions co;
    co.extra_ca_file = api_.ca_file();
    SignInDeps deps;
    deps.kernel = kernel_->shared();
    deps.state = std::make_shared<SignInState>();
    deps.accounts = std::make_shared<AccountsIndexStore>(tmp_.path() / "accounts_index.json", vault_);
    co.total_timeout = 30s;
    deps.core_client = net::http::Client::make(io_.get_executor(), co);
    co.total_timeout.reset();
    deps.requests.slot = std::make_shared<net::request::ClientSlot>(io_.get_executor(), co);
    deps.requests.clock = std::make_shared<base::SystemClock>();
    task_deps_.env = deps.requests;
    task_deps_.accounts = deps.accounts;

    api_.control({{"op", "shell"}, {"body", shell_body(false)}});
    auto browser = net::http::Client::make(io_.get_executor(), co);
    auto url = start_browser_sign_in(*deps.state, *clock_, api_.origin(), std::nullopt, false);
    std::string callback = run(browse(browser, *url));
    auto signed_in = run(complete_sign_in(deps, callback));
    EXPECT_TRUE(signed_in.ok()) << signed_in.error().to_string();
    scope_ = kernel_->shared()->current_scope();
  }
  ~ShellTaskTest() override {
    run(kernel_->shutdown());
    work_.reset();
    io_.stop();
    runner_.join();
  }

  static json shell_body(bool unread) {
    return {{"me", {{"id", "u_1"}, {"name", "Ada Lovelace"}, {"email", "ada@example.com"}}},
            {"workspaces", json::array({{{"id", "ws_1"}, {"name", "Home"}, {"unread", unread}}})}};
  }

  template <typename T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
  }
  template <typename T>
  T run(asio::awaitable<T> op) {
    return std::move(*corvane_testing::get_within(asio::co_spawn(io_, wrap(std::move(op)), asio::use_future), 30s));
  }
  void run(asio::awaitable<void> op) { corvane_testing::get_within(asio::co_spawn(io_, std::move(op), asio::use_future), 30s); }
  static asio::awaitable<std::string> browse(std::shared_ptr<net::http::Client> c, std::string url) {
    net::http::Request r;
    r.url = std::move(url);
    auto sent = co_await c->send(std::move(r));
    if (!sent) co_return "failed";
    co_return sent.value().header("location").value_or("");
  }

  void start_task() {
    sleepers_ = clock_->sleepers();
    auto listener = scope_->bus().subscribe();
    scope_->spawn(scope_->cancel_token(), shell::run(task_deps_, scope_, std::move(listener), gate_.subscribe()));
    quiet();
  }
  // The task parked with nothing ready: its wait is a sleeper, and the executor
  // has run every hand-off queued before.
  void quiet() {
    ASSERT_TRUE(clock_->wait_for_sleepers(sleepers_ + 1, 5s));
    run([]() -> asio::awaitable<void> {
      for (int i = 0; i < 64; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }());
  }
  void advance(base::Clock::Duration d) {
    clock_->advance(d);
    quiet();
  }
  size_t shell_gets() { return api_.requests_to(std::string(kShellPath)).size(); }
  // Waits (at most 10 s) for the fake to have seen `n` shell requests and the task to settle.
  void expect_gets(size_t n) {
    corvane_testing::eventually([&] { return shell_gets() >= n; }, 10s, 5ms);
    EXPECT_EQ(shell_gets(), n);
    quiet();
  }
  std::optional<bool> cached_flag() {
    std::lock_guard lk(store_->m);
    auto it = store_->list_cache.find({"", std::string(kShellPath)});
    if (it == store_->list_cache.end()) return std::nullopt;
    auto v = json::parse(it->second.body_json, nullptr, false);
    if (v.is_discarded() || !v["workspaces"][0].contains("unread")) return std::nullopt;
    return v["workspaces"][0]["unread"].get<bool>();
  }
  // Publishes and lets the task handle it before time moves.
  void publish(bus::KernelEvent e, std::string trace = "t-1") {
    scope_->bus().publish(std::move(trace), std::move(e));
    quiet();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  corvane_testing::TempDir tmp_{"shell-task"};
  corvane_testing::FakeApi api_{tmp_.path() / "fake"};
  std::shared_ptr<base::VirtualClock> clock_ = std::make_shared<base::VirtualClock>();
  std::shared_ptr<desktop_fakes::StoreControls> store_ = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::FileVault> vault_;
  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<scope::AccountScope> scope_;
  TaskDeps task_deps_;
  base::async::Watch<uint64_t> gate_{0};
  size_t sleepers_ = 0;
};

TEST_F(ShellTaskTest, MessageHintsForAReadSpaceGiveOneCheckAfterTheirWait) {
  ASSERT_EQ(cached_flag(), std::optional<bool>(false));
  start_task();
  size_t base = shell_gets();
  for (int i = 0; i < 10; ++i) {
    if (i > 0) advance(100ms);
    publish(bus::HintReceived{{{"type", "entries_appended"}, {"workspace_id", "ws_1"}}}, "hint-" + std::to_string(i));
  }
  // The first hint came at 0: its check is due at 1.5 s, not moved by the later ones.
  advance(500ms);
  EXPECT_EQ(shell_gets(), base);
  api_.control({{"op", "shell"}, {"body", shell_body(true)}});
  advance(100ms);
  expect_gets(base + 1);
  EXPECT_EQ(api_.requests_to(std::string(kShellPath)).back()["headers"]["x-request-id"], "hint-0");
  // The answer is stored after the request was seen.
  EXPECT_TRUE(corvane_testing::eventually([&] { return cached_flag() == std::optional<bool>(true); }, 10s));

  // The space is unread now: further message hints ask nothing.
  publish(bus::HintReceived{{{"type", "entries_appended"}, {"workspace_id", "ws_1"}}});
  advance(20s);
  EXPECT_EQ(shell_gets(), base + 1);
}

TEST_F(ShellTaskTest, ChecksStartAtMostOncePerFifteenSeconds) {
  // Each stored answer gets the next stamp, so the test sees when a check has ended.
  auto stored = std::make_shared<std::atomic<int64_t>>(0);
  store_->now_ms = [stored] { return ++*stored; };
  start_task();
  size_t base = shell_gets();
  publish(bus::HintReceived{{{"type", "entries_appended"}, {"workspace_id", "ws_1"}}});
  int64_t stored_before = stored->load();
  advance(1500ms);
  expect_gets(base + 1);  // the answer still says read
  // The next hint comes after that answer is handled (the request reaches the
  // fake before its answer reaches the task): a hint during a check is the
  // next case's.
  ASSERT_TRUE(corvane_testing::eventually([&] { return stored->load() > stored_before; }, 10s, 2ms));
  quiet();
  publish(bus::HintReceived{{{"type", "entries_appended"}, {"workspace_id", "ws_1"}}});
  // Due 1.5 s after this hint, but no sooner than 15 s after the first check started.
  advance(14900ms);
  EXPECT_EQ(shell_gets(), base + 1);
  advance(100ms);
  expect_gets(base + 2);
}

// A message hint that comes while a check is on its way is not answered by that
// check (the server may have answered before the message came): it gets a
// check of its own, fifteen seconds after the first one began.
TEST_F(ShellTaskTest, AHintDuringACheckGetsACheckOfItsOwn) {
  auto stored = std::make_shared<std::atomic<int64_t>>(0);
  store_->now_ms = [stored] { return ++*stored; };
  start_task();
  size_t base = shell_gets();
  api_.respond("GET", std::string(kShellPath), {{"delay_ms", 3000}}, 1);
  publish(bus::HintReceived{{{"type", "entries_appended"}, {"workspace_id", "ws_1"}}});
  int64_t stored_before = stored->load();
  advance(1500ms);
  expect_gets(base + 1);
  publish(bus::HintReceived{{{"type", "entries_appended"}, {"workspace_id", "ws_1"}}});
  ASSERT_EQ(stored->load(), stored_before) << "the check's answer came before the hint: the delay did not hold it";
  ASSERT_TRUE(corvane_testing::eventually([&] { return stored->load() > stored_before; }, 10s, 2ms));
  quiet();
  advance(14900ms);
  EXPECT_EQ(shell_gets(), base + 1);
  advance(100ms);
  expect_gets(base + 2);
}

TEST_F(ShellTaskTest, AReadHintReloadsOnlyWhenTheLastUnreadConversationWasRead) {
  api_.control({{"op", "shell"}, {"body", shell_body(true)}});
  {
    std::lock_guard lk(store_->m);
    store_->inbox["ws_1"] = {{{"kind", "session"}, {"session_id", "s1"}, {"unread", true}},
                             {{"kind", "session"}, {"session_id", "s2"}, {"unread", true}}};
  }
  scope_->set_known_workspaces({"ws_1"});
  start_task();
  publish(bus::InboxChanged{"ws_1", std::make_shared<std::vector<json>>(store_->inbox["ws_1"]), nullptr});
  quiet();
  ASSERT_EQ(cached_flag(), std::optional<bool>(true));
  size_t base = shell_gets();

  // s2 is still unread: nothing to ask.
  publish(bus::HintReceived{{{"type", "read_changed"}, {"session_id", "s1"}}});
  advance(1s);
  EXPECT_EQ(shell_gets(), base);

  {
    std::lock_guard lk(store_->m);
    store_->inbox["ws_1"][1]["unread"] = false;
  }
  publish(bus::HintReceived{{{"type", "read_changed"}, {"session_id", "s1"}}});
  advance(200ms);
  EXPECT_EQ(shell_gets(), base);
  advance(100ms);
  expect_gets(base + 1);
}

TEST_F(ShellTaskTest, AnInboxChangeDuringTheReloadKeepsItsAnswerOutAndAsksAgain) {
  start_task();
  size_t base = shell_gets();
  publish(bus::HintsConnected{});
  quiet();
  // A second connect is a reconnect: reload. Its answer comes late.
  api_.respond("GET", std::string(kShellPath), {{"delay_ms", 400}});
  publish(bus::HintsConnected{}, "reconnect");
  advance(300ms);
  ASSERT_TRUE(corvane_testing::eventually([&] { return shell_gets() == base + 1; }, 5s));
  json rows = json::array({{{"kind", "session"}, {"session_id", "s1"}, {"unread", true}}});
  publish(bus::InboxChanged{"ws_1", std::make_shared<std::vector<json>>(rows.begin(), rows.end()), nullptr});
  quiet();
  EXPECT_EQ(cached_flag(), std::optional<bool>(true));  // flipped at once, before any answer

  // The late answer (read) is not stored; another reload follows 0.3 s later with a fresh trace.
  // The fake's delay runs in real time: the task has the answer once it waits 0.3 s for the next reload.
  ASSERT_TRUE(clock_->wait_for_sleeper_until(clock_->now() + 300ms, 10s)) << "the late answer did not come";
  quiet();
  EXPECT_EQ(cached_flag(), std::optional<bool>(true));
  advance(300ms);
  expect_gets(base + 2);
  auto second = api_.requests_to(std::string(kShellPath)).back();
  EXPECT_NE(second["headers"]["x-request-id"], "reconnect");
  EXPECT_EQ(cached_flag(), std::optional<bool>(false));  // nothing changed meanwhile: stored
}

TEST_F(ShellTaskTest, APendingReloadWaitsForReadMarkWrites) {
  start_task();
  size_t base = shell_gets();
  publish(bus::HintsConnected{});
  quiet();
  gate_.set(1);
  publish(bus::HintsConnected{});
  advance(5s);
  EXPECT_EQ(shell_gets(), base);
  gate_.set(0);
  quiet();
  advance(200ms);
  EXPECT_EQ(shell_gets(), base);
  advance(100ms);
  expect_gets(base + 1);
}

TEST_F(ShellTaskTest, ALocalReadMarkFlipsTheFlagAtOnceAndAFailedWriteAsksTheServer) {
  api_.control({{"op", "shell"}, {"body", shell_body(true)}});
  start_task();
  json unread = json::array({{{"kind", "session"}, {"session_id", "s1"}, {"unread", true}}});
  publish(bus::InboxChanged{"ws_1", std::make_shared<std::vector<json>>(unread.begin(), unread.end()), nullptr});
  ASSERT_EQ(cached_flag(), std::optional<bool>(true));
  size_t base = shell_gets();
  {
    std::lock_guard lk(store_->m);
    store_->inbox["ws_1"] = {{{"kind", "session"}, {"session_id", "s1"}, {"unread", false}}};
  }
  auto ui = kernel_->shared()->subscribe_ui();
  publish(bus::ConversationReadMarked{"ws_1", "session:s1"});
  EXPECT_EQ(cached_flag(), std::optional<bool>(false));  // before the server is asked
  auto shown = ui.try_recv_or_closed();
  ASSERT_TRUE(shown && shown->value);
  EXPECT_EQ((*shown->value)->topic, "shell");
  EXPECT_EQ(shell_gets(), base);

  publish(bus::ReadWriteFailed{"ws_1"});
  advance(300ms);
  expect_gets(base + 1);
  // The server's word stands once its answer is stored, which comes after the request was seen.
  EXPECT_TRUE(corvane_testing::eventually([&] { return cached_flag() == std::optional<bool>(true); }, 10s));
}

TEST_F(ShellTaskTest, ResumedReloadsOnlyAStaleAnswer) {
  start_task();
  size_t base = shell_gets();
  {
    std::lock_guard lk(store_->m);
    store_->list_cache[{"", std::string(kShellPath)}].fetched_at = clock_->wall_ms() - 59'000;
  }
  publish(bus::Resumed{});
  advance(1s);
  EXPECT_EQ(shell_gets(), base);
  {
    std::lock_guard lk(store_->m);
    store_->list_cache[{"", std::string(kShellPath)}].fetched_at = clock_->wall_ms() - 60'000;
  }
  publish(bus::Resumed{});
  advance(300ms);
  expect_gets(base + 1);
}

}  // namespace
}  // namespace desktop_core::auth::shell
