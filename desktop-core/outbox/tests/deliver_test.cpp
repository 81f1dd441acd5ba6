/*
 * Runs outbox::run_delivery against a scripted in-memory server and a store on disk, then checks
 * what was posted, how each item ended and which hooks fired. The fixture's delivery() connects
 * the hooks to a FakeServer and to recording vectors. A test queues with send(), scripts the
 * server's answers and page errors, and calls deliver(), which runs one delivery of one
 * conversation to its end. Time comes from a virtual clock. A second Outbox built on the same
 * store, followed by load(), plays a restarted process.
 */
#include "desktop-core/outbox/deliver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "base/clock.h"
#include "desktop-core/storage/tests/fixture.h"

namespace {

using namespace store_test;
using desktop_core::Error;
using desktop_core::ErrorCategory;
using desktop_core::Result;
namespace outbox = desktop_core::outbox;
namespace storage = desktop_core::storage;
using nlohmann::json;
namespace asio = boost::asio;

// Setting http_status is what makes this an answer from the server. The errors built directly with
// with_category further down have none and stand for requests that got no answer.
Error http_error(ErrorCategory cat, uint16_t status, std::string code) {
  Error e = Error::with_category(cat, std::move(code), "refused", cat == ErrorCategory::kNetwork);
  e.http_status = status;
  return e;
}

// A server that keeps what is posted (unless told not to) and answers from a script.
struct FakeServer {
  // The two fields are independent: an error with `store` true is a message the server kept
  // although its POST reported a failure. Once the script is used up, POSTs are accepted and
  // stored.
  struct Answer {
    std::optional<Error> error;  // none: accepted
    bool store = true;           // whether the message is kept either way
  };
  std::deque<Answer> script;
  std::vector<outbox::PageMessage> stored;
  std::vector<std::string> posted;  // contents, in POST order
  // One entry is taken for each page read. An entry of none lets that read succeed, as does an
  // empty queue.
  std::deque<std::optional<Error>> page_errors;
  // The time stamped on stored messages. It does not follow the clock by itself; a test sets it
  // before the run.
  int64_t now_ms = 0;
  int pages = 0;
};

struct DeliverTest : ::testing::Test {
  StoreEnv env;
  TempDir dir;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::optional<storage::Store> store;
  std::shared_ptr<outbox::Outbox> box;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::vector<std::string> events;
  std::vector<std::string> reports;
  std::vector<std::string> refused;
  std::vector<std::string> turn_streams;
  // With a window showing the conversation, an accepted group message stays "sent"; with none it
  // leaves the outbox. Tests that change this set it in each pass.
  bool shown = true;
  int reads_asked = 0;

  void SetUp() override { reopen(); }
  void reopen() {
    // The outbox goes before the store it was built on, and the old store handle is dropped before
    // the same file is opened again.
    box.reset();
    store.reset();
    store = env.open(dir.path / "db.sqlite");
    box = std::make_shared<outbox::Outbox>(*store, clock);
  }
  // A new store in `folder`, an empty outbox on it and a new server: one case of a table.
  void start_over(const TempDir& folder) {
    // The recorded events, refusals, turn streams and `shown` are kept, so a table that compares
    // them has to reset them itself.
    store = env.open(folder.path / "db.sqlite");
    box = std::make_shared<outbox::Outbox>(*store, clock);
    server = std::make_shared<FakeServer>();
  }
  // Only queues: nothing is posted until deliver() runs, so a test can line up several messages
  // and script the answers in between.
  std::string send(const std::string& conv, const std::string& text) {
    desktop_core::OutboxItem m;
    m.workspace_id = "W";
    m.conv_stream_id = conv;
    m.content = text;
    auto r = env.run(box->enqueue(m, false));
    EXPECT_TRUE(r.ok());
    return r->local_id;
  }
  outbox::Delivery delivery(const std::string& conv) {
    outbox::Delivery d;
    d.outbox = box;
    d.workspace_id = "W";
    d.conv_stream_id = conv;
    // Captured by value, so the hooks keep the server they were built with even if start_over()
    // replaces the member.
    auto srv = server;
    d.build = [](const outbox::OutboxEntry& e) -> asio::awaitable<Result<outbox::PostRequest>> {
      // This one content stands for an item that cannot be turned into a request: it fails before
      // the post hook is reached.
      if (e.item.content == "unbuildable") co_return Error::validation("unknown_agent", "no agent for this session");
      co_return outbox::PostRequest{"/p", json{{"content", e.item.content}}};
    };
    d.post = [srv](outbox::PostRequest p) -> asio::awaitable<Result<json>> {
      std::string text = p.body["content"];
      // Recorded before the script is read, so refused POSTs count too and a repeat shows up as
      // the same text twice.
      srv->posted.push_back(text);
      FakeServer::Answer a;
      if (!srv->script.empty()) {
        a = srv->script.front();
        srv->script.pop_front();
      }
      // Ids follow the number of POSTs, not of accepted messages: after one refused POST the next
      // accepted one is "m2".
      std::string id = "m" + std::to_string(srv->posted.size());
      // Storing comes before the error is returned; this is how a message can be on the server
      // while the delivery sees a failure.
      if (a.store) srv->stored.push_back({id, text, srv->now_ms});
      if (a.error) co_return *a.error;
      co_return json{{"message", {{"id", id}}}};
    };
    d.newest_page = [srv]() -> asio::awaitable<Result<std::vector<outbox::PageMessage>>> {
      // Counted before a scripted error is taken, so `pages` includes reads that fail.
      ++srv->pages;
      if (!srv->page_errors.empty()) {
        auto e = srv->page_errors.front();
        srv->page_errors.pop_front();
        if (e) co_return *e;
      }
      co_return srv->stored;
    };
    d.shown = [this] { return shown; };
    d.read_shown = [this] { ++reads_asked; };
    d.outbox_changed = [this] { events.push_back("outbox_changed"); };
    d.inbox_updated = [this] { events.push_back("inbox_updated"); };
    d.report = [this](const outbox::OutboxEntry& e, const std::optional<Error>& err) {
      reports.push_back(e.item.content + (err ? ":failed" : ":sent"));
    };
    d.refused_for_credits = [this](std::string reason) { refused.push_back(reason); };
    d.start_turn_stream = [this](std::string session, base::Clock::TimePoint) { turn_streams.push_back(session); };
    return d;
  }
  void deliver(const std::string& conv) {
    // Brings the server's time level with the outbox's clock, so what this run stores carries the
    // present time.
    server->now_ms = clock->wall_ms();
    // A failing ASSERT leaves this helper only; the calling test goes on to its own checks.
    ASSERT_TRUE(env.run(outbox::run_delivery(delivery(conv))));
  }
  std::vector<std::string> statuses(const std::string& conv) {
    std::vector<std::string> out;
    // An item that has left the outbox has no entry here, so a missing text means it was settled,
    // not that it failed.
    for (auto& i : box->list(conv)) out.push_back(i.content + ":" + i.status);
    return out;
  }
};

TEST_F(DeliverTest, QueuedMessagesArePostedInOrderByOneRun) {
  send("session:s", "one");
  send("session:s", "two");
  send("session:s", "three");
  deliver("session:s");
  EXPECT_EQ(server->posted, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(statuses("session:s"), (std::vector<std::string>{"one:sent", "two:sent", "three:sent"}));
  // The id the server answered is kept with the item: the first POST gets "m1".
  EXPECT_EQ(box->entries_for("session:s")[0].server_message_id, "m1");
  // The hook is handed the part after "session:", once for each accepted message.
  EXPECT_EQ(turn_streams, (std::vector<std::string>{"s", "s", "s"}));
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(server->pages, 0);  // nothing was ever cut short: no checks
}

// One failed POST, then a second message; what becomes of both and whether the run goes on.
TEST_F(DeliverTest, EachFailureCategorySettlesAsItShould) {
  struct Case {
    std::string name;
    std::string conv;
    Error error;
    bool stored;  // the server kept the message although it answered an error
    // Both messages are queued before the run, so `posted` also tells whether the second one still
    // got its turn.
    int times;    // POSTs answered so in a row
    std::vector<std::string> statuses;
    std::vector<std::string> posted;
    std::vector<std::string> events;
    bool refused;
  };
  // A network error that carries a status: the server did answer. The delivery may look for the
  // message at once and repeat the POST without waiting for a time limit.
  auto net = http_error(ErrorCategory::kNetwork, 500, "server_error");
  // The two 404s differ in their code: "group_not_found" fails both items after one POST,
  // "attachment_not_found" only the first. The gone conversation also tells the inbox although a
  // window shows it. Where a 500's message was stored, "a" is missing from the statuses because
  // the check found it and took it out of the outbox.
  std::vector<Case> cases = {
      {"auth ends the run, the item waits", "group:g", http_error(ErrorCategory::kAuth, 401, "unauthorized"), false, 1,
       {"a:sending", "b:sending"}, {"a"}, {}, false},
      {"a gone conversation fails every unsent item", "group:g",
       http_error(ErrorCategory::kNotFound, 404, "group_not_found"), false, 1, {"a:failed", "b:failed"}, {"a"},
       {"outbox_changed", "inbox_updated"}, false},
      {"a missing attachment fails only its item", "group:g",
       http_error(ErrorCategory::kNotFound, 404, "attachment_not_found"), false, 1, {"a:failed", "b:sent"}, {"a", "b"},
       {"outbox_changed", "outbox_changed"}, false},
      {"a quota refusal in a session is failed, not sent", "session:s",
       http_error(ErrorCategory::kQuota, 402, "credits_exhausted"), false, 1, {"a:failed", "b:sent"}, {"a", "b"},
       {"outbox_changed", "outbox_changed"}, true},
      {"a quota refusal in a group fails the item", "group:g", http_error(ErrorCategory::kQuota, 402, "quota"), false, 1,
       {"a:failed", "b:sent"}, {"a", "b"}, {"outbox_changed", "outbox_changed"}, false},
      {"a 500 whose message was stored completes it", "group:g", net, true, 1, {"b:sent"}, {"a", "b"},
       {"outbox_changed", "outbox_changed"}, false},
      {"a short run of 500s is repeated in place", "group:g", net, false, 3, {"a:sent", "b:sent"},
       {"a", "a", "a", "a", "b"}, {"outbox_changed", "outbox_changed"}, false},
      {"a longer run of 500s fails the item", "group:g", net, false, 4, {"a:failed", "b:sent"},
       {"a", "a", "a", "a", "b"}, {"outbox_changed", "outbox_changed"}, false},
      {"a refused request fails the item", "group:g", http_error(ErrorCategory::kValidation, 422, "bad"), false, 1,
       {"a:failed", "b:sent"}, {"a", "b"}, {"outbox_changed", "outbox_changed"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    start_over(fresh);
    events.clear();
    refused.clear();
    // With 3 errors the fourth POST of "a" meets an empty script and is accepted. With 4, that
    // fourth POST fails too, the item becomes "failed" and the fifth POST is "b". So one message
    // gets at most one POST and three repeats in a run.
    for (int i = 0; i < c.times; ++i) server->script.push_back({c.error, c.stored});
    send(c.conv, "a");
    send(c.conv, "b");
    deliver(c.conv);
    EXPECT_EQ(statuses(c.conv), c.statuses);
    EXPECT_EQ(server->posted, c.posted);
    EXPECT_EQ(events, c.events);
    // Only the quota refusal in a session reaches this hook; the same category in a group just
    // fails the item.
    EXPECT_EQ(!refused.empty(), c.refused);
    // Whatever happened, it is what a restart finds.
    auto again = std::make_shared<outbox::Outbox>(*store, clock);
    // load() fills the new outbox from the store, so a status that had changed only in the first
    // one's memory would differ here.
    ASSERT_TRUE(env.run(again->load()).ok());
    std::vector<std::string> kept;
    for (auto& i : again->list(c.conv)) kept.push_back(i.content + ":" + i.status);
    EXPECT_EQ(kept, c.statuses);
  }
}

// A POST cut short by a crash: the restarted delivery looks before it posts,
// even on the first attempt.
TEST_F(DeliverTest, AnInterruptedFirstPostIsCheckedBeforeItGoesAgain) {
  for (bool reached : {true, false}) {
    SCOPED_TRACE(reached);
    TempDir fresh;
    start_over(fresh);
    auto id = send("direct:d", "ok");
    // Leaves the state a crash leaves in mid-POST: the start is recorded and no outcome follows.
    // It also counts as an attempt, which the reloaded item still shows.
    ASSERT_TRUE(env.run(box->note_post_started(id)).ok());
    // "m0" cannot clash with an id the fake hands out, since those begin at "m1".
    if (reached) server->stored.push_back({"m0", "ok", clock->wall_ms()});
    // The process died here; a new one opens the same store.
    box = std::make_shared<outbox::Outbox>(*store, clock);
    ASSERT_TRUE(env.run(box->load()).ok());
    EXPECT_EQ(box->find(id)->attempts, 1u);
    deliver("direct:d");
    // One look in both cases: it either finds the message or clears the way for the POST, whose
    // answer then needs no further page.
    EXPECT_EQ(server->pages, 1);
    EXPECT_EQ(server->posted, reached ? std::vector<std::string>{} : std::vector<std::string>{"ok"});
    EXPECT_EQ(statuses("direct:d"), reached ? std::vector<std::string>{} : std::vector<std::string>{"ok:sent"});
  }
}

// What a failed look leads to depends on its error: a 503 leaves the message in doubt, so the item
// fails unposted; a 401 keeps it waiting as "sending"; a 404 lets the POST go ahead.
TEST_F(DeliverTest, AFailedCheckNeverPostsBlindly) {
  struct Case {
    Error error;
    std::string status;
    bool posted;
  };
  for (const auto& c : std::vector<Case>{
           {http_error(ErrorCategory::kNetwork, 503, "unavailable"), "failed", false},
           {http_error(ErrorCategory::kAuth, 401, "unauthorized"), "sending", false},
           {http_error(ErrorCategory::kNotFound, 404, "not_found"), "sent", true},
       }) {
    SCOPED_TRACE(c.error.code);
    TempDir fresh;
    start_over(fresh);
    auto id = send("group:g", "x");
    // Without this mark the item would count as never posted, and the delivery would post it
    // without looking.
    ASSERT_TRUE(env.run(box->note_post_started(id)).ok());
    server->page_errors.push_back(c.error);
    deliver("group:g");
    EXPECT_EQ(statuses("group:g"), std::vector<std::string>{"x:" + c.status});
    EXPECT_EQ(!server->posted.empty(), c.posted);
  }
}

// A POST whose answer never came may still be stored until its time limit
// has passed at the server: the delivery looks again once it has, before it
// posts again; one the server answered is in no doubt and waits no longer.
TEST_F(DeliverTest, AnUnansweredPostIsLookedUpAgainAfterItsTimeLimitBeforeAnyRepost) {
  struct Case {
    const char* name;
    Error error;
    bool stored_late;  // the server stores the first POST while the delivery waits
    std::vector<std::string> posted;
    bool waited;
  };
  // No http_status, so nobody can tell whether the POST reached the server; this is the doubt that
  // calls for the wait.
  Error reset = Error::with_category(ErrorCategory::kNetwork, "desktop_offline", "connection reset", true);
  // The stored-late message is found by the second look, so "one" is posted once. If it never
  // arrives, "one" goes again after the wait. The 502 is an answer, so its repeat comes without
  // the long wait.
  const Case cases[] = {
      {"unanswered, stored late", reset, true, {"one", "two"}, true},
      {"unanswered, never stored", reset, false, {"one", "one", "two"}, true},
      {"answered 502", http_error(ErrorCategory::kNetwork, 502, "server_error"), false, {"one", "one", "two"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    start_over(fresh);
    server->script.push_back({c.error, false});
    send("group:g", "one");
    send("group:g", "two");
    std::vector<int64_t> waits;
    auto d = delivery("group:g");
    auto srv = server;
    d.server_now = [this] { return clock->wall_ms(); };
    d.post_limit = std::chrono::seconds(30);
    bool late = c.stored_late;
    // Returns at once and only notes the length asked for, so the test takes no real time. In the
    // late case the first pause of 30000 ms or more is when the message appears on the server.
    d.pause = [&waits, srv, late](std::chrono::milliseconds ms) -> asio::awaitable<void> {
      waits.push_back(ms.count());
      if (late && ms.count() >= 30000 && srv->stored.empty()) srv->stored.push_back({"late1", "one", srv->now_ms});
      co_return;
    };
    // The run uses its own Delivery rather than deliver(), so the server's time has to be set
    // here.
    server->now_ms = clock->wall_ms();
    ASSERT_TRUE(env.run(outbox::run_delivery(std::move(d))));
    EXPECT_EQ(server->posted, c.posted);
    // The range accepts the 30 s limit plus up to 2 s of margin; shorter pauses between repeats do
    // not count as the wait.
    bool waited = std::any_of(waits.begin(), waits.end(), [](int64_t w) { return w >= 30000 && w <= 32000; });
    EXPECT_EQ(waited, c.waited);
  }
}

TEST_F(DeliverTest, ARetriedFailureIsFoundAndNotPostedAgain) {
  server->script.push_back({http_error(ErrorCategory::kNetwork, 500, "server_error"), false});
  // The look that follows the 500 fails as well, so the delivery cannot tell whether the message
  // was kept and has to fail the item.
  server->page_errors.push_back(http_error(ErrorCategory::kNetwork, 500, "server_error"));
  auto id = send("group:g", "ok");
  deliver("group:g");
  EXPECT_EQ(statuses("group:g"), std::vector<std::string>{"ok:failed"});
  // The server had kept it after all.
  server->stored.push_back({"late", "ok", clock->wall_ms() + 10});
  ASSERT_TRUE(env.run(box->retry(id)).ok());
  deliver("group:g");
  // The page error was used up in the first run, so the look after retry() succeeds and finds
  // "late" by its text; the count stays at the first POST.
  EXPECT_EQ(server->posted.size(), 1u);
  EXPECT_TRUE(statuses("group:g").empty());
}

TEST_F(DeliverTest, FailuresTellTheInboxOnlyWhenNoWindowShowsTheConversation) {
  for (bool is_shown : {true, false}) {
    TempDir fresh;
    store = env.open(fresh.path / "db.sqlite");
    box = std::make_shared<outbox::Outbox>(*store, clock);
    events.clear();
    shown = is_shown;
    send("session:s", "unbuildable");
    deliver("session:s");
    std::vector<std::string> want = {"outbox_changed"};
    // An item's own failure tells the inbox before the outbox change, the reverse of the gone
    // conversation's order above.
    if (!is_shown) want.insert(want.begin(), "inbox_updated");
    EXPECT_EQ(events, want);
    auto e = box->entries_for("session:s").at(0);
    // A failure that happens in front of an open window is stored as already seen.
    EXPECT_EQ(e.failure_seen, is_shown);
    EXPECT_EQ(e.item.error->code, "unknown_agent");
    EXPECT_FALSE(e.post_started);  // nothing left, so a retry posts without a check
  }
}

// The server holds a message once its POST is answered with an id: where no
// window shows the conversation (no follow-up runs there) the item leaves at
// once; a shown one stays "sent" until the window's page shows it, and that
// page is asked for at once.
TEST_F(DeliverTest, AnAnsweredSendSettlesAtOnceWhereNoWindowShowsIt) {
  for (bool is_shown : {true, false}) {
    SCOPED_TRACE(is_shown);
    TempDir fresh;
    start_over(fresh);
    shown = is_shown;
    // start_over() does not reset this count, and the check below expects this pass's reads alone.
    reads_asked = 0;
    send("thread:g:r1", "one");
    send("group:g", "two");
    deliver("thread:g:r1");
    deliver("group:g");
    std::vector<std::string> want = is_shown ? std::vector<std::string>{"one:sent"} : std::vector<std::string>{};
    EXPECT_EQ(statuses("thread:g:r1"), want);
    EXPECT_EQ(statuses("group:g").size(), want.size());
    EXPECT_EQ(server->pages, 0);  // settled from the answer, no page read
    // One request for each accepted message, here one in the thread and one in the group.
    EXPECT_EQ(reads_asked, is_shown ? 2 : 0);
    auto again = std::make_shared<outbox::Outbox>(*store, clock);
    ASSERT_TRUE(env.run(again->load()).ok());
    // Read back from the store: the unshown items are gone for a restart too, not just from the
    // running outbox.
    EXPECT_EQ(again->size(), is_shown ? 2u : 0u);
  }
  // A session's item settles with its turn stream, shown or not.
  shown = false;
  send("session:s", "three");
  deliver("session:s");
  EXPECT_EQ(statuses("session:s"), std::vector<std::string>{"three:sent"});
}

TEST(SendReports, ReasonsAndProperties) {
  // The category is the same for each of these, so differing reasons can come only from the
  // status.
  auto with_status = [](uint16_t s) { return http_error(ErrorCategory::kValidation, s, "c"); };
  struct Case {
    Error e;
    std::string reason;
  };
  // A status wins over the category: 500 is "server_error" even as a validation error, and 404 is
  // "not_found" even as a network one. Without a status the code and category decide, so
  // "request_timeout" gives "timeout" while another network error gives "network".
  for (const auto& c : std::vector<Case>{
           {with_status(402), "rejected"},
           {with_status(403), "rejected"},
           {http_error(ErrorCategory::kNetwork, 404, "x"), "not_found"},
           {with_status(413), "too_large"},
           {with_status(429), "rate_limited"},
           {with_status(422), "client_error"},
           {with_status(500), "server_error"},
           {Error::with_category(ErrorCategory::kNetwork, "request_timeout", "", true), "timeout"},
           {Error::with_category(ErrorCategory::kInternal, "bad_json", "", false), "decode"},
           {Error::with_category(ErrorCategory::kNetwork, "connect", "", true), "network"},
           {Error::validation("unknown_agent", ""), "client_error"},
       })
    EXPECT_EQ(outbox::failure_reason(c.e), c.reason) << c.e.code << " " << c.e.http_status.value_or(0);

  outbox::OutboxEntry e;
  e.item.conv_stream_id = "thread:g:r";
  e.item.attachment_ids = {"f1"};
  e.attempts = 2;
  e.item.has_voice_input = true;
  // Without an error the report describes a success: it carries the duration and the voice flag,
  // and no stage or reason.
  EXPECT_EQ(outbox::report_properties(e, "W", std::nullopt, 1500),
            json::parse(R"({"surface":"thread","has_attachment":true,"has_voice_input":true,"ms":1500,"attempt":2,
                            "workspace_id":"W"})"));
  e.item.conv_stream_id = "direct:d";
  // The same entry with an error gives a different set: stage, reason, status and code come in,
  // while the duration and the voice flag drop out although the entry still has voice input.
  EXPECT_EQ(outbox::report_properties(e, "W", with_status(403), 0),
            json::parse(R"({"surface":"dm","stage":"send","reason":"rejected","attempt":2,"has_attachment":true,
                            "workspace_id":"W","status":403,"error_code":"c"})"));
  auto timeout = Error::with_category(ErrorCategory::kNetwork, "request_timeout", "", true);
  EXPECT_FALSE(outbox::report_properties(e, "W", timeout, 0).contains("status"));
  // The error does have a code, but it is reported only together with a status, that is, when the
  // server answered.
  EXPECT_FALSE(outbox::report_properties(e, "W", timeout, 0).contains("error_code"));

  // A string "id" at the top wins over the one inside "message". A numeric id is passed over, so 5
  // falls through to "b", and a body that is not an object gives none.
  EXPECT_EQ(outbox::answered_id(json::parse(R"({"id":"a","message":{"id":"b"}})")), "a");
  EXPECT_EQ(outbox::answered_id(json::parse(R"({"id":5,"message":{"id":"b"}})")), "b");
  EXPECT_EQ(outbox::answered_id(json::parse(R"({"message":{"id":7}})")), std::nullopt);
  EXPECT_EQ(outbox::answered_id(json::parse(R"("id")")), std::nullopt);
}

}  // namespace
