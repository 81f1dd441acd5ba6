// The hub's shared state without sockets: credentials, registry, relay, outboxes.
#include "runner/hub/hub.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "testing/support/support.h"

namespace runner::hub {
namespace {

using json = nlohmann::json;
using protocol::WireMsg;
using namespace std::chrono_literals;

// A hub on a virtual clock, with its state file in a temporary directory: time moves only by
// `clock->advance`, and tests play pages and machines by calling the hub directly. Members are
// destroyed in reverse order, so the fixture lets go of the hub before the clock and the
// directory.
struct Fixture {
  corvane_testing::TempDir dir{"hub-test"};
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<Hub> hub;

  // `file` overrides the path of the state file, so a test can name one that cannot be written.
  explicit Fixture(Limits limits = {}, std::optional<std::filesystem::path> file = std::nullopt) {
    Settings s;
    s.hub_file = file ? *file : dir.path() / "hub.json";
    s.limits = limits;
    config::Persisted p;
    p.token = "hubtoken";
    hub = std::make_shared<Hub>(std::move(s), std::move(p), clock);
  }

  // The default host "box" is the name the tests hand back to `machine_gone` when such a machine's
  // connection ends.
  protocol::MachineInfo info(const std::string& id, const std::string& host = "box") {
    protocol::MachineInfo m;
    m.machine_id = id;
    m.hostname = host;
    m.os = "linux";
    m.arch = "x64";
    m.version = "1.0.0";
    m.protocol = 1;
    return m;
  }

  // A machine online over WebSocket: the queue of what it is sent.
  std::shared_ptr<TextQueue> ws_machine(const std::string& id) {
    // The generation that `machine_online` returns is dropped here; a test that later ends the
    // connection with `machine_gone` has to register the machine itself and keep that number.
    auto q = std::make_shared<TextQueue>(100);
    hub->machine_online(info(id), q, "ws");
    return q;
  }

  // A browser page whose messages the test reads.
  struct Ui {
    // The number the hub gave this page: `ui_message` and `ui_close` take it to tell pages apart.
    uint64_t id;
    std::shared_ptr<TextQueue> q;
    // Empties the queue without waiting. Tests also call it just to discard what came so far, so
    // that later counts cover new messages only.
    std::vector<json> take() {
      std::vector<json> out;
      while (auto t = q->try_pop()) out.push_back(json::parse(*t));
      return out;
    }
    // Built on `take`, so frames of other types, such as machines lists, are lost too: a test that
    // wants both must call `take` and sort them itself.
    std::vector<json> responses() {
      std::vector<json> out;
      for (auto& m : take())
        if (m["type"] == "response") out.push_back(m);
      return out;
    }
  };
  // Opening a page already puts a machines list on its queue. It counts against `cap`, and a test
  // that counts messages discards it first.
  Ui ui(std::size_t cap = 1000) {
    auto q = std::make_shared<TextQueue>(cap);
    uint64_t n = hub->ui_open(q);
    return Ui{n, q};
  }
  // Goes in as JSON text, the way a page's frame arrives. An empty `machine` addresses the hub
  // itself, as `machines.revoke` does.
  void request(const Ui& u, const std::string& id, const std::string& machine, const std::string& method,
               json params = json::object()) {
    hub->ui_message(u.id, json{{"type", "request"}, {"id", id}, {"machine_id", machine}, {"method", method},
                               {"params", params}}
                              .dump());
  }
};

// The ids of the requests waiting on a machine queue.
std::vector<std::string> drain_requests(TextQueue& q) {
  // These are the ids the hub gave the requests, not the page's own; `relay` needs them to find
  // who asked. Messages that are not requests are thrown away, and the queue is left empty.
  std::vector<std::string> ids;
  while (auto t = q.try_pop()) {
    auto m = protocol::parse_wire_msg(*t);
    if (m.ok() && m.value().is<WireMsg::Request>()) ids.push_back(m.value().get<WireMsg::Request>()->id);
  }
  return ids;
}

TEST(HubCredentials, CodesAreSingleUseAndExpire) {
  Fixture f;
  auto [code, expiry] = f.hub->new_code();
  EXPECT_EQ(code.size(), 20u);
  EXPECT_EQ(code[12], '4');
  EXPECT_EQ(expiry, f.clock->epoch_ms() + 600000);
  EXPECT_TRUE(f.hub->code_valid(code));
  EXPECT_TRUE(f.hub->code_valid(code)) << "checking does not use the code up";
  EXPECT_TRUE(f.hub->take_code(code));
  EXPECT_FALSE(f.hub->take_code(code));
  EXPECT_FALSE(f.hub->code_valid(code));

  auto [late, unused] = f.hub->new_code();
  // The lifetime is 600000 ms. At 599999 the code still works; one more millisecond lands exactly
  // on the expiry, which already counts as expired.
  f.clock->advance(599999ms);
  EXPECT_TRUE(f.hub->code_valid(late));
  f.clock->advance(1ms);
  EXPECT_FALSE(f.hub->code_valid(late));
  EXPECT_FALSE(f.hub->take_code(late));
  EXPECT_FALSE(f.hub->take_code("nonsense"));
}

TEST(HubCredentials, PairingAgainReplacesTheTokenAndIsSaved) {
  Fixture f;
  EXPECT_FALSE(f.hub->machine_token_ok("m1", "anything"));
  auto t1 = f.hub->issue_token("m1");
  ASSERT_TRUE(t1.ok());
  // Seven characters of prefix and 64 after it.
  EXPECT_EQ(t1.value().size(), 71u);
  EXPECT_EQ(t1.value().rfind("tavikm_", 0), 0u);
  EXPECT_TRUE(f.hub->machine_token_ok("m1", t1.value()));
  // A token is good only for the machine it was issued to.
  EXPECT_FALSE(f.hub->machine_token_ok("m2", t1.value()));

  // Coming online writes the hostname into the saved record, which gives the second pairing
  // something to clear.
  auto q = std::make_shared<TextQueue>(10);
  f.hub->machine_online(f.info("m1", "alpha"), q, "ws");
  EXPECT_EQ(f.hub->persisted_copy().machines.at("m1").hostname, "alpha");

  // Without this step both pairings would carry the same time, and a `paired_at` left over from
  // the first would pass the check below.
  f.clock->advance(5s);
  auto t2 = f.hub->issue_token("m1");
  ASSERT_TRUE(t2.ok());
  EXPECT_FALSE(f.hub->machine_token_ok("m1", t1.value()));
  EXPECT_TRUE(f.hub->machine_token_ok("m1", t2.value()));
  // The record starts afresh: the hostname stays empty until the machine connects with its new
  // token, and the token is kept as its hash.
  auto rec = f.hub->persisted_copy().machines.at("m1");
  EXPECT_EQ(rec.hostname, "");
  EXPECT_EQ(rec.paired_at, f.clock->epoch_ms());
  EXPECT_EQ(rec.token_sha256, base::crypto::sha256_hex(t2.value()));

  // What is on disk is what a restart reads.
  auto text = corvane_testing::read_file(f.dir.path() / "hub.json");
  auto back = config::Persisted::from_text(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), f.hub->persisted_copy());
}

TEST(HubCredentials, HubTokenIsExactAndNeverEmpty) {
  Fixture f;
  EXPECT_TRUE(f.hub->hub_token_ok("hubtoken"));
  // One case each for empty, a prefix, a longer string and a different letter case.
  for (std::string_view bad : {"", "hubtoke", "hubtokenx", "HUBTOKEN"}) EXPECT_FALSE(f.hub->hub_token_ok(bad)) << bad;

  Settings s;
  s.hub_file = f.dir.path() / "other.json";
  // With no token configured, a plain comparison would find "" equal to "" and let everyone in, so
  // the empty token has to be refused on its own.
  Hub empty(s, config::Persisted{}, f.clock);
  EXPECT_FALSE(empty.hub_token_ok(""));
}

// A save that fails must not leave a pairing that the next start reads as revoked.
TEST(HubCredentials, FailingSaveFailsThePairing) {
  corvane_testing::TempDir dir;
  // The parent directory does not exist, so the hub has nowhere to write its file.
  Fixture f({}, dir.path() / "missing-dir" / "hub.json");
  auto t = f.hub->issue_token("m1");
  ASSERT_FALSE(t.ok());
  // Memory has to agree with the disk: the failed save leaves no record of m1 in the running hub
  // either.
  EXPECT_FALSE(f.hub->persisted_copy().machines.count("m1"));
}

TEST(HubState, LoadingKeepsTheTokenAndSetsBadFilesAside) {
  corvane_testing::TempDir dir;
  auto first = load_state(dir.path(), std::string("given"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().token, "given");
  // No token is passed this time, so "given" can only come from the file the first call wrote.
  auto again = load_state(dir.path(), std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().token, "given");
  // An empty token is not taken as a choice: a 32-character one is generated, in place of the
  // stored "given".
  auto generated = load_state(dir.path(), std::string(""));
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ(generated.value().token.size(), 32u);

  // A file that does not parse does not stop the start. The hub gets a new token, and the old file
  // survives under a `hub.json.bad-` name for someone to recover.
  dir.write("hub.json", "{not json");
  auto fresh = load_state(dir.path(), std::nullopt);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.value().token.size(), 32u);
  bool kept = false;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("hub.json.bad-", 0) == 0) kept = true;
  EXPECT_TRUE(kept);
}

TEST(HubRegistry, MachinesListOrderAndForms) {
  Fixture f;
  // Paired but never connected, so the hub has no hostname for it.
  ASSERT_TRUE(f.hub->issue_token("never").ok());
  ASSERT_TRUE(f.hub->issue_token("old").ok());
  auto q1 = std::make_shared<TextQueue>(10), q2 = std::make_shared<TextQueue>(10), q3 = std::make_shared<TextQueue>(10);
  f.hub->machine_online(f.info("old", "aaa"), q3, "ws");
  f.hub->machine_gone("old", 0, "aaa");  // an old generation changes nothing
  EXPECT_TRUE(f.hub->is_online("old"));
  // Only the generation returned by the latest registration can take the machine offline.
  auto g = f.hub->machine_online(f.info("old", "aaa"), q3, "ws");
  f.hub->machine_gone("old", g, "aaa");
  f.hub->machine_online(f.info("b", "beta"), q1, "ws");
  f.hub->machine_online(f.info("a", "alpha"), q2, "http");
  json list = f.hub->machines_json();
  // Online machines come first, each group sorted by hostname: alpha, beta, then "" and aaa. By
  // name alone "aaa" would come before "alpha".
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["hostname"], "alpha");
  EXPECT_EQ(list[0]["transport"], "http");
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_EQ(list[1]["hostname"], "beta");
  // Compared as a whole object, so it also shows what is absent: a machine that never connected
  // has no transport, system or version members.
  EXPECT_EQ(list[2], (json{{"agents", json::array()}, {"hostname", ""}, {"machine_id", "never"}, {"online", false}}));
  // The hostname outlives the connection.
  EXPECT_EQ(list[3]["hostname"], "aaa");
  EXPECT_EQ(list[3]["online"], false);
}

// A burst of registrations (a reconnect storm) forms and sends the list once.
TEST(HubRegistry, MachinesPushesOfABurstGoOutAsOne) {
  Fixture f;
  std::vector<std::function<void()>> scheduled;
  // Keeps the pushes instead of running them, so the test decides when the list goes out. In tests
  // that set no scheduler the list is sent at once.
  f.hub->set_push_scheduler([&](std::function<void()> push) { scheduled.push_back(std::move(push)); });
  auto page = f.ui();
  page.take();
  auto q = std::make_shared<TextQueue>(10);
  for (int i = 0; i < 10; ++i) f.hub->machine_online(f.info("m" + std::to_string(i)), q, "ws");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_TRUE(page.take().empty());
  // The list has to show the state at the time it runs: one push was scheduled for the burst, yet
  // it must name all ten machines.
  scheduled[0]();
  auto msgs = page.take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["machines"].size(), 10u);
  f.hub->machine_gone("m0", 0, "box");  // a change after the push schedules the next
  EXPECT_EQ(scheduled.size(), 2u);
}

TEST(HubRelay, ResponsesReachOnlyTheAskingPage) {
  Fixture f;
  auto q = std::make_shared<TextQueue>(100);
  f.hub->machine_online(f.info("m1"), q, "ws");
  auto other = std::make_shared<TextQueue>(100);
  f.hub->machine_online(f.info("m2"), other, "ws");
  auto a = f.ui(), b = f.ui();
  f.request(a, "1", "m1", "session.list");
  // The id is a number and `params` is missing; both are accepted, and the answer carries the id
  // as the text "7".
  f.hub->ui_message(b.id, R"({"type":"request","id":7,"machine_id":"m1","method":"x"})");
  // Neither an id nor a known machine: the hub answers by itself, with the id "null".
  f.hub->ui_message(b.id, R"({"type":"request","machine_id":"nope","method":"x"})");
  auto ids = drain_requests(*q);
  // The request for "nope" never reached a machine's queue.
  ASSERT_EQ(ids.size(), 2u);
  // An answer from the wrong machine is dropped and the right one still lands.
  f.hub->relay("m2", WireMsg::Response{ids[0], json(1), std::nullopt});
  f.hub->relay("m1", WireMsg::Response{ids[0], json{{"ok", 1}}, std::nullopt});
  f.hub->relay("m1", WireMsg::Response{ids[1], std::nullopt, std::string("boom")});
  auto ra = a.responses();
  ASSERT_EQ(ra.size(), 1u);
  EXPECT_EQ(ra[0].dump(), R"({"error":null,"id":"1","machine_id":"m1","result":{"ok":1},"type":"response"})");
  auto rb = b.responses();
  ASSERT_EQ(rb.size(), 2u);
  // This answer comes first because it was given during `ui_message`, while the other waited for
  // the machine. An error the hub makes itself has no `result` member; a relayed one has it as
  // null.
  EXPECT_EQ(rb[0].dump(), R"({"error":"machine is offline","id":"null","machine_id":"nope","type":"response"})");
  EXPECT_EQ(rb[1].dump(), R"({"error":"boom","id":"7","machine_id":"m1","result":null,"type":"response"})");
}

// The end of a replaced connection fails what went out on it, not what its successor carries.
TEST(HubRelay, OldConnectionEndFailsOnlyItsOwnRequests) {
  Fixture f;
  auto old_q = std::make_shared<TextQueue>(100);
  uint64_t g1 = f.hub->machine_online(f.info("m1"), old_q, "ws");
  auto page = f.ui();
  // Goes out on the first connection and is left unanswered there.
  f.request(page, "early", "m1", "session.list");
  auto new_q = std::make_shared<TextQueue>(100);
  // Registering the same id again replaces the connection and closes its queue, but does not yet
  // fail "early": that waits until the old connection reports its end.
  f.hub->machine_online(f.info("m1"), new_q, "ws");
  EXPECT_TRUE(old_q->closed());
  f.request(page, "late", "m1", "session.list");
  auto late_ids = drain_requests(*new_q);
  ASSERT_EQ(late_ids.size(), 1u);
  // If "early" had failed at the replacement, its answer would be discarded here and the count
  // below would be zero.
  page.take();

  // The old connection ends after its successor took over. Its generation g1 selects the requests
  // to fail and keeps the machine itself online.
  f.hub->machine_gone("m1", g1, "box");
  auto r = page.responses();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["id"], "early");
  EXPECT_EQ(r[0]["error"], "machine disconnected");
  EXPECT_FALSE(r[0].contains("result"));
  EXPECT_TRUE(f.hub->is_online("m1"));

  // "late" is still pending after the old connection's end, so its answer finds the page.
  f.hub->relay("m1", WireMsg::Response{late_ids[0], json("fine"), std::nullopt});
  r = page.responses();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["id"], "late");
  EXPECT_EQ(r[0]["result"], "fine");
}

TEST(HubRelay, RevokeClosesTheMachineAndAnswers) {
  Fixture f;
  // Revoking works on the pairing record, so there has to be one.
  ASSERT_TRUE(f.hub->issue_token("m1").ok());
  auto q = std::make_shared<TextQueue>(100);
  f.hub->machine_online(f.info("m1"), q, "ws");
  auto page = f.ui();
  page.take();
  f.request(page, "r", "", "machines.revoke", json{{"machine_id", "m1"}});
  // The WebSocket side is told to close through its own queue, by a special text in place of a
  // message.
  EXPECT_EQ(q->try_pop(), std::string(kCloseInstruction));
  auto msgs = page.take();
  // The list without the machine goes out before the answer to the page that asked.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"], "machines");
  EXPECT_EQ(msgs[1]["result"], (json{{"ok", true}}));
  EXPECT_FALSE(f.hub->persisted_copy().machines.count("m1"));
  // The record went with the first revoke, so a repeat is an error and not a silent success.
  f.request(page, "again", "", "machines.revoke", json{{"machine_id", "m1"}});
  auto r = page.responses();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["error"], "no such machine");
}

TEST(HubLimits, PageOverItsQueueCapIsClosedAndDropped) {
  Limits l;
  l.ui_queue = 3;
  Fixture f(l);
  auto page = f.ui(l.ui_queue);  // holds the first machines push
  auto q = std::make_shared<TextQueue>(100);
  // The push at opening takes one of the three places and two registrations fill the rest; the
  // list for the third finds the queue full and closes it.
  for (int i = 0; i < 3; ++i) f.hub->machine_online(f.info("m" + std::to_string(i)), q, "ws");
  EXPECT_TRUE(page.q->closed());
  // A page whose queue is closed does not survive the next broadcast.
  f.hub->broadcast_machines();
  EXPECT_EQ(f.hub->ui_count(), 0u);
}

// A consumer that trails its producer by a varying amount (the queue keeps
// moving its taken front away as it goes) gets every text once and in order;
// the cap counts what is waiting, not what was ever pushed.
TEST(HubLimits, TextQueueStaysInOrderAndCountsOnlyWhatWaits) {
  TextQueue q(40);
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 200; ++round) {
    // Both amounts run from 1 to 39 but in different steps, so the backlog grows and shrinks.
    // Round 4 pushes 29 and takes 6, leaving 23; round 5 would push 36, but the loop guard stops
    // it after 17, at 40 waiting.
    int push = 1 + (round * 7) % 39, pop = 1 + (round * 11) % 39;
    for (int i = 0; i < push && next_in - next_out < 40; ++i) ASSERT_TRUE(q.push(std::to_string(next_in++)));
    for (int i = 0; i < pop; ++i) {
      auto t = q.try_pop();
      // A round may want more than is waiting; running dry is normal here.
      if (!t) break;
      ASSERT_EQ(*t, std::to_string(next_out++));
    }
  }
  while (auto t = q.try_pop()) ASSERT_EQ(*t, std::to_string(next_out++));
  EXPECT_EQ(next_out, next_in);
  // More than 800 texts passed through a queue of 40, so a cap on everything ever pushed would
  // have closed it long before.
  EXPECT_GT(next_in, 40 * 20) << "many times the cap went through";
  EXPECT_FALSE(q.closed());
  // Exactly 40 fit. The next push is refused and closes the queue for good, rather than dropping
  // one text and going on.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(q.push("x"));
  EXPECT_FALSE(q.push("one too many"));
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.try_pop()) << "a queue closed for being full drops what it held";
  EXPECT_TRUE(q.finished());
}

TEST(HubLimits, PendingPerPageIsCapped) {
  Limits l;
  l.ui_pending = 2;
  Fixture f(l);
  auto q = std::make_shared<TextQueue>(100);
  // The generation is kept to end this connection later, after another has replaced it.
  uint64_t g1 = f.hub->machine_online(f.info("m1"), q, "ws");
  auto page = f.ui();
  for (int i = 0; i < 3; ++i) f.request(page, std::to_string(i), "m1", "session.list");
  auto ids = drain_requests(*q);
  EXPECT_EQ(ids.size(), 2u);
  auto r = page.responses();
  ASSERT_EQ(r.size(), 1u);
  // The third request is answered with an error at once and never sent to the machine.
  EXPECT_EQ(r[0]["id"], "2");
  EXPECT_EQ(f.hub->pending_count(), 2u);
  // An answered request, and those a gone connection failed, leave room again.
  ASSERT_EQ(ids.size(), 2u);
  f.hub->relay("m1", WireMsg::Response{ids[0], json(1), std::nullopt});
  // The answer freed one place of two: "3" takes it and "4" is refused, so one request goes out.
  f.request(page, "3", "m1", "session.list");
  f.request(page, "4", "m1", "session.list");
  EXPECT_EQ(drain_requests(*q).size(), 1u);
  auto q2 = std::make_shared<TextQueue>(100);
  f.hub->machine_online(f.info("m1"), q2, "ws");
  // Ends the replaced connection, which fails "1" and "3" and brings the page back to nothing
  // pending.
  f.hub->machine_gone("m1", g1, "box");
  // Discards the answer to "0", the refusal of "4" and the two failures.
  page.take();
  for (int i = 5; i < 8; ++i) f.request(page, std::to_string(i), "m1", "session.list");
  EXPECT_EQ(drain_requests(*q2).size(), 2u);
  EXPECT_EQ(f.hub->pending_count(), 2u);
  // A page that leaves takes its pending requests with it, so an answer that comes later has
  // nobody to go to.
  f.hub->ui_close(page.id);
  EXPECT_EQ(f.hub->pending_count(), 0u);
}

// What a machine gets for a page's frame and what the page gets back are the
// same bytes whether the hub forwards the frame's own texts or reads it whole:
// the request as its compact form writes it, the reply with its members sorted.
TEST(HubRelay, ForwardedTextsAreTheBytesAFullReadingWrites) {
  Fixture f;
  auto q = f.ws_machine("m1");
  auto page = f.ui();
  page.take();
  // Each frame varies something that could make copied text differ from rewritten text: member
  // order, spaces, escapes, raw UTF-8, a missing, numeric or object id, an unknown member, a
  // repeated `params`.
  const std::string pages[] = {
      R"({"id":"1","machine_id":"m1","method":"session.list","params":{},"type":"request"})",
      R"({"type":"request","id":"2","method":"session.list","params":{"b":[1,-2,{"z":null}],"a":"x"},"machine_id":"m1"})",
      R"({"type":"request","id":3,"method":"session.send","params":{"a":"caf\u00e9 \"q\" \\ \n","b":1.5},"machine_id":"m1"})",
      R"({"type": "request", "id": "4", "method": "x", "params": {"k": [ ]}, "machine_id": "m1"})",
      R"({"type":"request","method":"x","machine_id":"m1","extra":[1,2]})",
      R"({"type":"request","id":{"n":[1]},"method":"x","params":null,"machine_id":"m1"})",
      R"({"type":"request","id":"t\tab","method":"m\"q","params":["\u0001"],"machine_id":"m1"})",
      R"({"type":"request","id":"6","method":"x","params":1,"params":2,"machine_id":"m1"})",
      "{\"type\":\"request\",\"id\":\"7\",\"method\":\"x\",\"params\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"machine_id\":\"m1\"}",
  };
  // The hub's ids in the order of the frames, so that reply i below answers frame i.
  std::vector<std::string> asked;
  for (const auto& frame : pages) {
    f.hub->ui_message(page.id, frame);
    auto sent = q->try_pop();
    ASSERT_TRUE(sent) << frame;
    // One frame makes one message.
    EXPECT_FALSE(q->try_pop());
    // What the full reading makes of the frame, with the id the hub gave it.
    json v = json::parse(frame);
    auto relayed = protocol::parse_wire_msg(*sent);
    ASSERT_TRUE(relayed.ok()) << *sent;
    auto* r = relayed.value().get<WireMsg::Request>();
    ASSERT_TRUE(r);
    // A request without `params` is sent on with an explicit null.
    json params = v.contains("params") ? v["params"] : json(nullptr);
    // The hub's id cannot be predicted, so it is taken from the sent text; every other byte is
    // compared with a full parse and rewrite. For a repeated `params` both ways must therefore
    // keep the same value.
    EXPECT_EQ(*sent, protocol::serialize_wire_msg(WireMsg::Request{r->id, v.value("method", ""), params})) << frame;
    asked.push_back(r->id);
  }
  // Replies, as daemons write them and in other forms.
  struct Reply {
    // "@" stands where the hub's id goes; it is filled in once the requests have been sent.
    std::string frame;
    std::string page;  // what the page must get, byte for byte
  } replies[] = {
      {R"({"type":"response","id":"@","result":{"sessions":[]}})",
       R"({"error":null,"id":"1","machine_id":"m1","result":{"sessions":[]},"type":"response"})"},
      {R"({"type":"response","id":"@","error":"no such session: \"x\"\n"})",
       R"({"error":"no such session: \"x\"\n","id":"2","machine_id":"m1","result":null,"type":"response"})"},
      {R"({"type":"response","id":"@","result":{"b":1,"a":[2.50,"\u00e9"]}})",
       R"({"error":null,"id":"3","machine_id":"m1","result":{"a":[2.5,"é"],"b":1},"type":"response"})"},
      {R"({"id":"@","result":null,"type":"response"})",
       R"({"error":null,"id":"4","machine_id":"m1","result":null,"type":"response"})"},
      {R"({"type":"response","id":"@","result":"é","error":null})",
       R"({"error":null,"id":"null","machine_id":"m1","result":"é","type":"response"})"},
      {R"({"type":"response","id":"@","result":[1],"error":"both"})",
       R"({"error":"both","id":"{\"n\":[1]}","machine_id":"m1","result":[1],"type":"response"})"},
      {R"({"type":"response","id":"@"})",
       R"({"error":null,"id":"t\tab","machine_id":"m1","result":null,"type":"response"})"},
  };
  // There are fewer replies than frames: the last two requests stay unanswered.
  for (std::size_t i = 0; i < std::size(replies); ++i) {
    std::string frame = replies[i].frame;
    frame.replace(frame.find('@'), 1, asked[i]);
    auto msg = protocol::parse_wire_msg(frame);
    ASSERT_TRUE(msg.ok()) << frame;
    // `relay_response_text` returns false for a frame it will not handle from its text, and the
    // parsed message then takes the usual way. The test accepts either route, since the page must
    // get the same bytes.
    if (!f.hub->relay_response_text("m1", frame)) f.hub->relay("m1", msg.value());
    auto got = page.q->try_pop();
    ASSERT_TRUE(got) << frame;
    // The third reply shows the rewriting: "b" before "a" comes out sorted, 2.50 becomes 2.5 and
    // the escaped letter becomes plain UTF-8.
    EXPECT_EQ(*got, replies[i].page);
    // The same reply again, or from another machine, answers nothing.
    EXPECT_TRUE(!f.hub->relay_response_text("m2", frame) || !page.q->try_pop());
  }
  // Not a reply in the daemons' form: left to the full reading.
  for (std::string frame : {R"({"type":"response","id":"x","result":1,"extra":2})", R"({"type":"response","id":"x","error":5})",
                            R"({"type":"response","id":"x\u0041"})", R"({"type":"event","id":"x"})"})
    EXPECT_FALSE(f.hub->relay_response_text("m1", frame)) << frame;
}

// A page's frame nested past what any reader takes is dropped whole: copying or
// writing such a tree would recurse that deep.
TEST(HubRelay, FramesNestedTooDeeplyAreDropped) {
  Fixture f;
  auto q = f.ws_machine("m1");
  auto page = f.ui();
  page.take();
  // Two million arrays inside one another, about four megabytes of brackets: far beyond what one
  // stack frame per level could get through.
  constexpr std::size_t kLevels = 2000000;
  std::string frame = R"({"type":"request","id":"1","method":"x","machine_id":"m1","params":)" +
                      std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
  f.hub->ui_message(page.id, frame);
  EXPECT_FALSE(q->try_pop());
  // The page gets no error either, and no pending request is left behind to use up its allowance.
  EXPECT_TRUE(page.take().empty());
  EXPECT_EQ(f.hub->pending_count(), 0u);
}

// ---- HTTP machines ----------------------------------------------------------

WireMsg event(const std::string& session, uint64_t seq) {
  // Only the session and the number vary; the text and time are fixed, so a repeated event can be
  // told from a new one by `seq` alone.
  protocol::EventEnvelope env;
  env.session_id = session;
  env.seq = seq;
  env.ts = 1;
  env.event = protocol::AgentEvent::TextDelta{"hi", std::nullopt};
  return WireMsg(env);
}

// Cuts the serialized message into `count` slices, each encoded by itself so that it decodes
// without its neighbours. `count` must not be zero, as it is divided by.
std::vector<WireMsg> parts_of(const WireMsg& m, const std::string& id, uint32_t count) {
  std::string text = protocol::serialize_wire_msg(m);
  std::vector<WireMsg> out;
  // Rounds up so that the slices cover the whole text: 10 bytes in 3 parts give a step of 4 and
  // slices of 4, 4 and 2.
  std::size_t step = (text.size() + count - 1) / count;
  for (uint32_t i = 0; i < count; ++i) {
    // `substr` throws when the start lies past the end. With 5 bytes in 4 parts the step is 2 and
    // the last start would be 6; held to 5, it gives an empty slice.
    std::string slice = text.substr(std::min<std::size_t>(text.size(), i * step), step);
    out.push_back(WireMsg::Part{id, i, count, base::base64::encode(slice)});
  }
  return out;
}

TEST(HubHttp, EventsAreRelayedOncePerSequenceNumber) {
  Fixture f;
  auto page = f.ui();
  f.hub->http_message("m1", event("s", 1));  // before the hello: dropped
  // The machine is registered as "m1", the id the caller passes, whatever id the hello claims.
  f.hub->http_message("m1", WireMsg::Hello{f.info("claimed-other-id")});
  EXPECT_TRUE(f.hub->is_online("m1"));
  page.take();
  // An event passes only if its number is above the highest seen in its session. 0 fails, 1
  // passes, its repeat fails, 5 passes in spite of the gap, 3 is now too old and 6 passes. That 1
  // passes also shows that the event dropped before the hello was not counted.
  for (uint64_t seq : {0, 1, 1, 5, 3, 6}) f.hub->http_message("m1", event("s", seq));
  // Another session starts its own count, so 1 is new here.
  f.hub->http_message("m1", event("t", 1));
  std::vector<std::pair<std::string, uint64_t>> seen;
  for (auto& m : page.take())
    if (m["type"] == "event") seen.emplace_back(m["session_id"], m["seq"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"s", 1}, {"s", 5}, {"s", 6}, {"t", 1}}));
}

TEST(HubHttp, PartsJoinOutOfOrderAndRegisterAHello) {
  Fixture f;
  auto pieces = parts_of(WireMsg::Hello{f.info("x")}, "p1", 3);
  // The last part comes first: the index in a part, not its arrival, decides its place.
  f.hub->http_message("m1", pieces[2]);
  f.hub->http_message("m1", pieces[0]);
  EXPECT_FALSE(f.hub->is_online("m1"));
  EXPECT_EQ(f.hub->part_buffers(), 1u);
  f.hub->http_message("m1", pieces[1]);
  EXPECT_TRUE(f.hub->is_online("m1"));
  // A completed message gives its buffer back at once, without waiting for `reap`.
  EXPECT_EQ(f.hub->part_buffers(), 0u);
}

TEST(HubHttp, PartBuffersExpireAndAreCappedPerMachine) {
  Limits l;
  l.parts.max_pending = 4;
  Fixture f(l);
  // Sends just the first of three parts under ten different ids, so no message can complete and
  // each would hold a buffer.
  for (int i = 0; i < 10; ++i) f.hub->http_message("m1", parts_of(event("s", 1), "id" + std::to_string(i), 3)[0]);
  EXPECT_EQ(f.hub->part_buffers(), 4u);
  // The cap is per machine: m1 being full takes nothing from m2.
  f.hub->http_message("m2", parts_of(event("s", 1), "other", 3)[0]);
  EXPECT_EQ(f.hub->part_buffers(), 5u);
  // One millisecond past the allowed age; the buffers go when `reap` runs.
  f.clock->advance(std::chrono::milliseconds(l.parts.max_age_ms) + 1ms);
  f.hub->reap();
  EXPECT_EQ(f.hub->part_buffers(), 0u);
}

// A link sends each reply as one part: answered from its bytes as the joined
// reply would be, and left to the joiner while the machine has parts held.
TEST(HubHttp, RepliesInOnePartReachThePageAsTheJoinedReply) {
  Fixture f;
  f.hub->http_message("m1", WireMsg::Hello{f.info("m1")});
  auto page = f.ui();
  page.take();
  for (const char* id : {"a", "b", "c"}) f.request(page, id, "m1", "session.list");
  // m1 is an HTTP machine, so its requests wait in the outbox as pairs of number and text. Peeking
  // does not remove them.
  auto asked = f.hub->poll_peek("m1").entries;
  ASSERT_EQ(asked.size(), 3u);
  // The hub's id of the i-th request, which a reply has to carry.
  auto relayed = [&](std::size_t i) {
    return protocol::parse_wire_msg(asked[i].second).value().get<WireMsg::Request>()->id;
  };
  // Part 0 of 1, so the whole message sits in a single part.
  auto one_part = [](const WireMsg& m) {
    return protocol::serialize_wire_msg(
        WireMsg::Part{"p", 0, 1, base::base64::encode(protocol::serialize_wire_msg(m))});
  };
  std::string reply = one_part(WireMsg::Response{relayed(0), json{{"sessions", json::array()}}, std::nullopt});
  // True means the text was dealt with and needs no parsing; on false the caller has to parse it
  // and pass it to `http_message`, as is done further down.
  EXPECT_TRUE(f.hub->http_text("m1", reply));
  auto got = page.q->try_pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"error":null,"id":"a","machine_id":"m1","result":{"sessions":[]},"type":"response"})");
  // The request is no longer pending. The repeat is still reported as handled, so the caller does
  // not process it a second time.
  EXPECT_TRUE(f.hub->http_text("m1", reply));  // answered already: nothing more
  EXPECT_FALSE(page.q->try_pop());

  // With a message's first parts held, the part goes the joiner's way.
  auto held = parts_of(WireMsg::Hello{f.info("m1")}, "h", 2);
  f.hub->http_message("m1", held[0]);
  std::string second = one_part(WireMsg::Response{relayed(1), json(2), std::nullopt});
  EXPECT_FALSE(f.hub->http_text("m1", second));
  f.hub->http_message("m1", protocol::parse_wire_msg(second).value());
  got = page.q->try_pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"error":null,"id":"b","machine_id":"m1","result":2,"type":"response"})");
  // Completes the held hello. While its first part was waiting every reply was turned down, so the
  // checks below would pass for the wrong reason.
  f.hub->http_message("m1", held[1]);
  page.take();  // the joined hello's list

  // An event in one part, or a part of two, is not a reply.
  EXPECT_FALSE(f.hub->http_text("m1", one_part(event("s", 1))));
  EXPECT_FALSE(f.hub->http_text("m1", protocol::serialize_wire_msg(parts_of(
                                          WireMsg::Response{relayed(2), json(3), std::nullopt}, "q", 2)[0])));
  EXPECT_FALSE(page.q->try_pop());
}

TEST(HubHttp, OutboxNumbersMessagesAndAckTrimsThem) {
  Fixture f;
  f.hub->http_message("m1", WireMsg::Hello{f.info("m1")});
  auto page = f.ui();
  for (int i = 0; i < 150; ++i) f.request(page, std::to_string(i), "m1", "session.list");
  EXPECT_EQ(f.hub->outbox_size("m1"), 150u);
  auto first = f.hub->poll_peek("m1");
  // One poll hands out at most 100 of the 150 messages, numbered from 1.
  ASSERT_EQ(first.entries.size(), 100u);
  EXPECT_EQ(first.entries.front().first, 1u);
  EXPECT_EQ(first.entries.back().first, 100u);
  // The second argument is the acknowledgement: everything up to and including 50 is removed, so
  // the next message is 51. Each `poll_begin` has its `poll_end`, or the machine would count as
  // being polled.
  f.hub->poll_begin("m1", 50);
  f.hub->poll_end("m1");
  EXPECT_EQ(f.hub->poll_peek("m1").entries.front().first, 51u);
  // An acknowledgement beyond the last number simply empties the outbox.
  f.hub->poll_begin("m1", 1000);
  f.hub->poll_end("m1");
  EXPECT_EQ(f.hub->outbox_size("m1"), 0u);
}

// A WebSocket registration that replaces an HTTP one ends the outbox at once, so
// the old link's poll hears "went offline" instead of a live-looking dead outbox.
TEST(HubHttp, ReplacedRegistrationRemovesItsOutboxAndWakesThePoll) {
  Fixture f;
  f.hub->http_message("m1", WireMsg::Hello{f.info("m1")});
  // No acknowledgement, as on a link's first poll.
  auto begun = f.hub->poll_begin("m1", std::nullopt);
  ASSERT_FALSE(begun.gone);
  bool woke = false;
  // No event loop runs in this test, so `woke` can only be set from inside the `machine_online`
  // call below.
  ASSERT_TRUE(begun.wake->arm(1, [&] { woke = true; }));
  auto ws = std::make_shared<TextQueue>(100);
  f.hub->machine_online(f.info("m1"), ws, "ws");
  EXPECT_TRUE(woke);
  EXPECT_TRUE(f.hub->poll_peek("m1").gone);
  EXPECT_TRUE(f.hub->is_online("m1")) << "the new connection stays";
  // A later HTTP hello registers again instead of refreshing a dead record.
  f.hub->http_message("m1", WireMsg::Hello{f.info("m1")});
  EXPECT_FALSE(f.hub->poll_peek("m1").gone);
  // The replacement works in the other direction too: the HTTP hello closes the WebSocket
  // connection's queue.
  EXPECT_TRUE(ws->closed());
}

TEST(HubHttp, SilentMachinesAreForgottenAfterSixtySeconds) {
  Fixture f;
  f.hub->http_message("m1", WireMsg::Hello{f.info("m1")});
  f.hub->http_message("m2", WireMsg::Hello{f.info("m2")});
  f.hub->poll_begin("m2", std::nullopt);  // a poll in progress keeps it
  // `reap` forgets a machine only when more than 60 s have passed, so this lands on the last
  // moment that still counts as alive.
  f.clock->advance(60s);
  f.hub->reap();
  EXPECT_TRUE(f.hub->is_online("m1")) << "exactly 60 s is not enough";
  f.clock->advance(1ms);
  f.hub->reap();
  EXPECT_FALSE(f.hub->is_online("m1"));
  // Its poll never ended, so its silence does not count against it.
  EXPECT_TRUE(f.hub->is_online("m2"));
}

TEST(HubHttp, RevokedHttpMachineGoesOfflineAndWakesItsPoll) {
  Fixture f;
  ASSERT_TRUE(f.hub->issue_token("m1").ok());
  f.hub->http_message("m1", WireMsg::Hello{f.info("m1")});
  auto begun = f.hub->poll_begin("m1", std::nullopt);
  bool woke = false;
  ASSERT_TRUE(begun.wake->arm(1, [&] { woke = true; }));
  auto page = f.ui();
  // An HTTP machine has no queue to take a close instruction. The revoke removes the registration
  // directly and wakes the waiting poll, which then finds the machine gone.
  f.request(page, "r", "", "machines.revoke", json{{"machine_id", "m1"}});
  EXPECT_TRUE(woke);
  EXPECT_FALSE(f.hub->is_online("m1"));
  EXPECT_TRUE(f.hub->poll_peek("m1").gone);
}

TEST(HubHttp, OutboxOverItsCapForgetsTheMachine) {
  Limits l;
  l.machine_queue = 5;
  Fixture f(l);
  f.hub->http_message("m1", WireMsg::Hello{f.info("m1")});
  auto page = f.ui();
  // Five requests fill the outbox and the sixth does not fit. A machine that far behind is dropped
  // whole instead of losing single messages.
  for (int i = 0; i < 6; ++i) f.request(page, std::to_string(i), "m1", "session.list");
  EXPECT_FALSE(f.hub->is_online("m1"));
  int failed = 0;
  // Each comparison adds 0 or 1, so only answers with exactly this error are counted.
  for (auto& r : page.responses()) failed += r["error"] == "machine disconnected";
  EXPECT_EQ(failed, 6) << "what it held and the request that overflowed";
}

}  // namespace
}  // namespace runner::hub
