// The history, inbox, read-mark and reaction paths against the fake API, on a
// real account scope with the SQLite store.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/messages/inbox_state.h"
#include "desktop-core/messages/inbox_tasks.h"
#include "desktop-core/kernel/ports/services.h"
#include "desktop-core/kernel/time.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/conversation.h"
#include "desktop-core/messages/history.h"
#include "desktop-core/messages/tasks.h"
#include "desktop-core/messages/topics.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/outbox/outbox_settlement.h"
#include "desktop-core/outbox/outbox.h"
#include "desktop-core/outbox/deliver.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/kernel/options.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/messages/inbox_refresh.h"
#include "desktop-core/messages/reactions.h"
#include "desktop-core/messages/read_marks.h"
#include "platform/secret_vault.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::messages {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Keeps each log entry as "target: text", so a test can look for a prefix such as
// "desktop_core::sync: inbox refresh failed:". The mutex is there because core threads append
// while the test thread reads.
struct CaptureSink final : LogSink {
  std::mutex m;
  std::vector<std::string> lines;
  void append(LogLevel, std::string_view target, std::string_view text, bool) override {
    std::lock_guard lk(m);
    lines.push_back(std::string(target) + ": " + std::string(text));
  }
  // Answers a copy, so a test can loop over the lines without holding the lock against a logger
  // that is still writing.
  std::vector<std::string> all() {
    std::lock_guard lk(m);
    return lines;
  }
};

// Sent items named by their text; a page message with that text settles one,
// and so does a final follow-up.
struct OutboxDouble final : OutboxSettlement {
  std::mutex m;
  std::vector<std::string> sent;
  std::vector<std::string> failed;  // conversations whose unsent items failed
  std::vector<std::vector<OwnPageMessage>> pages;
  // The stream is ignored: while one text is left in `sent`, the answer is true for every
  // conversation.
  bool has_sent(const std::shared_ptr<scope::AccountScope>&, const std::string&) override {
    std::lock_guard lk(m);
    return !sent.empty();
  }
  // Records the page first, then drops the texts it matches, and answers whether something left.
  // With `sent` at {"hello", "not yet"} and a page holding "hello", "not yet" stays and the answer
  // is true; a page with no match answers false. A final follow-up empties the list whatever the
  // page holds.
  asio::awaitable<bool> settle_sent(std::shared_ptr<scope::AccountScope>, std::string,
                                    std::vector<OwnPageMessage> page, bool final_follow_up) override {
    // Held for the whole body, which is fine only because nothing is awaited here: a coroutine may
    // resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lk(m);
    pages.push_back(page);
    size_t before = sent.size();
    std::erase_if(sent, [&](const std::string& s) {
      return final_follow_up ||
             std::any_of(page.begin(), page.end(), [&](const OwnPageMessage& p) { return p.text == s; });
    });
    co_return sent.size() != before;
  }
  // Only notes the stream and answers true. `sent` is left alone, so a test can tell a failed
  // queue from a settled one.
  asio::awaitable<bool> fail_conversation(std::shared_ptr<scope::AccountScope>, std::string stream,
                                          Error) override {
    std::lock_guard lk(m);
    failed.push_back(stream);
    co_return true;
  }
};

// Records captured events and leaves the rest of the port empty; send_loop ends at once, so
// nothing is ever sent from here.
struct TelemetryDouble final : ports::Telemetry {
  std::mutex m;
  std::vector<std::pair<std::string, json>> events;
  void set_user(const std::string&) override {}
  void capture(const std::string& event, json properties) override {
    std::lock_guard lk(m);
    events.emplace_back(event, std::move(properties));
  }
  void forget_window(const std::string&) override {}
  void enable(const std::string&, std::function<ClientContext()>) override {}
  asio::awaitable<void> send_loop(base::async::CancellationToken) override { co_return; }
  // Hands over the events and leaves the list empty, so each case of a table sees only what it
  // caused itself.
  std::vector<std::pair<std::string, json>> take() {
    std::lock_guard lk(m);
    return std::exchange(events, {});
  }
};

// The kernel's sync port with only the inbox pass of this module in it.
struct InboxOnlySync final : ports::SyncWork {
  explicit InboxOnlySync(net::request::Env e) : env(std::move(e)) {}
  net::request::Env env;
  std::atomic<int> passes{0};
  asio::awaitable<void> hint_stream(std::shared_ptr<scope::AccountScope>, bus::Receiver) override { co_return; }
  // `ws` is a reference, and an asio awaitable does not run before it is awaited, so the caller's
  // string has to be alive when the body starts.
  asio::awaitable<void> refresh_inbox(std::shared_ptr<scope::AccountScope> s, const std::string& ws) override {
    // Counted before the work, so a pass that fails counts as well. The inbox task test relies on
    // that.
    ++passes;
    Messages m{std::move(s), env};
    // The namespace is needed: inside this class a plain refresh_inbox would find the member
    // function of the same name first.
    co_await messages::refresh_inbox(std::move(m), ws);
  }
  asio::awaitable<void> session_sync(std::shared_ptr<scope::AccountScope>, std::string, std::string,
                                     std::string) override {
    co_return;
  }
  asio::awaitable<void> turn_stream(std::shared_ptr<scope::AccountScope>, std::string, std::string,
                                    std::optional<std::chrono::steady_clock::time_point>,
                                    base::async::CancellationToken) override {
    co_return;
  }
};

// Runs the message code on a real kernel whose outbox settlement, telemetry and sync ports are
// doubles a test can read. gtest builds a new fixture for each test, so no history, inbox row or
// scripted answer carries over from one to the next.
class FakeHistoryTest : public ::testing::Test, protected desktop_fakes::IoRuntime {
 protected:
  FakeHistoryTest() {
    install_logger(std::make_shared<CoreLogger>(LogLevel::kDebug, sink_));
    net::http::ClientOptions co;
    co.extra_ca_file = api_.ca_file();
    env_.slot = std::make_shared<net::request::ClientSlot>(io_.get_executor(), co);
    env_.clock = std::make_shared<base::SystemClock>();
    // One object serves both the conversation port and the account port below. It takes a copy of
    // env_, so the slot and the clock must be set before this line.
    work_port_ = std::make_shared<MessageWork>(env_, outbox_, nullptr);
    KernelDeps d;
    d.conversations = work_port_;
    d.account_work = work_port_;
    d.requests = std::make_shared<net::request::NetRequestLayer>(env_);
    sync_port_ = std::make_shared<InboxOnlySync>(env_);
    d.sync = sync_port_;
    d.telemetry = telemetry_;
    d.ex = io_.get_executor();
    d.clock = std::make_shared<base::SystemClock>();
    d.pool = pool_;
    d.stores = std::make_shared<storage::SqliteStoreOpener>(pool_, d.clock);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel_ = run(Kernel::start(o, "1.2.3", 7, ClientStage::kProd, d));
    ShellIdentity id = desktop_fakes::test_identity(api_.origin());
    auto entered = run(desktop_fakes::enter_signed_in(kernel_->shared(), id, token_));
    EXPECT_TRUE(entered.ok());
    scope_ = entered->scope;
    // shown() uses the same window "main" and the same space "ws_1"; the two places have to agree.
    EXPECT_TRUE(scope_->activate_workspace("main", "ws_1").ok());
    m_ = Messages{scope_, env_};
  }
  // m_ was built from the scope, so it is cleared along with scope_ before the kernel shuts down.
  // stop() has to follow the shutdown, which still runs on the io runtime.
  ~FakeHistoryTest() override {
    m_ = {};
    scope_.reset();
    run(kernel_->shutdown());
    stop();
  }


  storage::Store store() { return *store_of(*scope_); }
  // Marks the stream as shown in window "main" and answers its entry. This matters for more than
  // the entry: read_from_store, for one, passes over a conversation that no window shows.
  std::shared_ptr<conversations::ConversationEntry> shown(const std::string& stream) {
    return messages::window_views(*scope_).show("main", stream, "ws_1").entry;
  }
  // Answers a copy taken inside with_window, so it can be checked while core work goes on. It does
  // not follow later changes: call it again after each load.
  conversations::MessageWindow window(const std::shared_ptr<conversations::ConversationEntry>& e) {
    return e->with_window([](conversations::MessageWindow& w, bool) { return w; });
  }
  // A message without a seq shows up as -1, so it fails a comparison of the list instead of
  // vanishing from it.
  static std::vector<int64_t> seqs(const conversations::MessageWindow& w) {
    std::vector<int64_t> out;
    for (const auto& m : w.messages) out.push_back(m.value("seq", int64_t{-1}));
    return out;
  }
  // Both ends are included: seed("group:g1", 1, 2) gives m1 created at 1001 and m2 at 1002, values
  // the follow-up tests compare against. Seeding the same conversation again adds to what the fake
  // holds. A null record is left out of the request to the fake.
  void seed(const std::string& conv, int from, int to, json record = nullptr) {
    json msgs = json::array();
    for (int i = from; i <= to; ++i) msgs.push_back({{"id", "m" + std::to_string(i)}, {"seq", i},
                                                     {"content", "message " + std::to_string(i)},
                                                     {"created_at", 1000 + i}});
    json op = {{"op", "history_seed"}, {"conversation", conv}, {"messages", msgs}};
    if (!record.is_null()) op["record"] = record;
    api_.control(op);
  }
  // The query part of each request to `path`, in the order the fake lists them and still escaped
  // as sent. A request without a query gives an empty string, so the length of the list is also
  // the number of requests.
  std::vector<std::string> queries(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : api_.requests_to(path)) {
      std::string url = r.value("path", std::string());
      auto q = url.find('?');
      out.push_back(q == std::string::npos ? std::string() : url.substr(q + 1));
    }
    return out;
  }
  // Takes exactly one receive: unlike wait_ui it neither skips nor filters, so the caller checks
  // the very next event. A receive that brings no value ends in nullopt.
  std::optional<bus::MessagePtr> next_bus(bus::Receiver& rx) {
    auto recv = [](bus::Receiver& r) -> asio::awaitable<std::optional<bus::MessagePtr>> {
      auto got = co_await r.recv();
      if (!got) co_return std::nullopt;
      co_return *got.value;
    };
    return run(recv(rx), 10s);
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  // The declaration order carries the setup: the fake needs the directory and the token needs the
  // fake, and all of these are ready before the constructor body uses them.
  corvane_testing::TempDir dir_{"history"};
  corvane_testing::FakeApi api_{dir_.path()};
  std::string token_ = api_.issue_token("tok_history");
  std::shared_ptr<Kernel> kernel_;
  net::request::Env env_;
  std::shared_ptr<OutboxDouble> outbox_ = std::make_shared<OutboxDouble>();
  std::shared_ptr<MessageWork> work_port_;
  std::shared_ptr<InboxOnlySync> sync_port_;
  std::shared_ptr<TelemetryDouble> telemetry_ = std::make_shared<TelemetryDouble>();
  std::shared_ptr<scope::AccountScope> scope_;
  Messages m_;

  // The next UI item of `kind` on `topic`, within 10 s.
  std::optional<ui_events::ItemPtr> wait_ui(ui_events::UiReceiver& rx, ui_events::UiEventKind kind,
                                            const std::string& topic) {
    // Items that do not match are taken off the receiver and lost. Two waits on one receiver must
    // therefore come in the order in which the events are published, or the second one finds
    // nothing.
    auto loop = [](ui_events::UiReceiver& r, ui_events::UiEventKind k,
                   std::string t) -> asio::awaitable<std::optional<ui_events::ItemPtr>> {
      for (;;) {
        auto got = co_await r.recv();
        if (got.closed()) co_return std::nullopt;
        // A receive can bring no value while the channel is still open; the loop then goes on, and
        // only a closed channel ends it with nullopt.
        if (!got) continue;
        const auto& item = *got.value;
        if (item->event.kind == k && item->topic == t) co_return item;
      }
    };
    return run(loop(rx, kind, topic), 10s);
  }
};

// Newest page first, then older pages by the window's gap until none is left;
// newer messages then join the stored run without a second gap.
TEST_F(FakeHistoryTest, HistoryLoadsPageByPageAcrossAGap) {
  // With three to a page, the eight messages come as 6 to 8, then 3 to 5, then 1 and 2.
  api_.control({{"op", "history_page_size"}, {"size", 3}});
  seed("session:s1", 1, 8, {{"id", "s1"}, {"title", "First"}, {"created_at", 5}});
  auto e = shown("session:s1");
  // The fetch only writes to the store; the window is filled by the open that follows. The true it
  // answers means that the page changed something, as the repeated fetch further down shows by
  // answering false.
  ASSERT_TRUE(run(fetch_history_page(m_, e, std::nullopt, true, true)).value());
  ASSERT_TRUE(run(Conversations::open(scope_, e)).ok());
  auto w = window(e);
  EXPECT_EQ(seqs(w), (std::vector<int64_t>{6, 7, 8}));
  EXPECT_TRUE(w.has_older);
  ASSERT_TRUE(w.gap_before_seq);
  ASSERT_TRUE(w.meta);
  EXPECT_EQ((*w.meta)["title"], "First");
  EXPECT_EQ(api_.requests_to("/api/app/sessions/s1").size(), 1u);

  std::vector<std::vector<int64_t>> windows;
  // The guard stops the loop after five rounds, so a gap that never closes fails the count of two
  // windows below instead of hanging the test.
  for (int guard = 0; guard < 5 && w.gap_before_seq; ++guard) {
    auto gap = *w.gap_before_seq;
    ASSERT_TRUE(run(fetch_history_page(m_, e, gap, false, false)).value());
    // The limit caps how many messages the window holds, so it is raised before the older ones are
    // read: 3 held gives 63, and on the next round 6 held gives 66.
    e->with_window([](conversations::MessageWindow& mw, bool) { mw.limit = mw.messages.size() + 60; });
    ASSERT_TRUE(run(load_older(scope_, e)).ok());
    w = window(e);
    windows.push_back(seqs(w));
  }
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], (std::vector<int64_t>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(windows[1], (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(w.has_older);
  EXPECT_FALSE(w.gap_before_seq);
  // Each older page is asked for by the gap's seq, which is the oldest one held: 6 after the first
  // page, 3 after the second. The newest page has no query at all.
  EXPECT_EQ(queries("/api/app/sessions/s1/messages"), (std::vector<std::string>{"", "before_seq=6", "before_seq=3"}));

  // The same newest page again changes nothing; two new ones join the run.
  EXPECT_FALSE(run(fetch_history_page(m_, e, std::nullopt, false, false)).value());
  seed("session:s1", 9, 10);
  // The newest page now holds 8, 9 and 10. Message 8 is already stored, and this overlap ties the
  // page to the stored run, which is why no gap is left.
  EXPECT_TRUE(run(fetch_history_page(m_, e, std::nullopt, false, false)).value());
  ASSERT_TRUE(run(load_older(scope_, e)).ok());
  w = window(e);
  EXPECT_EQ(seqs(w), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(w.gap_before_seq);
}

// The other three shapes: the group view's meta is the view without its
// messages, a thread leaves its root out and keeps it as meta, a direct
// conversation goes by its peer's user id.
TEST_F(FakeHistoryTest, GroupThreadAndDirectShapes) {
  // The direct seeding that follows adds a root with seq 4 and a reply with seq 5 to these three,
  // all in the same group.
  seed("group:g1", 1, 3);
  api_.control({{"op", "history_seed"}, {"conversation", "group:g1"},
                {"messages", {{{"id", "r9"}, {"seq", 4}, {"content", "root"}},
                              {{"id", "t1"}, {"seq", 5}, {"content", "reply *one*"}, {"thread_root_id", "r9"}}}}});
  auto g = shown("group:g1");
  ASSERT_TRUE(run(fetch_history_page(m_, g, std::nullopt, false, false)).value());
  ASSERT_TRUE(run(Conversations::open(scope_, g)).ok());
  auto gw = window(g);
  // The reply with seq 5 is missing on purpose: it belongs to the thread and not to the group's
  // own window, while the root with seq 4 belongs here.
  EXPECT_EQ(seqs(gw), (std::vector<int64_t>{1, 2, 3, 4}));
  ASSERT_TRUE(gw.meta);
  EXPECT_EQ((*gw.meta)["name"], "Group g1");
  EXPECT_FALSE(gw.meta->contains("messages"));

  // A thread's stream id carries the group and then the root message: "thread:g1:r9".
  auto t = shown("thread:g1:r9");
  ASSERT_TRUE(run(fetch_history_page(m_, t, std::nullopt, false, false)).value());
  ASSERT_TRUE(run(Conversations::open(scope_, t)).ok());
  auto tw = window(t);
  ASSERT_EQ(tw.messages.size(), 1u);
  EXPECT_EQ(tw.messages[0]["id"], "t1");
  ASSERT_TRUE(tw.meta);
  EXPECT_EQ((*tw.meta)["id"], "r9");
  // One entry only: the thread is read from the group's message path with the root as its query,
  // and the earlier group fetch did not use this path.
  EXPECT_EQ(queries("/api/app/groups/g1/messages"), (std::vector<std::string>{"thread=r9"}));
  // Search text has the markup stripped.
  auto hits = run(store().read([](storage::Connection& c) {
    // Reads the column itself, since the search text is not part of a window. A missing row gives
    // an empty string, which then fails the comparison.
    auto st = c.prepare("SELECT plain_text FROM messages WHERE message_id = 't1'");
    return st.step() ? st.text(0) : std::string();
  }));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->value, "reply one");

  // A direct conversation resolves its peer from the stored inbox row.
  ASSERT_TRUE(run(storage::inbox::replace_rows(store(), "ws_1",
                                               {json{{"kind", "direct"}, {"direct_id", "d1"},
                                                     {"peer", {{"user_id", "u/9"}}}}}))
                  .ok());
  // The slash in the user id checks the escaping: the stream id keeps "u/9", while the request
  // path below must carry "u%2F9" to remain one segment.
  seed("direct:u/9", 1, 2);
  auto d = shown("direct:u/9");
  ASSERT_TRUE(run(fetch_history_page(m_, d, std::nullopt, false, false)).value());
  EXPECT_EQ(api_.requests_to("/api/app/direct-conversations/u%2F9/messages").size(), 1u);
  auto rec = run(storage::read_conversation(store(), "direct:u/9"));
  ASSERT_TRUE(rec.ok() && rec->value);
  EXPECT_EQ(rec->value->meta["peer"]["user_id"], "u/9");
}

// Each of these streams is refused before a request is made, whether by its kind, its id or a peer
// that is not known.
TEST_F(FakeHistoryTest, FetchRefusalsSendNothing) {
  struct Case {
    const char* stream;
    const char* want;
  };
  // `want` is only the beginning of the error text, so text after it may differ. The kind is
  // case-sensitive ("Session:s1" is unknown), and "group:" has a known kind but an empty id, so it
  // fails on the path segment instead.
  const Case cases[] = {
      {"inbox:x", "invalid_conv: unknown conversation `inbox:x`"},
      {"nocolon", "invalid_conv: unknown conversation `nocolon`"},
      {"Session:s1", "invalid_conv: unknown conversation `Session:s1`"},
      {"thread:g1", "invalid_conv: bad thread id"},
      {"direct:nobody", "unknown_direct: no person for this conversation"},
      {"group:", "invalid_path_segment"},
  };
  // The count is compared with this value and not with zero, so requests made while the fixture
  // was set up do not matter.
  size_t before = api_.requests().size();
  for (const auto& c : cases) {
    auto e = std::make_shared<conversations::ConversationEntry>(kernel_->shared()->deps.clock, "ws_1", c.stream);
    auto got = run(fetch_history_page(m_, e, std::nullopt, false, false));
    ASSERT_FALSE(got.ok()) << c.stream;
    EXPECT_EQ(got.error().to_string().substr(0, std::string(c.want).size()), c.want) << c.stream;
  }
  EXPECT_EQ(api_.requests().size(), before);
}

// A 404 on the newest page of a session is an empty page; on an older page it is the error.
TEST_F(FakeHistoryTest, SessionNotFoundCases) {
  api_.respond("GET", "/api/app/sessions/gone/messages", {{"status", 404}, {"body", {{"error", {{"code", "not_found"}}}}}}, 2);
  auto e = shown("session:gone");
  auto newest = run(fetch_history_page(m_, e, std::nullopt, false, false));
  ASSERT_TRUE(newest.ok()) << newest.error().to_string();
  // False, as for any fetch that changes nothing: the missing session is treated as a page without
  // messages. The script answers twice, once for this fetch and once for the older one.
  EXPECT_FALSE(*newest);
  auto older = run(fetch_history_page(m_, e, int64_t{5}, false, false));
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().category, ErrorCategory::kNotFound);
}

TEST_F(FakeHistoryTest, InboxFollowsARefresh) {
  json a = {{"kind", "group"}, {"group_id", "ga"}, {"title", "A"}};
  json b = {{"kind", "group"}, {"group_id", "gb"}, {"title", "B"}};
  json c = {{"kind", "group"}, {"group_id", "gc"}, {"title", "C"}};
  // Two pages on the server. A pass reads only as many pages as the space has been paged in to,
  // which is one at the start, so `c` stays out until the depth is raised.
  api_.control({{"op", "inbox_seed"}, {"workspace_id", "ws_1"}, {"pages", {{a, b}, {c}}}});
  auto rx = scope_->bus().subscribe();

  // The first value() unwraps the result and the second member is the rows themselves.
  auto stored = [&] { return run(storage::inbox::rows(store(), "ws_1")).value().value; };
  ASSERT_TRUE(run(messages::refresh_inbox_pages(m_, "ws_1")).ok());
  EXPECT_EQ(stored(), (std::vector<json>{a, b}));
  EXPECT_TRUE(messages::inbox_state(*scope_).inbox_page_depth("ws_1").second);  // a page is left
  auto ev = next_bus(rx);
  ASSERT_TRUE(ev);
  auto* changed = std::get_if<bus::InboxChanged>(&(*ev)->event);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->rows->size(), 2u);
  // One page was read, so all the rows are first-page rows.
  EXPECT_EQ(changed->first_page_rows, 2u);

  // Unchanged rows cost no write.
  uint64_t rev = store().current_rev();
  ASSERT_TRUE(run(messages::refresh_inbox_pages(m_, "ws_1")).ok());
  // The store's revision rises with a write, so an equal revision shows that the second pass wrote
  // nothing.
  EXPECT_EQ(store().current_rev(), rev);

  // Paged in further: both pages, nothing left.
  {
    // Sets the depth to two pages as if the user had scrolled on. The block frees the lock before
    // the refresh runs, because that pass needs the same table.
    std::lock_guard lk(messages::inbox_state(*scope_).depth_m);
    messages::inbox_state(*scope_).inbox_page_depth_table["ws_1"].first = 2;
  }
  ASSERT_TRUE(run(messages::refresh_inbox_pages(m_, "ws_1")).ok());
  EXPECT_EQ(stored(), (std::vector<json>{a, b, c}));
  EXPECT_FALSE(messages::inbox_state(*scope_).inbox_page_depth("ws_1").second);
  // One request for each of the first two passes, then two for the third, whose second page is
  // asked for by the cursor of its first.
  EXPECT_EQ(queries("/api/app/views/inbox"), (std::vector<std::string>{"", "", "", "cursor=1"}));

  // The server's inbox moves on: the next pass follows it.
  json b2 = b;
  b2["title"] = "B renamed";
  api_.control({{"op", "inbox_seed"}, {"workspace_id", "ws_1"}, {"pages", {{b2, a}}}});
  ASSERT_TRUE(run(messages::refresh_inbox_pages(m_, "ws_1")).ok());
  // The renamed row, the new order and the loss of `c` all arrive, although the depth still says
  // two pages and the server now has one.
  EXPECT_EQ(stored(), (std::vector<json>{b2, a}));

  // A failed pass keeps the rows and forgets the space's trigger and stamp.
  {
    // Put in by hand so that their removal can be seen below. The two tables use different keys:
    // the bare space id here, "inbox:" before it for the stamp.
    std::lock_guard lk(messages::inbox_state(*scope_).signals_m);
    messages::inbox_state(*scope_).refresh_signals["ws_1"] = std::make_shared<base::async::Watch<uint64_t>>(0);
  }
  {
    std::lock_guard lk(messages::inbox_state(*scope_).stamps_m);
    messages::inbox_state(*scope_).refresh_stamps["inbox:ws_1"] = std::chrono::steady_clock::now();
  }
  api_.respond("GET", "/api/app/views/inbox", {{"status", 404}, {"body", {{"error", {{"code", "nope"}}}}}}, 1);
  // Unlike refresh_inbox_pages, this wrapper gives no result to check. Its failure is seen in what
  // it forgets and in the log line.
  run(messages::refresh_inbox(m_, "ws_1"));
  EXPECT_EQ(stored(), (std::vector<json>{b2, a}));
  EXPECT_EQ(messages::inbox_state(*scope_).refresh_signals.count("ws_1"), 0u);
  EXPECT_EQ(messages::inbox_state(*scope_).refresh_stamps.count("inbox:ws_1"), 0u);
  bool logged = false;
  for (const auto& l : sink_->all()) logged |= l.find("desktop_core::sync: inbox refresh failed:") == 0;
  EXPECT_TRUE(logged);
}

// Sends a read mark for each kind of stream and checks the request, the bus event and the trace
// id, then does the same for an answer of 500.
TEST_F(FakeHistoryTest, ReadMarksReachTheFake) {
  // The thread's newest stored message carries seq 42.
  std::vector<storage::timeline::PageMessage> page(1);
  page[0].message_id = "t42";
  page[0].seq = 42;
  page[0].message_json = R"({"id":"t42","seq":42})";
  ASSERT_TRUE(run(storage::merge_page(store(), "thread:g1:r9", page, {})).ok());

  struct Case {
    const char* stream;
    const char* path;  // "" when nothing may be sent
    json body;
  };
  // Groups and sessions send an empty object. A thread goes to its group's path and must name its
  // newest stored seq and its root, so without a stored message there is nothing to send. The id
  // "s/1" has to arrive as one escaped segment.
  const Case cases[] = {
      {"group:g1", "/api/app/groups/g1/read", json::object()},
      {"session:s/1", "/api/app/sessions/s%2F1/read", json::object()},
      {"thread:g1:r9", "/api/app/groups/g1/read", {{"seq", 42}, {"thread_root_id", "r9"}}},
      {"thread:g2:r1", "", nullptr},   // nothing stored
      {"thread:g1", "", nullptr},      // no root id
      {"agent:a1", "", nullptr},       // a row key, not a conversation
      {"direct:nobody", "", nullptr},  // no peer
  };
  auto rx = scope_->bus().subscribe();
  for (const auto& c : cases) {
    size_t before = api_.requests().size();
    run(messages::mark_read(m_, c.stream, "ws_1", "trace-read"));
    auto seen = api_.requests();
    // An empty path string means that no request is expected.
    if (!*c.path) {
      EXPECT_EQ(seen.size(), before) << c.stream;
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << c.stream;
    EXPECT_EQ(seen.back()["method"], "POST");
    EXPECT_EQ(seen.back()["path"], c.path) << c.stream;
    // Compared as parsed JSON, so the order of the keys in the body does not matter.
    EXPECT_EQ(json::parse(seen.back()["body"].get<std::string>()), c.body) << c.stream;
    EXPECT_EQ(seen.back()["headers"]["x-workspace-id"], "ws_1");
    auto ev = next_bus(rx);
    ASSERT_TRUE(ev) << c.stream;
    auto* ok = std::get_if<bus::WriteSucceeded>(&(*ev)->event);
    ASSERT_TRUE(ok) << c.stream;
    EXPECT_EQ(ok->path, c.path);
    EXPECT_EQ((*ev)->trace_id, "trace-read");
  }

  api_.respond("POST", "/api/app/groups/g1/read", {{"status", 500}, {"body", {{"error", {{"code", "boom"}}}}}}, 1);
  run(messages::mark_read(m_, "group:g1", "ws_1", "trace-fail"));
  // The refused cases read nothing from this receiver. That the next event is the failure
  // therefore also shows that they put nothing on the bus.
  auto ev = next_bus(rx);
  ASSERT_TRUE(ev);
  auto* failed = std::get_if<bus::ReadWriteFailed>(&(*ev)->event);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->workspace_id, "ws_1");
  size_t warned = 0;
  for (const auto& l : sink_->all()) warned += l.find("desktop_core::sync: POST /api/app/groups/g1/read failed:") == 0;
  // Exactly one line: a failed mark is logged once, and the marks that succeeded on the same path
  // left no warning.
  EXPECT_EQ(warned, 1u);
}

// The direction of a toggle comes from the stored message: it removes when the viewer's id is
// listed under the same emoji, and adds otherwise. The viewer here is u_1.
TEST_F(FakeHistoryTest, ReactionsAddOrRemoveByTheStoredMessage) {
  std::vector<storage::timeline::PageMessage> page(2);
  page[0].message_id = "m1";
  page[0].seq = 1;
  page[0].message_json = R"({"id":"m1","seq":1,"reactions":[{"emoji":"+1","by":[{"id":"u_1"}]}]})";
  page[1].message_id = "m2";
  page[1].seq = 2;
  page[1].message_json = R"({"id":"m2","seq":2,"reactions":[{"emoji":"+1","by":[{"id":"u_2"}]},{"emoji":"x","by":[{"id":"u_1"}]}]})";
  ASSERT_TRUE(run(storage::merge_page(store(), "group:g1", page, {})).ok());

  struct Case {
    const char* stream;
    const char* message;
    const char* path;
    json body;
  };
  // m1 has "+1" by u_1, so it is removed. m2 has "+1" by someone else, and the viewer's own "x"
  // there does not count, so it is added. A message that is not stored is added to as well.
  // `remove` is present only when removing, and a thread uses its group's path.
  const Case cases[] = {
      {"group:g1", "m1", "/api/app/groups/g1/messages/m1/react", {{"emoji", "+1"}, {"remove", true}}},
      {"group:g1", "m2", "/api/app/groups/g1/messages/m2/react", {{"emoji", "+1"}}},
      {"group:g1", "nowhere", "/api/app/groups/g1/messages/nowhere/react", {{"emoji", "+1"}}},
      {"thread:g1:m9", "a/b", "/api/app/groups/g1/messages/a%2Fb/react", {{"emoji", "+1"}}},
      {"group:g1", "q?x", "", nullptr},  // the gateway's path rule refuses it: nothing leaves
      {"direct:nobody", "m1", "", nullptr},
  };
  for (const auto& c : cases) {
    size_t before = api_.requests().size();
    run(messages::toggle_reaction(m_, messages::ReactionInput{"ws_1", c.stream, c.message, "+1", "bar"}));
    auto seen = api_.requests();
    if (!*c.path) {
      EXPECT_EQ(seen.size(), before) << c.stream;
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << c.message;
    EXPECT_EQ(seen.back()["path"], c.path);
    EXPECT_EQ(json::parse(seen.back()["body"].get<std::string>()), c.body) << c.message;
  }
}

}  // namespace
}  // namespace desktop_core::messages

namespace desktop_core::messages {
namespace {

// A running core: a touch of a shown conversation runs the follow-up, which
// fetches, settles the sent item its page shows, and publishes.
TEST_F(FakeHistoryTest, FollowUpThroughTheKernelFetchesSettlesAndPublishes) {
  seed("group:g1", 1, 2);
  api_.control({{"op", "history_seed"}, {"conversation", "group:g1"},
                {"messages", {{{"id", "mine"}, {"seq", 3}, {"content", "hello"}}}}});
  {
    // The block frees the lock before the tasks start, because settling takes the same mutex.
    std::lock_guard lk(outbox_->m);
    outbox_->sent = {"hello", "not yet"};
  }
  // Subscribed before the tasks start, so their event cannot be missed.
  auto rx = kernel_->shared()->subscribe_ui();
  auto e = shown("group:g1");
  messages::start_conversation_tasks(scope_, e, 1, true);
  auto ev = wait_ui(rx, ui_events::UiEventKind::kMessagesChanged, "conv:group:g1");
  ASSERT_TRUE(ev);
  EXPECT_EQ(seqs(window(e)), (std::vector<int64_t>{1, 2, 3}));
  std::lock_guard lk(outbox_->m);
  ASSERT_EQ(outbox_->pages.size(), 1u);
  // The third field is the creation time from the seed, 1000 plus the seq; "mine" was seeded
  // without one and comes out as 0.
  EXPECT_EQ(outbox_->pages[0], (std::vector<OwnPageMessage>{{"m1", "message 1", 1001}, {"m2", "message 2", 1002},
                                                            {"mine", "hello", 0}}));
  ASSERT_EQ(outbox_->sent.size(), 1u);  // the unmatched fresh one stays
  EXPECT_EQ(outbox_->sent[0], "not yet");
}

// The check of a send reads the newest page through the network layer and
// merges it into the store, so a shown window gets the found message at once;
// it answers the viewer's messages the outbox matches against.
TEST_F(FakeHistoryTest, ASendsCheckMergesTheNewestPageAndTellsTheWindow) {
  seed("group:g1", 1, 2);
  api_.control({{"op", "history_seed"}, {"conversation", "group:g1"},
                {"messages", {{{"id", "mine"}, {"seq", 3}, {"content", "hello"}}}}});
  auto rx = kernel_->shared()->subscribe_ui();
  // The conversation is shown first, as the check is expected to announce the merge to a window
  // that has it open.
  auto e = shown("group:g1");
  auto net = network_messages(scope_);
  ASSERT_TRUE(net);
  auto own = run(merge_newest_for_check(*net, "ws_1", "group:g1"));
  ASSERT_TRUE(own.ok()) << own.error().to_string();
  EXPECT_EQ(*own, (std::vector<OwnPageMessage>{{"m1", "message 1", 1001}, {"m2", "message 2", 1002},
                                               {"mine", "hello", 0}}));
  // No follow-up is started in this test, so this event comes from the check itself.
  ASSERT_TRUE(wait_ui(rx, ui_events::UiEventKind::kMessagesChanged, "conv:group:g1"));
  EXPECT_EQ(seqs(window(e)), (std::vector<int64_t>{1, 2, 3}));

  // A refused fetch is the check's answer; the store keeps what it had.
  api_.respond("GET", "/api/app/views/group/g1", {{"status", 403}}, 1);
  auto refused = run(merge_newest_for_check(*net, "ws_1", "group:g1"));
  ASSERT_FALSE(refused.ok());
  // The script sets a status of 403 and no error body, and the error then carries the code
  // "forbidden".
  EXPECT_EQ(refused.error().code, "forbidden");
  EXPECT_EQ(seqs(window(e)), (std::vector<int64_t>{1, 2, 3}));
}

// A conversation gone on the server: a group or thread fails its unsent items
// (never deletes them) and announces it; another kind leaves them as they are.
TEST_F(FakeHistoryTest, NotFoundFailsOnlyAGroupOrThreadQueue) {
  // A thread is read through its group's message path, so this is the path that has to answer 404.
  // It does so once.
  api_.respond("GET", "/api/app/groups/gx/messages", {{"status", 404}, {"body", {{"error", {{"code", "gone"}}}}}}, 1);
  {
    std::lock_guard lk(outbox_->m);
    outbox_->sent = {"a"};
  }
  auto rx = kernel_->shared()->subscribe_ui();
  auto t = shown("thread:gx:r1");
  messages::start_conversation_tasks(scope_, t, 0, true);
  // The order of the two waits is part of the test: wait_ui drops what does not match, so a
  // kMessagesChanged published before this event would be lost to the wait below.
  ASSERT_TRUE(wait_ui(rx, ui_events::UiEventKind::kOutboxChanged, "conv:thread:gx:r1"));
  // Nothing held and nothing new: it still publishes once so the window stops loading.
  ASSERT_TRUE(wait_ui(rx, ui_events::UiEventKind::kMessagesChanged, "conv:thread:gx:r1"));
  {
    std::lock_guard lk(outbox_->m);
    EXPECT_EQ(outbox_->failed, (std::vector<std::string>{"thread:gx:r1"}));
    outbox_->sent = {"b"};
  }
  // This stream is refused without a request, because no stored row names the peer, yet it takes
  // the same path as a 404 from the server.
  auto d = shown("direct:nobody");  // unknown peer: not_found as well
  messages::start_conversation_tasks(scope_, d, 0, true);
  ASSERT_TRUE(wait_ui(rx, ui_events::UiEventKind::kMessagesChanged, "conv:direct:nobody"));
  std::lock_guard lk(outbox_->m);
  // Still one, from the thread: the direct conversation was not failed, and its sent item "b" is
  // still in place as well.
  EXPECT_EQ(outbox_->failed.size(), 1u);
  EXPECT_EQ(outbox_->sent.size(), 1u);
  // One warning for each of the two conversations; rfind with position 0 matches only at the start
  // of the line.
  size_t warned = 0;
  for (const auto& l : sink_->all())
    warned += l.rfind("desktop_core::messages: reading thread:gx:r1 failed:", 0) == 0 ||
              l.rfind("desktop_core::messages: reading direct:nobody failed:", 0) == 0;
  EXPECT_EQ(warned, 2u);
}

// A hidden conversation costs nothing; a shown one re-reads and announces with rising revisions.
TEST_F(FakeHistoryTest, ReadFromStorePublishesOnlyShownConversations) {
  seed("group:g2", 1, 70);
  // get_or_create makes an entry without showing it in a window, which is what sets it apart from
  // shown().
  auto hidden = messages::window_views(*scope_).get_or_create("group:g9", "ws_1");
  uint64_t rev = scope_->current_rev();
  run(read_from_store(scope_, hidden));
  // A publication takes a new revision, so an unchanged one means that nothing was announced; the
  // window was not even loaded.
  EXPECT_EQ(scope_->current_rev(), rev);
  EXPECT_FALSE(window(hidden).loaded);

  // Larger than the 70 seeded messages, so one fetch stores them all and the limit of 60 can only
  // come from the window.
  api_.control({{"op", "history_page_size"}, {"size", 100}});
  auto e = shown("group:g2");
  ASSERT_TRUE(run(fetch_history_page(m_, e, std::nullopt, false, false)).value());
  // Subscribed after the fetch, so the two events waited for below belong to the two reads.
  // Nothing changed between those reads, and both announce all the same.
  auto rx = kernel_->shared()->subscribe_ui();
  run(read_from_store(scope_, e));
  run(read_from_store(scope_, e));
  auto a = wait_ui(rx, ui_events::UiEventKind::kMessagesChanged, "conv:group:g2");
  auto b = wait_ui(rx, ui_events::UiEventKind::kMessagesChanged, "conv:group:g2");
  ASSERT_TRUE(a && b);
  EXPECT_LT((*a)->rev, (*b)->rev);
  auto w = window(e);
  EXPECT_EQ(w.messages.size(), 60u);  // the first window holds 60
  EXPECT_EQ(w.limit, 60u);
  EXPECT_TRUE(w.has_older);
  // The window keeps the newest 60 of 70, so it starts at 70 - 60 + 1 = 11.
  EXPECT_EQ(w.messages.front()["seq"], 11);
}

// The kernel's inbox prefetch reads the first rows' conversations, two at a time.
TEST_F(FakeHistoryTest, PrefetchAfterAnInboxRefresh) {
  // A group, a session and a thread row. The thread row names no root, and the checks below ask
  // nothing about it.
  json rows = json::array({{{"kind", "group"}, {"group_id", "p1"}}, {{"kind", "session"}, {"session_id", "p2"}, {"agent", {{"id", "a1"}}}},
                           {{"kind", "thread"}, {"group_id", "p3"}}});
  api_.control({{"op", "inbox_seed"}, {"workspace_id", "ws_1"}, {"pages", {rows}}});
  seed("group:p1", 1, 2);
  seed("session:p2", 1, 2, {{"id", "p2"}, {"title", "T"}});
  run(messages::refresh_inbox(m_, "ws_1"));  // starts the prefetch 800 ms later
  // The session needs two requests, its messages and its own record, as the record is where the
  // title comes from.
  auto reached = [&] {
    return !api_.requests_to("/api/app/views/group/p1").empty() &&
           !api_.requests_to("/api/app/sessions/p2/messages").empty() &&
           !api_.requests_to("/api/app/sessions/p2").empty();
  };
  // If the requests do not arrive in time, the captured log is printed as failures, to show what
  // the core did instead.
  if (!corvane_testing::eventually(reached))
    for (const auto& l : sink_->all()) ADD_FAILURE() << l;
  ASSERT_TRUE(reached());
  // A request seen by the fake does not mean that its answer is stored yet, so the record has to
  // be waited for separately.
  EXPECT_TRUE(corvane_testing::eventually([&] {
    auto rec = run(storage::read_conversation(store(), "session:p2"));
    return rec.ok() && rec->value;
  }));
  auto rec = run(storage::read_conversation(store(), "session:p2"));
  ASSERT_TRUE(rec.ok() && rec->value);
  EXPECT_EQ(rec->value->meta["title"], "T");
}

}  // namespace
}  // namespace desktop_core::messages

namespace desktop_core::messages {
namespace {

// The scope's topics watcher (started with the scope) refreshes a space's
// topics for the events that can change them, and for nothing else.
TEST_F(FakeHistoryTest, TopicsWatcherRefreshesOnTheRightEvents) {
  struct Case {
    const char* name;
    bus::KernelEvent event;
    bool refresh;
  };
  // `sid` is taken as JSON and not as text, so that one case can pass a number.
  auto session_hint = [](const char* type, json sid) {
    return bus::KernelEvent{bus::HintReceived{{{"type", type}, {"session_id", sid}, {"workspace_id", "ws_1"}}}};
  };
  // Makes "open1" a shown session, which is what the case "session changed while shown" depends
  // on.
  shown("session:open1");
  const Case cases[] = {
      {"write to the sessions list", bus::WriteSucceeded{"/api/app/sessions", "ws_1"}, true},
      {"write below a session", bus::WriteSucceeded{"/api/app/sessions/s1/title", "ws_1"}, true},
      {"write below an agent", bus::WriteSucceeded{"/api/app/agents/a1", "ws_1"}, true},
      {"write to the agents list itself", bus::WriteSucceeded{"/api/app/agents", "ws_1"}, false},
      {"write without a space", bus::WriteSucceeded{"/api/app/sessions", std::nullopt}, false},
      {"another path", bus::WriteSucceeded{"/api/app/groups/g1/read", "ws_1"}, false},
      {"session changed", session_hint("session_changed", "s7"), true},
      {"session changed while shown", session_hint("session_changed", "open1"), false},
      {"session changed, id not text", session_hint("session_changed", 5), true},
      {"read changed, nothing cached", session_hint("read_changed", "s7"), false},
      {"hint without a type", bus::KernelEvent{bus::HintReceived{{{"session_id", "s7"}}}}, false},
      {"hint that is not an object", bus::KernelEvent{bus::HintReceived{json("x")}}, false},
  };
  auto rx = kernel_->shared()->subscribe_ui();
  int n = 0;
  // Showing that an event does not refresh would need an arbitrary wait. Instead each case is
  // followed by a write that surely refreshes a space of its own: once "topics:sentinel-0"
  // arrives, a refresh caused by the first case would already have been seen.
  for (const auto& c : cases) {
    scope_->bus().publish("t", c.event);
    std::string sentinel = "sentinel-" + std::to_string(n++);
    scope_->bus().publish("t", bus::WriteSucceeded{"/api/app/sessions", sentinel});
    bool refreshed = false;
    for (;;) {
      // Reads on to the next kModuleChanged item and passes over the other kinds. The lambda
      // captures nothing and takes the receiver as a parameter, so the coroutine does not depend
      // on the lambda object.
      auto item = run(
          [](ui_events::UiReceiver& r) -> asio::awaitable<std::optional<ui_events::ItemPtr>> {
            for (;;) {
              auto got = co_await r.recv();
              if (got.closed()) co_return std::nullopt;
              if (got && (*got.value)->event.kind == ui_events::UiEventKind::kModuleChanged) co_return *got.value;
            }
          }(rx),
          10s);
      ASSERT_TRUE(item) << c.name;
      if ((*item)->topic == "topics:" + sentinel) break;
      // Collected with |= because other items may come before the sentinel; a refresh seen once
      // must not be cleared by a later item.
      refreshed |= (*item)->topic == "topics:ws_1";
    }
    EXPECT_EQ(refreshed, c.refresh) << c.name;
  }
}

TEST_F(FakeHistoryTest, TopicsQuery) {
  // With a count of 0 the answer is not used up: several requests in this test get the same one.
  api_.respond("GET", "/api/app/sessions", {{"status", 200}, {"body", {{"sessions", json::array()}, {"n", 1}}}}, 0);
  struct Case {
    json params;
    const char* want;  // the answer's dump or the error text
    const char* query;  // of the request sent, or "-" for none
  };
  // An empty workspaceId counts as missing, just like the misspelt workspace_id, and neither
  // reaches the server. The answer's keys come out sorted because nlohmann's default object is
  // ordered, so "n" stands before "sessions" although the script names them the other way round.
  const Case cases[] = {
      {{{"workspaceId", ""}}, "missing_parameter: missing `workspaceId`", "-"},
      {{{"workspace_id", "ws_1"}}, "missing_parameter: missing `workspaceId`", "-"},
      {{{"workspaceId", "ws_1"}, {"cursor", "c2"}, {"agentId", "a1"}}, R"({"n":1,"sessions":[]})", "agent_id=a1&cursor=c2"},
      {{{"workspaceId", "ws_1"}, {"cursor", "c2"}}, R"({"n":1,"sessions":[]})", "cursor=c2"},
  };
  for (const auto& c : cases) {
    size_t before = api_.requests_to("/api/app/sessions").size();
    auto got = run(topics_query(m_, c.params));
    std::string text = got.ok() ? got->dump() : got.error().to_string();
    EXPECT_EQ(text, c.want) << c.params.dump();
    auto seen = queries("/api/app/sessions");
    if (std::string(c.query) == "-") {
      EXPECT_EQ(seen.size(), before);
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back(), c.query);
    }
  }
  // The first page is cached: a second read does not reach the server.
  json first = {{"workspaceId", "ws_1"}, {"agentId", 7}};
  auto first_read = run(topics_query(m_, first));
  ASSERT_TRUE(first_read.ok()) << first_read.error().to_string();
  // Taken after the first read, so that the comparison covers the second read alone.
  size_t after_first = api_.requests_to("/api/app/sessions").size();
  ASSERT_TRUE(run(topics_query(m_, first)).ok());
  EXPECT_EQ(api_.requests_to("/api/app/sessions").size(), after_first);
  // The last query before these reads was "cursor=c2", so an empty one here also shows that the
  // first read did go to the server.
  EXPECT_EQ(queries("/api/app/sessions").back(), "");  // a number is no agent id
}

}  // namespace
}  // namespace desktop_core::messages

namespace desktop_core::messages {
namespace {

// The persisted outbox behind the follow-up: the sent item its page shows
// leaves; a fresh one the page lacks stays.
TEST_F(FakeHistoryTest, FollowUpSettlesTheAccountOutbox) {
  auto box = outbox::account_outbox(scope_);
  ASSERT_TRUE(box);
  // Queues one text for group:g1 and answers its local id, by which the test tells the items apart
  // later. It uses EXPECT because an ASSERT cannot return from a lambda that answers a string.
  auto queue = [&](const std::string& text) {
    OutboxItem msg;
    msg.workspace_id = "ws_1";
    msg.conv_stream_id = "group:g1";
    msg.content = text;
    auto item = run(box->enqueue(std::move(msg), false));
    EXPECT_TRUE(item.ok());
    return item.ok() ? item->local_id : std::string();
  };
  std::string shown_id = queue("hello");
  std::string later_id = queue("later");
  // Both items are marked as sent, but only this one knows its server id, "srv1", the id that the
  // seeded page carries.
  ASSERT_TRUE(run(box->mark_sent(shown_id, std::string("srv1"))).ok());
  ASSERT_TRUE(run(box->mark_sent(later_id, std::nullopt)).ok());
  api_.control({{"op", "history_seed"}, {"conversation", "group:g1"},
                {"messages", {{{"id", "srv1"}, {"seq", 1}, {"content", "hello"}}}}});

  // The fixture's own work port settles against the double, so this test builds a MessageWork with
  // the account's real settlement and calls it directly.
  MessageWork work(env_, outbox::account_outbox_settlement(), nullptr);
  auto e = shown("group:g1");
  run(work.follow_up(scope_, e, conversations::FollowUpFlags{}));
  auto left = box->list(std::string("group:g1"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].local_id, later_id);
  EXPECT_EQ(seqs(window(e)), (std::vector<int64_t>{1}));  // and it published what it stored

  // A final follow-up lets every sent item go.
  run(work.follow_up(scope_, e, conversations::FollowUpFlags{false, true, true}));
  // No message was seeded in between, so the second item goes because of the final pass and not
  // because a page showed it.
  EXPECT_TRUE(box->list(std::string("group:g1")).empty());
}

// A sent item leaves the outbox only once the shown window holds the page that
// settles it: a window that reads between the two must find the message in one.
TEST_F(FakeHistoryTest, ASentItemLeavesTheOutboxOnlyOnceTheWindowShowsItsMessage) {
  // Notes what the window holds at the moment of settling. Checking the window after the follow-up
  // would not do, as by then both orders look the same.
  struct WindowAtSettle final : OutboxSettlement {
    std::function<std::vector<int64_t>()> window_now;
    std::vector<std::vector<int64_t>> seen;  // the window each settling found
    // True until the first settling, so that the follow-up has a sent item to settle.
    bool has_sent(const std::shared_ptr<scope::AccountScope>&, const std::string&) override { return seen.empty(); }
    asio::awaitable<bool> settle_sent(std::shared_ptr<scope::AccountScope>, std::string, std::vector<OwnPageMessage>,
                                      bool) override {
      seen.push_back(window_now());
      co_return true;
    }
    asio::awaitable<bool> fail_conversation(std::shared_ptr<scope::AccountScope>, std::string, Error) override {
      co_return false;
    }
  };
  seed("group:g1", 1, 2);
  auto e = shown("group:g1");
  // Opened before anything is fetched, so the window is loaded but empty. A settling that ran too
  // early would find this empty list.
  ASSERT_TRUE(run(Conversations::open(scope_, e)).ok());
  EXPECT_EQ(seqs(window(e)), (std::vector<int64_t>{}));
  api_.control({{"op", "history_seed"}, {"conversation", "group:g1"},
                {"messages", {{{"id", "mine"}, {"seq", 3}, {"content", "hello"}}}}});
  auto box = std::make_shared<WindowAtSettle>();
  box->window_now = [&] { return seqs(window(e)); };
  MessageWork work(env_, box, nullptr);
  run(work.follow_up(scope_, e, conversations::FollowUpFlags{}));
  ASSERT_EQ(box->seen.size(), 1u);
  // The new message is already in the window when the settling is called; an empty list here would
  // mean a moment with the message neither in the outbox nor in the window.
  EXPECT_EQ(box->seen[0], (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(seqs(window(e)), (std::vector<int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace desktop_core::messages

namespace desktop_core::messages {
namespace {

// Through the kernel's inbox task: a failed pass ends the task and forgets its
// trigger, so the next request starts a fresh task that follows the server.
TEST_F(FakeHistoryTest, TheInboxTaskStartsAfreshAfterAFailedPass) {
  json a = {{"kind", "group"}, {"group_id", "ga"}};
  json b = {{"kind", "group"}, {"group_id", "gb"}};
  api_.control({{"op", "inbox_seed"}, {"workspace_id", "ws_1"}, {"pages", {{a}}}});
  auto stored = [&] { return run(storage::inbox::rows(store(), "ws_1")).value().value; };
  // A task counts as live when its trigger is in the table and somebody still listens to it; an
  // entry without a receiver would not be enough.
  auto live = [&] {
    std::lock_guard lk(messages::inbox_state(*scope_).signals_m);
    auto it = messages::inbox_state(*scope_).refresh_signals.find("ws_1");
    return it != messages::inbox_state(*scope_).refresh_signals.end() && it->second->receiver_count() > 0;
  };
  auto until = [](const std::function<bool()>& f) { return corvane_testing::eventually(f); };
  messages::spawn_inbox_refresh(scope_, "ws_1");
  ASSERT_TRUE(until([&] { return stored() == std::vector<json>{a}; }));
  ASSERT_TRUE(live());

  api_.respond("GET", "/api/app/views/inbox", {{"status", 404}, {"body", {{"error", {{"code", "nope"}}}}}}, 1);
  api_.control({{"op", "inbox_seed"}, {"workspace_id", "ws_1"}, {"pages", {{a, b}}}});
  // Read before the second request, so that the wait below can tell that exactly one more pass
  // ran, whatever number came before.
  int before = sync_port_->passes;
  messages::spawn_inbox_refresh(scope_, "ws_1");  // wakes the live task, whose pass fails
  // Both conditions are needed: the pass is counted when it starts, but the trigger goes only
  // after it has failed, so the count alone could be right in the middle of a pass.
  ASSERT_TRUE(until([&] { return !live() && sync_port_->passes == before + 1; }));
  EXPECT_EQ(stored(), std::vector<json>{a});
  // Its stamp went too: an open right after is not held back by the 10 seconds.
  EXPECT_TRUE(messages::inbox_refresh_due(*scope_, "inbox:ws_1"));

  messages::spawn_inbox_refresh(scope_, "ws_1");
  // The 404 was set for one request and is used up, so the fresh task gets the two rows seeded
  // before the failure.
  ASSERT_TRUE(until([&] { return stored() == (std::vector<json>{a, b}); }));
}

}  // namespace
}  // namespace desktop_core::messages

namespace desktop_core::messages {
namespace {

// What a reaction reports: the direction on success, the reason on failure.
TEST_F(FakeHistoryTest, ReactionReportsByOutcome) {
  std::vector<storage::timeline::PageMessage> page(1);
  page[0].message_id = "m1";
  page[0].seq = 1;
  // The viewer u_1 already has "+1" on this message and no "x", so in the table below "+1" always
  // removes and "x" always adds.
  page[0].message_json = R"({"id":"m1","seq":1,"reactions":[{"emoji":"+1","by":[{"id":"u_1"}]}]})";
  ASSERT_TRUE(run(storage::merge_page(store(), "thread:g1:r1", page, {})).ok());
  struct Case {
    const char* emoji;
    json script;  // the fake's answer, null: its own
    const char* event;
    json props;
  };
  auto err = [](int status, const char* code) {
    return json{{"status", status}, {"body", {{"error", {{"code", code}, {"message", "no"}}}}}};
  };
  // The third case still removes "+1" after the first has done so: a successful toggle does not
  // rewrite the stored message by itself. For failures the code decides between two answers of
  // 403, with "direct_peer_left" giving peer_left and others forbidden; a 409 is reported as
  // server and a dropped connection as network.
  const Case cases[] = {
      {"+1", nullptr, "reaction_removed", {{"source", "chip"}}},
      {"x", nullptr, "reaction_added", {{"source", "chip"}}},
      {"+1", err(404, "gone"), "reaction_failed", {{"action", "remove"}, {"reason", "not_found"}}},
      {"x", err(403, "direct_peer_left"), "reaction_failed", {{"action", "add"}, {"reason", "peer_left"}}},
      {"x", err(403, "nope"), "reaction_failed", {{"action", "add"}, {"reason", "forbidden"}}},
      {"x", err(409, "busy"), "reaction_failed", {{"action", "add"}, {"reason", "server"}}},
      {"x", json{{"reset", true}, {"status", 200}}, "reaction_failed", {{"action", "add"}, {"reason", "network"}}},
  };
  for (const auto& c : cases) {
    // A null script sets nothing up, so the fake answers the request on its own and the reaction
    // succeeds.
    if (!c.script.is_null()) {
      json op = c.script;
      op["op"] = "respond";
      op["match"] = {{"path", "/api/app/groups/g1/messages/m1/react"}};
      op["times"] = 1;
      api_.control(op);
    }
    run(messages::toggle_reaction(m_, messages::ReactionInput{"ws_1", "thread:g1:r1", "m1", c.emoji, "chip"}));
    // Emptied for each case, so the count of one below means one report for each toggle, be it a
    // success or a failure.
    auto got = telemetry_->take();
    ASSERT_EQ(got.size(), 1u) << c.event;
    EXPECT_EQ(got[0].first, c.event);
    json want = c.props;
    // The surface follows from the kind of the stream, "thread:" here, and the workspace is added
    // to each report; both are the same for all the cases.
    want["surface"] = "thread";
    want["workspace_id"] = "ws_1";
    EXPECT_EQ(got[0].second, want) << c.event;
  }
}

// Inbox answers of wrong shapes: what is usable is kept, the rest ignored.
TEST_F(FakeHistoryTest, InboxPagesOfWrongShapes) {
  json a = {{"kind", "group"}, {"group_id", "ga"}};
  struct Case {
    const char* name;
    json answer;
    size_t rows;
    bool has_more;
    size_t deliveries;
  };
  // A field of the wrong type is treated as absent and does not fail the fetch. Only a string
  // counts as a cursor: 2 and null end the paging, while an empty string still means that there is
  // more.
  const Case cases[] = {
      {"not an object", json::array({a}), 0, false, 0},
      {"rows not an array", {{"rows", {{"a", a}}}, {"next_cursor", 5}}, 0, false, 0},
      {"cursor not a string ends the fetch", {{"rows", {a}}, {"next_cursor", 2}}, 1, false, 0},
      {"null cursor", {{"rows", {a}}, {"next_cursor", nullptr}}, 1, false, 0},
      {"deliveries not an array", {{"rows", {a}}, {"unread_deliveries", {{"n", 1}}}}, 1, false, 0},
      {"empty cursor is a cursor", {{"rows", {a}}, {"next_cursor", ""}, {"unread_deliveries", {1, 2}}}, 1, true, 2},
  };
  for (const auto& c : cases) {
    api_.respond("GET", "/api/app/views/inbox", {{"status", 200}, {"body", c.answer}}, 1);
    // One page is asked for, so the single scripted answer is enough for each case.
    auto got = run(messages::fetch_inbox_pages(m_, "ws_1", 1));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->rows.size(), c.rows) << c.name;
    EXPECT_EQ(got->cursor.has_value(), c.has_more) << c.name;
    EXPECT_EQ(got->deliveries.size(), c.deliveries) << c.name;
    // Equal to the row count because only one page was read.
    EXPECT_EQ(got->first_page_rows, c.rows) << c.name;
  }
}

}  // namespace
}  // namespace desktop_core::messages
