// The outbox in a running core: the send path's one transaction and one
// revision, what the last run left unsent going out at the account's open,
// and a workspace's tear-down keeping unsent messages as failed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/outbox/send.h"
#include "desktop-core/outbox/work.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/outbox/deliver.h"
#include "testing/desktop/drive.h"
#include "testing/desktop/fakes.h"

namespace desktop_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Keeps each event as parsed JSON until a test takes it. The mutex lets delivery and reading
// happen on different threads.
class Listener final : public ui_events::UiListener {
 public:
  std::mutex m;
  std::vector<json> events;
  ui_events::ListenerAnswer deliver(std::string t) override {
    std::lock_guard lk(m);
    events.push_back(json::parse(t));
    return ui_events::ListenerAnswer::kQueued;
  }
  std::vector<json> take() {
    std::lock_guard lk(m);
    // Leaves an empty list behind, so a take holds just the events that came since the one before.
    return std::exchange(events, {});
  }
};

// A core on an io context that moves only while a test drives it. The store is a real SQLite file
// under `tmp`; requests, secrets and device facts are doubles, and the core's time is virtual. A
// test calls start(), then enter(), and works on the scope that comes back.
struct ScopeOutbox : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<base::async::BlockingPool> pool = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<desktop_fakes::RecordingRequests> requests = std::make_shared<desktop_fakes::RecordingRequests>();
  std::shared_ptr<Kernel> kernel;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  base::async::Task forwarder;
  // The random part keeps test processes that run side by side out of each other's store files.
  std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("outbox-scope-" + base::crypto::random_hex(6));
  ShellIdentity ada;

  void SetUp() override {
    ada.origin = "https://corvane.app";
    ada.user_id = "ada";
    // account_dir() uses the same key, so rows a test writes before start() land in the directory
    // the core opens.
    ada.account_key = desktop_core::account_key(ada.origin, "ada");
    ada.name = "ada";
  }
  template <class T>
  T drive(asio::awaitable<T> aw) {
    return desktop_fakes::drive(io, std::move(aw));
  }
  // The core shuts down before its forwarder is joined, and the files go last, once the core is
  // done with them. Both guards let this run without a started core. A failed removal is ignored,
  // as the error goes to `ec` instead of being thrown.
  void TearDown() override {
    if (kernel) drive(kernel->shutdown());
    if (forwarder) drive(forwarder.join());
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }
  // Runs the io context until `done` holds (real time, at most 10 s).
  template <class F>
  bool until(F done) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      // An io context that ran out of work stays stopped, and without the restart run_for would
      // return at once.
      io.restart();
      io.run_for(2ms);
    }
    // Asked once more, so a condition that came true in the last slice before the deadline still
    // counts.
    return done();
  }
  std::filesystem::path account_dir() { return scope::account_dir(tmp / "v2", ada.account_key); }

  void start() {
    KernelDeps d;
    d.ex = io.get_executor();
    d.clock = clock;
    d.pool = pool;
    d.stores = std::make_shared<storage::SqliteStoreOpener>(pool, d.clock);
    d.secrets = std::make_shared<platform::MemoryVault>();
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.requests = requests;
    // Built without `others`: just the delivery and the settling of the outbox do anything here.
    d.account_work = std::make_shared<outbox::OutboxWork>();
    DesktopCoreOptions o;
    o.v2DataDir = (tmp / "v2").string();
    o.cacheDir = (tmp / "cache").string();
    kernel = drive(Kernel::start(o, "1.2.3", 7, ClientStage::kProd, d));
    forwarder = kernel->add_listener(listener);
  }
  // Signs the account in, under the account-switch lock. Calling it again is how a test brings the
  // account back after its token was dropped.
  std::shared_ptr<scope::AccountScope> enter() {
    auto kk = kernel->shared();
    // The lambda captures nothing and takes its values as parameters, which the coroutine frame
    // owns. The guard lives in that frame too, so the lock is held until enter_account has
    // finished.
    auto body = [](std::shared_ptr<KernelShared> kk, ShellIdentity id,
                   int64_t now) -> asio::awaitable<Result<scope::EnterResult>> {
      auto guard = co_await scope::lock_account_switch(kk);
      scope::TokenState token = scope::TokenHeld{platform::SecretText::from_view("tok"), true};
      auto r = co_await scope::enter_account(kk, std::move(id), std::move(token), now, guard);
      co_return r;
    };
    // The entry time is in nanoseconds: a wall clock of 5 ms is passed as 5,000,000.
    auto r = drive(body(kk, ada, clock->wall_ms() * 1'000'000));
    EXPECT_TRUE(r) << r.error().to_string();
    return r->scope;
  }
  size_t posts() {
    std::lock_guard lk(requests->m);
    // Only POSTs count, so the history reads a delivery makes do not disturb the expected numbers.
    size_t n = 0;
    for (auto& r : requests->sent) n += r.method == "POST";
    return n;
  }
  std::vector<json> events_of(const std::string& kind) {
    // Two polls with 50 ms of virtual time between them: the first runs what is ready, the second
    // what a timer of up to that length held back.
    io.restart();
    io.poll();
    clock->advance(50ms);
    io.restart();
    io.poll();
    std::vector<json> out;
    // The listener is emptied whatever the kind asked for, so events of other kinds are lost to
    // later calls. An empty kind returns everything, which also makes this a way to clear the
    // list.
    for (auto& e : listener->take())
      if (e["kind"] == kind || kind.empty()) out.push_back(e);
    return out;
  }
};

TEST_F(ScopeOutbox, SendingRemovesTheDraftInOneCommitAndAnnouncesBothAtOneRevision) {
  start();
  auto s = enter();
  ASSERT_TRUE(s->activate_workspace("main", "W"));
  // Drafts are not read or saved singly through the store port, so the test reaches for the SQLite
  // store behind it.
  auto store = dynamic_cast<storage::SqliteAccountStore*>(s->store().get())->store();
  ASSERT_TRUE(drive(storage::save_draft(store, DraftRecord{"group:g", "W", "hello", {}, {}, {}, 0})));
  // Drops the events of the opening and of the draft's save, so that events[0] below belongs to
  // the send.
  events_of("");
  {
    std::lock_guard lk(requests->m);
    requests->hold = true;  // the delivery's own announcements come after
  }

  OutboxItem m;
  m.workspace_id = "W";
  m.conv_stream_id = "group:g";
  m.content = "hello";
  auto item = drive(outbox::queue_message(s, m, true, nullptr));
  ASSERT_TRUE(item) << item.error().to_string();
  // The held request has not been answered, so the item cannot have moved on yet.
  EXPECT_EQ(item->status, "sending");
  EXPECT_FALSE(drive(storage::read_draft(store, "group:g"))->value);
  auto events = events_of("");
  // Later events may follow; the test fixes only the first two and their shared revision.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "draft_changed");
  EXPECT_EQ(events[1]["kind"], "outbox_changed");
  EXPECT_EQ(events[0]["rev"], events[1]["rev"]);
  requests->release();

  auto box = outbox::account_outbox(s);
  ASSERT_TRUE(until([&] { return box->list("group:g").at(0).status == "sent"; }));
  EXPECT_EQ(posts(), 1u);
  // The conversation `group:g` becomes the group `g` in the path.
  EXPECT_EQ(requests->sent.back().path, "/api/app/groups/g/messages");
}

// What a killed run left: one POST that may have gone out, one never started.
TEST_F(ScopeOutbox, TheAccountsOpenDeliversWhatTheLastRunLeft) {
  {
    // The test plays the last run: it writes to the account's file directly, before any core
    // exists. The store is closed at the end of the block, so the core opens a file nobody else is
    // using.
    auto store = storage::open_file_store(account_dir(), std::make_shared<std::atomic<uint64_t>>(0), pool, clock);
    ASSERT_TRUE(store) << store.error().to_string();
    outbox::Outbox box(*store, clock);
    OutboxItem m;
    m.workspace_id = "W";
    m.conv_stream_id = "group:g";
    m.content = "reached the server";
    auto a = drive(box.enqueue(m, false));
    ASSERT_TRUE(a);
    // Marks the POST as begun and records no outcome, which is the state a run killed in
    // mid-request leaves behind.
    ASSERT_TRUE(drive(box.note_post_started(a->local_id)));
    m.content = "never posted";
    ASSERT_TRUE(drive(box.enqueue(m, false)));
    drive(store->close(1s));
  }
  // A history page holding a message with the first item's text, sent by the same user at the
  // clock's current time, for the delivery to recognise.
  json page = {{"messages",
                {{"messages", json::array({{{"id", "srv_1"},
                                            {"content", "reached the server"},
                                            {"created_at", clock->wall_ms()},
                                            {"sender", {{"kind", "user"}, {"id", "ada"}}}}})}}}};
  // Set before start(), because the delivery begins with the account's open and may ask for the
  // page at once.
  requests->answers.emplace("/api/app/views/group/g", page);
  start();
  auto s = enter();  // no window has entered the workspace yet
  auto box = outbox::account_outbox(s);
  // The first item leaves the list when it is found on the page; the second goes out and stays as
  // sent.
  ASSERT_TRUE(until([&] {
    auto items = box->list("group:g");
    return items.size() == 1 && items[0].status == "sent";
  }));
  EXPECT_EQ(box->list("group:g")[0].content, "never posted");
  EXPECT_EQ(posts(), 1u);  // the first was found, not posted again
}

TEST_F(ScopeOutbox, ATornDownWorkspaceKeepsItsUnsentMessagesAsFailed) {
  start();
  auto s = enter();
  ASSERT_TRUE(s->activate_workspace("main", "W"));
  {
    std::lock_guard lk(requests->m);
    requests->hold = true;
  }
  OutboxItem m;
  m.workspace_id = "W";
  m.conv_stream_id = "group:g";
  m.content = "in flight";
  ASSERT_TRUE(drive(outbox::queue_message(s, m, false, nullptr)));
  // The workspace may go only when the POST is really out; earlier, the message would fail without
  // its post having started.
  ASSERT_TRUE(until([&] { return posts() == 1; }));
  ASSERT_TRUE(s->activate_workspace("main", "X"));  // W's context goes
  auto box = outbox::account_outbox(s);
  ASSERT_TRUE(until([&] { return box->list("group:g").at(0).status == "failed"; }));
  auto e = box->entries_for("group:g").at(0);
  EXPECT_TRUE(e.post_started);  // a retry looks before it posts
  ASSERT_TRUE(e.item.error);
  EXPECT_TRUE(e.item.error->retryable);
  // Lets the held request finish before the core shuts down.
  requests->release();
}

// The preparation gets the message as the caller built it, and what it returns
// is what is queued: the reply quote, thread, space and dictation flag it did
// not touch stay as they were.
TEST_F(ScopeOutbox, ThePreparationReadsTheMessageAndWhatItReturnsIsQueued) {
  start();
  auto s = enter();
  ASSERT_TRUE(s->activate_workspace("main", "W"));
  {
    std::lock_guard lk(requests->m);
    // Keeps the item in its first status, so the stored entry can be compared whole at the end.
    requests->hold = true;
  }
  OutboxItem m;
  m.workspace_id = "W";
  m.conv_stream_id = "thread:g:r1";
  m.content = "a long text";
  m.entities = {MentionEntity{"mention", "user", "u1", "Ada", 0, 1}};
  m.attachment_ids = {"a1"};
  m.reply_to = ReplyQuoteRef{"m7", "Ada", "user", "earlier"};
  m.thread_root_id = "r1";
  m.has_voice_input = true;
  std::optional<OutboxItem> seen;
  // The lambda writes to `seen` by reference, which is sound because drive() runs the send to its
  // end before `seen` goes.
  outbox::Prepare prepare = [&](OutboxItem got) -> asio::awaitable<Result<messages::Prepared>> {
    seen = got;
    messages::Prepared p;
    // `got` is moved from here, so the copy for the comparison has to be taken first.
    p.message = std::move(got);
    p.message.content = "short";
    p.message.entities.clear();
    p.message.attachment_ids.push_back("full-text");
    co_return p;
  };
  auto item = drive(outbox::queue_message(s, m, false, prepare));
  ASSERT_TRUE(item) << item.error().to_string();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, m);
  EXPECT_EQ(item->content, "short");
  EXPECT_TRUE(item->entities.empty());
  // The preparation added its attachment to the caller's list, so both are kept, in that order.
  EXPECT_EQ(item->attachment_ids, (std::vector<std::string>{"a1", "full-text"}));
  EXPECT_EQ(item->reply_to, m.reply_to);
  EXPECT_EQ(item->thread_root_id, "r1");
  EXPECT_EQ(item->workspace_id, "W");
  EXPECT_TRUE(item->has_voice_input);
  EXPECT_EQ(outbox::account_outbox(s)->find(item->local_id)->item, *item);
  requests->release();
}

// The token comes back after an absence: a brief one sends what is due, a long
// one lets go of what the server holds and keeps the rest as failed.
TEST_F(ScopeOutbox, AnAbsenceSettlesTheOutboxByItsLength) {
  // `left` lists what remains as content:status, in the outbox's own order.
  struct Case {
    std::chrono::minutes away;
    std::vector<std::string> left;
    size_t posts;
  };
  for (const auto& c : std::vector<Case>{{std::chrono::minutes(30), {"was sent:sent", "unsent:sent"}, 1},
                                         {std::chrono::minutes(90), {"unsent:failed"}, 0}}) {
    SCOPED_TRACE(c.away.count());
    // Each pass starts from a fresh core and a new directory, so the second length of absence does
    // not meet the first one's rows. On the first pass there is no core yet and only the directory
    // is removed.
    TearDown();
    tmp = std::filesystem::temp_directory_path() / ("outbox-scope-" + base::crypto::random_hex(6));
    kernel.reset();
    forwarder = {};
    {
      std::lock_guard lk(requests->m);
      requests->sent.clear();
    }
    start();
    auto s = enter();
    auto box = outbox::account_outbox(s);
    ASSERT_TRUE(until([&] { return box->loaded(); }));  // the open's settling is done with it
    io.restart();
    io.run_for(20ms);
    OutboxItem m;
    m.workspace_id = "W";
    m.conv_stream_id = "group:g";
    m.content = "was sent";
    // Queued on the box itself, not through queue_message, so that the POST counted below comes
    // from the return.
    auto a = drive(box->enqueue(m, false));
    ASSERT_TRUE(a);
    ASSERT_TRUE(drive(box->mark_sent(a->local_id, std::string("srv_1"))));
    m.content = "unsent";
    ASSERT_TRUE(drive(box->enqueue(m, false)));
    ASSERT_TRUE(s->drop_token(clock->wall_ms() * 1'000'000));
    // Only the wall clock jumps: 30 minutes add 1,800,000 ms, 90 minutes 5,400,000 ms.
    clock->set_wall_ms(clock->wall_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(c.away).count());
    enter();  // the same account signs in again
    ASSERT_TRUE(until([&] {
      std::vector<std::string> now;
      for (auto& i : box->list("group:g")) now.push_back(i.content + ":" + i.status);
      return now == c.left;
    }));
    EXPECT_EQ(posts(), c.posts);
  }
}

}  // namespace
}  // namespace desktop_core
