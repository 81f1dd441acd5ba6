// The hint stream and the turn streams against the fake API, in virtual time:
// what reaches the bus and the windows, and how stalls, resets, refusals,
// overlong lines and connectivity reports end or restart a connection.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/timeout.h"
#include "base/clock.h"
#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/kernel/ports/conversation_work.h"
#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/messages/inbox_tasks.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/sync/sync_work.h"
#include "platform/secret_vault.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::sync {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using corvane_testing::eventually;

// Keeps each log line as "target: text" so that a test can match a whole line. The mutex is needed
// because the running kernel may append while the test counts, and the fixture's destructor takes
// the same mutex to print the lines.
class Lines final : public LogSink {
 public:
  void append(LogLevel, std::string_view target, std::string_view text, bool) override {
    std::lock_guard lk(m);
    lines.push_back(std::string(target) + ": " + std::string(text));
  }
  // Compares whole lines, not parts of them, so an expected string has to carry the target prefix,
  // as in "desktop_core::sync: turn stream for s1: given up". The count covers the whole life of
  // the fixture.
  size_t count(const std::string& line) {
    std::lock_guard lk(m);
    return std::count(lines.begin(), lines.end(), line);
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// Records each follow-up the scope asks of a conversation.
class Followed final : public ports::ConversationWork {
 public:
  // Notes the call and does no work, so what a stream asks for shows up as text such as
  // "session:s1 2". No co_await stands between taking the lock and co_return, so the mutex is
  // released on the thread that took it.
  asio::awaitable<void> follow_up(std::shared_ptr<scope::AccountScope>,
                                  std::shared_ptr<conversations::ConversationEntry> entry,
                                  conversations::FollowUpFlags flags) override {
    std::lock_guard lk(m);
    // level_2 is tested first, so flags with both members set are noted as 2. The space keeps the
    // key apart from the level.
    calls.push_back(entry->stream_key + (flags.level_2 ? " 2" : flags.level_at_least_1 ? " 1" : " 0"));
    co_return;
  }
  asio::awaitable<void> publish_from_store(std::shared_ptr<scope::AccountScope>,
                                           std::shared_ptr<conversations::ConversationEntry>) override {
    co_return;
  }
  // Tells whether the call was ever made. The list is not cleared, so a test that waits for the
  // same key and level twice would be satisfied by the first.
  bool has(const std::string& call) {
    std::lock_guard lk(m);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  std::mutex m;
  std::vector<std::string> calls;
};

constexpr const char* kEvents = "/api/app/events";
// The path holds the session id s1, so the tests that count requests here have to spawn their turn
// stream for that same session.
constexpr const char* kTurn = "/api/app/sessions/s1/events";

// Runs a started kernel and its real stream work against fakes, with an account scope already
// entered. gtest builds a new fixture for each test, so request counts, log lines and telemetry
// start from nothing. No stream runs until a test spawns one.
class Streams : public ::testing::Test, public desktop_fakes::IoRuntime {
 protected:
  Streams() {
    install_logger(std::make_shared<CoreLogger>(LogLevel::kDebug, lines_));
    net::http::ClientOptions co;
    co.extra_ca_file = api_.ca_file();
    sync::StreamEnv env;
    env.net.slot = std::make_shared<net::request::ClientSlot>(io_.get_executor(), co);
    // The same virtual clock goes to the network layer, the stream work and the kernel. With
    // separate clocks, one advance() would move the back-off timers but not the silence limit, or
    // the other way round.
    env.net.clock = clock_;
    env.clock = clock_;
    KernelDeps d;
    d.ex = io_.get_executor();
    d.clock = clock_;
    d.pool = pool_;
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store_);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.telemetry = telemetry_;
    // Follow-ups end in the recorder instead of the real conversation work, while d.sync below is
    // the implementation under test.
    d.conversations = followed_;
    d.sync = std::make_shared<StreamSyncWork>(env);
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel_ = run(Kernel::start(o, "1.2.3", 7, ClientStage::kProd, d));
    ShellIdentity id = desktop_fakes::test_identity(api_.origin());
    auto entered = run(desktop_fakes::enter_signed_in(kernel_->shared(), id, token_));
    EXPECT_TRUE(entered.ok());
    s_ = entered->scope;
  }
  // Order matters here. The scope reference goes first, the kernel then shuts down while the io
  // loop can still run its coroutines, and stop() comes last because run() depends on that loop.
  // Members are destroyed after this body, so the fake API and the clock still exist during the
  // shutdown.
  ~Streams() override {
    if (HasFailure()) {
      std::lock_guard lk(lines_->m);
      for (const auto& l : lines_->lines) std::cerr << "  log: " << l << "\n";
    }
    s_.reset();
    run(kernel_->shutdown());
    stop();
  }


  // The next bus message within 10 s of real time.
  bus::MessagePtr next(bus::Receiver& rx) {
    // Reads until there is a message. A result with neither a value nor the closed mark is passed
    // over and the read repeated; a closed bus gives nullptr.
    auto wait = [](bus::Receiver& r) -> asio::awaitable<bus::MessagePtr> {
      for (;;) {
        auto got = co_await r.recv();
        if (got.value) co_return *got.value;
        if (got.closed()) co_return nullptr;
      }
    };
    // The limit needs the system clock: the virtual one stands still while the test waits here, so
    // a timeout measured on it would not fire and a missing message would hang the test.
    std::shared_ptr<base::Clock> real = base::Clock::system();
    // Neither lambda captures anything. Parameters are copied or moved into the coroutine frame,
    // which also keeps the clock alive during the wait, whereas captures would stay in the lambda
    // object.
    auto bounded = [](std::shared_ptr<base::Clock> c, asio::awaitable<bus::MessagePtr> op)
        -> asio::awaitable<bus::MessagePtr> {
      auto got = co_await base::async::with_timeout(*c, 10s, std::move(op));
      // A timeout and a closed bus both come out as nullptr, so callers assert on the pointer
      // before they read the event.
      co_return got ? *got : nullptr;
    };
    return run(bounded(real, wait(rx)));
  }
  // Returns the first message whose variant index matches, or nullptr at once when next() gives
  // none. Messages of other kinds are consumed on the way and are gone for this receiver, so tests
  // ask for kinds in the order they are published.
  bus::MessagePtr next_kind(bus::Receiver& rx, size_t index) {
    for (int i = 0; i < 50; ++i) {
      auto m = next(rx);
      if (!m || m->event.index() == index) return m;
    }
    return nullptr;
  }
  // Counts requests, not open connections, so answers such as 401 or 503 count too. The query is
  // not part of the match: a GET with "?wait=1" is found under the bare path.
  size_t gets(const std::string& path) { return api_.requests_to(path).size(); }
  // Moves virtual time in steps until `pred` holds (each step given a moment to act on).
  bool advance_until(const std::function<bool()>& pred, std::chrono::milliseconds step = 250ms,
                     std::chrono::milliseconds limit = 120s) {
    // The limit is in virtual time, yet each step may also cost 100 ms of real time: the defaults
    // allow 120 s / 250 ms = 480 steps, so up to about 48 s of waiting. A failing condition is
    // therefore slow, and a tight limit keeps it short.
    auto from = clock_->now();
    while (clock_->now() - from < limit) {
      // Tested before the clock moves, so a condition that already holds costs no virtual time.
      // The wait also lets tasks act on the last step and set their next timer before time goes
      // on.
      if (eventually(pred, 100ms)) return true;
      clock_->advance(step);
    }
    // The last advance has not been checked yet when the loop ends, hence one more look.
    return pred();
  }
  // After the scope's cancellation: its tasks end, no request follows the
  // `asked` ones, even once a new network generation and two minutes passed.
  void expect_no_stream_after_close(size_t asked) {
    kernel_->network_changed(true);
    clock_->advance(120s);
    // A failed ASSERT leaves just this helper, not the test that called it, so the call belongs at
    // the end of a test.
    ASSERT_TRUE(eventually([&] { return s_->running_tasks() == 0; }, 10s));
    EXPECT_FALSE(eventually([&] { return gets(kEvents) > asked; }, 300ms)) << gets(kEvents);
    // The fake may list no entry for a path without connections, which the default of 0 turns into
    // "none open".
    EXPECT_TRUE(eventually([&] { return api_.control({{"op", "stream_state"}})["open"].value(kEvents, 0) == 0; }, 10s));
  }
  // Waits until the hint stream's first connection is open on the fake.
  bool hint_stream_open(size_t n = 1) {
    return eventually([&] { return api_.control({{"op", "stream_state"}})["open"].value(kEvents, 0) >= int(n); }, 10s);
  }
  void write(const std::string& path, const std::string& text) {
    api_.control({{"op", "stream_write"}, {"path", path}, {"text", text}});
  }
  // Returns the properties of the events with this name, in the order they were recorded. They are
  // copied under the recorder's lock, so a test can index the result while streams still report
  // more. Check the size before indexing.
  std::vector<json> captured(const std::string& name) {
    std::lock_guard lk(telemetry_->m);
    std::vector<json> out;
    for (const auto& [e, p] : telemetry_->events)
      if (e == name) out.push_back(p);
    return out;
  }
  // Prepares what a turn stream for the session relies on: the workspace active in window "main",
  // the conversation shown there, and an inbox row naming its agent. The previews later carry that
  // row's "ag_1" and "Helper" as sender. The returned workspace holds the stream registries that
  // the tests inspect.
  std::shared_ptr<scope::EnteredWorkspace> show_session(const std::string& sid = "s1") {
    auto ws = s_->activate_workspace("main", "ws_1");
    EXPECT_TRUE(ws.ok());
    messages::window_views(*s_).show("main", "session:" + sid, "ws_1");
    store_->inbox["ws_1"].push_back(
        json{{"kind", "session"}, {"session_id", sid}, {"running", true}, {"agent", {{"id", "ag_1"}, {"name", "Helper"}}}});
    return *ws;
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<desktop_fakes::StoreControls> store_ = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<base::VirtualClock> clock_ = std::make_shared<base::VirtualClock>();
  std::shared_ptr<desktop_fakes::RecordingTelemetry> telemetry_ = std::make_shared<desktop_fakes::RecordingTelemetry>();
  std::shared_ptr<Followed> followed_ = std::make_shared<Followed>();
  // dir_, api_ and token_ have to stay in this order, since each initializer uses the member
  // before it. kernel_ and s_ are declared after them and so are destroyed earlier.
  corvane_testing::TempDir dir_{"streams"};
  corvane_testing::FakeApi api_{dir_.path()};
  std::string token_ = api_.issue_token("tok_streams");
  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<scope::AccountScope> s_;
};

// These are positions in the event variant, so reordering its alternatives means changing them
// here. A wrong kHint would make the std::get<bus::HintReceived> calls below throw.
constexpr size_t kConnected = 2;  // the bus event indexes
constexpr size_t kHint = 3;

TEST_F(Streams, HintFramesReachTheBusWhateverTheirSplitLineEndsAndIds) {
  // Subscribed before the stream is spawned, or the connected message could pass before anyone
  // listens.
  auto rx = s_->bus().subscribe();
  std::string nul_id = "id: 4";
  // The NUL is pushed separately because a std::string made from a literal stops at the first one.
  // The frame's two data lines are joined by a newline into "[1,\n2]", which parses as the array
  // [1, 2].
  nul_id.push_back('\0');
  nul_id += "2\ndata: [1,\ndata: 2]\n\n";
  // The steps send a comment, one JSON text cut in two with a pause between the halves, a frame
  // that is not JSON, an event without data, and the frame with the NUL in its id. Two of these
  // five have to reach the bus as hints.
  api_.control({{"op", "stream_script"}, {"path", kEvents},
                {"steps", json::array({json{{"write", ": hello\r\n\r\n"}}, json{{"write", "id: 42\r\ndata: {\"type\":"}},
                                       json{{"delay_ms", 30}}, json{{"write", "\"inbox_changed\"}\r\n\r\n"}},
                                       json{{"write", "data: not json\n\nevent: ping\n\n"}},
                                       json{{"write", nul_id}}})}});
  ASSERT_TRUE(messages::spawn_hint_stream(s_));
  auto first = next(rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event.index(), kConnected);
  EXPECT_EQ(first->trace_id.size(), 36u);  // a fresh UUID
  auto a = next_kind(rx, kHint);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<bus::HintReceived>(a->event).hint, json({{"type", "inbox_changed"}}));
  EXPECT_EQ(a->trace_id, "hint-42");
  auto b = next_kind(rx, kHint);  // the bare word and the empty ping were dropped
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<bus::HintReceived>(b->event).hint, json::array({1, 2}));
  // 36 characters is a UUID's length, 32 digits and 4 hyphens. The earlier id 42 is thus not
  // carried over to this event, which would have given "hint-42" again.
  EXPECT_EQ(b->trace_id.size(), 36u) << "an id with a NUL is ignored";
  auto connected = captured("realtime_connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["stream"], "hints");
  EXPECT_EQ(connected[0]["failed_attempts"], 0);
  // The hint stream belongs to the account, so its report names no workspace; a turn stream's
  // report does.
  EXPECT_FALSE(connected[0].contains("workspace_id"));
  EXPECT_FALSE(messages::spawn_hint_stream(s_)) << "one events task per scope";
}

TEST_F(Streams, StallsResetsAndOverlongLinesEndTheConnectionAndItComesBack) {
  auto rx = s_->bus().subscribe();
  ASSERT_TRUE(messages::spawn_hint_stream(s_));
  ASSERT_TRUE(hint_stream_open());
  ASSERT_TRUE(next_kind(rx, kConnected));
  ASSERT_EQ(gets(kEvents), 1u);

  // A chunk every 20 s keeps it: each one restarts the 30 s.
  for (int i = 0; i < 4; ++i) {
    // Four rounds make 80 s in all, well over the 30 s limit, while no single gap exceeds 20 s.
    clock_->advance(20s);
    write(kEvents, ": tick\ndata: {\"type\":\"tick\"}\n\n");
    // Waiting for the hint proves the chunk was read before the clock moves again. Otherwise two
    // advances could fall into one gap, and 40 s of silence would end the connection.
    ASSERT_TRUE(next_kind(rx, kHint));
  }
  EXPECT_EQ(gets(kEvents), 1u);
  EXPECT_EQ(lines_->count("desktop_core::sync::global_sse: hint stream: no frame for 30s"), 0u);

  // One way to lose a connection. The lines are counted over the whole test, so two cases could
  // not share the same text.
  struct Case {
    const char* name;
    std::function<void()> cut;
    std::string line;  // logged once for it, or empty
  };
  std::vector<Case> cases = {
      {"silence", [&] { clock_->advance(30s); }, "desktop_core::sync::global_sse: hint stream: no frame for 30s"},
      {"reset", [&] { api_.control({{"op", "stream_reset"}, {"path", kEvents}}); }, ""},
      {"unended line over 1 MiB",
       [&] {
         write(kEvents, "data: ");
         // Four writes of 300 KiB are 1,228,800 bytes, past the limit of 1,048,576; three would be
         // 921,600 and stay below it. No newline is sent, so the bytes pile up as one line.
         for (int i = 0; i < 4; ++i) write(kEvents, std::string(300 * 1024, 'x'));
       },
       "desktop_core::sync::global_sse: hint stream: a line or event over 1048576 bytes"},
      {"end of the body", [&] { api_.control({{"op", "sse_end"}, {"path", kEvents}}); }, ""},
  };
  // One request was made before the loop, so case i has to bring the total to i + 2: the silence
  // at i = 0 leads to the second GET.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].cut();
    // The next connection comes after 0.5 to 1 s.
    ASSERT_TRUE(advance_until([&] { return gets(kEvents) == i + 2; }, 100ms, 5s));
    // Connected on both ends before the next cut.
    ASSERT_TRUE(hint_stream_open());
    // An open connection on the fake does not yet mean the client has handled it. The telemetry
    // count shows that it has, so the next cut hits an established stream.
    ASSERT_TRUE(eventually([&] { return captured("realtime_connected").size() == i + 2; }, 10s));
    if (!cases[i].line.empty()) {
      EXPECT_EQ(lines_->count(cases[i].line), 1u);
    }
  }
}

TEST_F(Streams, AnUnauthorizedAnswerStopsTheHintStreamForGood) {
  // No "times" is given, so the refusal stays in place: a retry would be refused as well and would
  // show up as a second GET.
  api_.control({{"op", "respond"}, {"match", {{"method", "GET"}, {"path", kEvents}}}, {"status", 401},
                {"body", {{"error", {{"code", "unauthorized"}, {"message", "sign in again"}}}}}});
  ASSERT_TRUE(messages::spawn_hint_stream(s_));
  ASSERT_TRUE(eventually([&] { return gets(kEvents) == 1; }));
  // Either sign is enough that the 401 was handled: the scope's tasks have ended or its token is
  // gone. Moving the clock before that could miss a retry timer that is set later.
  ASSERT_TRUE(eventually([&] { return s_->running_tasks() == 0 || !s_->has_token(); }));
  clock_->advance(120s);
  EXPECT_FALSE(eventually([&] { return gets(kEvents) > 1; }, 300ms));
  EXPECT_TRUE(captured("realtime_connected").empty());
}

// Sign-out begins with the scope's cancellation while its token is still held
// (its tasks drain first): a starter that comes then, and a change of the
// network after it, open nothing.
TEST_F(Streams, AHintStreamStartedAfterTheScopeBeganToCloseOpensNothing) {
  s_->cancel_token().cancel();
  // Makes sure the refusal below comes from the cancellation and not from a missing token.
  ASSERT_TRUE(s_->has_token());
  EXPECT_FALSE(messages::spawn_hint_stream(s_));
  expect_no_stream_after_close(0);
}

TEST_F(Streams, AServerErrorBacksOffAndTheNextConnectionCountsTheFailure) {
  // Two refusals, after which the fake answers normally, so the third request is the one that
  // connects.
  api_.control({{"op", "respond"}, {"match", {{"method", "GET"}, {"path", kEvents}}}, {"status", 503}, {"times", 2},
                {"body", {{"error", {{"code", "unavailable"}, {"message", "later"}}}}}});
  ASSERT_TRUE(messages::spawn_hint_stream(s_));
  ASSERT_TRUE(eventually([&] { return gets(kEvents) == 1; }));
  ASSERT_TRUE(advance_until([&] { return gets(kEvents) == 2; }, 100ms, 2s));    // 0.5 - 1 s
  // Nine steps of 100 ms stay under the 1 s minimum of the second delay, so a third request here
  // would mean that the delay did not grow. The time spent counts towards that delay, and the 2 s
  // on the next line cover the rest.
  ASSERT_FALSE(advance_until([&] { return gets(kEvents) == 3; }, 100ms, 900ms));  // 1 - 2 s now
  ASSERT_TRUE(advance_until([&] { return gets(kEvents) == 3; }, 100ms, 2s));
  ASSERT_TRUE(hint_stream_open());
  ASSERT_TRUE(eventually([&] { return captured("realtime_connected").size() == 1; }));
  // Both 503 answers are reported with the connection that ended the series.
  EXPECT_EQ(captured("realtime_connected")[0]["failed_attempts"], 2);
}

TEST_F(Streams, NetworkAndWakeReportsReconnectAtOnceAndOfflineWaits) {
  ASSERT_TRUE(messages::spawn_hint_stream(s_));
  ASSERT_TRUE(hint_stream_open());
  kernel_->network_changed(true);  // same value: still a new generation
  // The clock has not been advanced since the first connection, so a reconnect that hung on a
  // back-off timer could not happen here.
  ASSERT_TRUE(eventually([&] { return gets(kEvents) == 2; }, 10s)) << "no timer needed";
  kernel_->network_changed(false);
  // A minute is far longer than the back-off seen after a first failure, so a stream that merely
  // retried while offline would be caught.
  clock_->advance(60s);
  EXPECT_FALSE(eventually([&] { return gets(kEvents) > 2; }, 300ms));
  kernel_->network_changed(true);
  ASSERT_TRUE(eventually([&] { return gets(kEvents) == 3; }, 10s));
  // Sleep and wake follow the same pattern as offline and online: no request during the pause,
  // then one at once, which makes the fourth.
  kernel_->power_changed(false);
  clock_->advance(60s);
  EXPECT_FALSE(eventually([&] { return gets(kEvents) > 3; }, 300ms));
  kernel_->power_changed(true);
  ASSERT_TRUE(eventually([&] { return gets(kEvents) == 4; }, 10s));
}

TEST_F(Streams, HintsRefreshShownConversationsAndStartTurnStreams) {
  show_session();
  // A second window shows a group in the same workspace, so the catch-up has two shown
  // conversations to deal with. g2, named in a hint below, is shown in neither.
  ASSERT_TRUE(s_->activate_workspace("side", "ws_1").ok());
  messages::window_views(*s_).show("side", "group:g1", "ws_1");
  ASSERT_TRUE(messages::spawn_hint_stream(s_));
  ASSERT_TRUE(hint_stream_open());
  // The catch-up after the connection: shown conversations get a level-1 follow-up.
  ASSERT_TRUE(advance_until([&] { return followed_->has("group:g1 1"); }, 100ms, 2s));
  // Written after the catch-up was seen. Its calls end in " 1" and the ones for a message hint in
  // " 0", so the two causes can be told apart in the recorder.
  write(kEvents, "data: {\"type\":\"group_message\",\"workspace_id\":\"ws_1\",\"group_id\":\"g1\"}\n\n"
                 "data: {\"type\":\"turn_started\",\"workspace_id\":\"ws_1\",\"session_id\":\"s1\"}\n\n"
                 "data: {\"type\":\"group_message\",\"workspace_id\":\"ws_1\",\"group_id\":\"g2\"}\n\n");
  ASSERT_TRUE(advance_until([&] { return followed_->has("group:g1 0") && gets(kTurn) >= 1; }, 100ms, 5s))
      << ::testing::PrintToString(followed_->calls) << " turn GETs " << gets(kTurn);
  auto turn = api_.requests_to(kTurn);
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn[0]["path"], kTurn) << "a turn started by a hint has no start instant: no wait";
  EXPECT_EQ(turn[0]["headers"].value("x-workspace-id", ""), "ws_1");
}

// Builds one SSE frame; an empty id or event leaves its line out. frame("x", "2") gives "id: 2",
// "data: x" and the blank line that dispatches the event. The data must hold no newline, since the
// rest would be read as another field.
std::string frame(const std::string& data, const std::string& id = "", const std::string& event = "") {
  std::string out;
  if (!id.empty()) out += "id: " + id + "\n";
  if (!event.empty()) out += "event: " + event + "\n";
  return out + "data: " + data + "\n\n";
}

TEST_F(Streams, ATurnBecomesPreviewsAndItsEndIsRecordedAndFollowedUp) {
  auto ws = show_session();
  auto ui = kernel_->shared()->subscribe_ui();
  // Both deltas go out in a single write at one virtual instant. The first is published at once,
  // the second falls inside the 100 ms and has to wait for the flush.
  api_.control({{"op", "stream_script"}, {"path", kTurn},
                {"steps", json::array({json{{"write", frame(R"({"type":"status","stage":"reading"})", "1")}},
                                       json{{"write", frame(R"({"type":"message_delta","id":"m","delta":"Hel"})", "2") +
                                                          frame(R"({"type":"message_delta","id":"m","delta":"lo"})", "3")}}})}});
  // The start lies 2 s before the stream is spawned and the "done" comes another 3 s later, which
  // gives first_ms 2000 and done_ms 5000 in the telemetry below.
  const auto queued = clock_->now();
  clock_->advance(2s);
  messages::spawn_turn_stream(s_, "ws_1", "s1", queued);
  ASSERT_TRUE(eventually([&] {
    auto p = ws->turn_streams->preview("s1");
    return p && p->content == "Hello";  // the second delta came by the flush after the chunk
  }, 10s));
  auto p = *ws->turn_streams->preview("s1");
  EXPECT_EQ(p.sender_id, "ag_1");
  EXPECT_EQ(p.sender_name, "Helper");
  EXPECT_EQ(p.stage, "reading");
  EXPECT_TRUE(ws->live_streams->contains("session:s1"));
  auto req = api_.requests_to(kTurn);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["path"], std::string(kTurn) + "?wait=1");

  clock_->advance(3s);
  write(kTurn, frame(R"({"type":"done","waiting":false})", "4"));
  // The level-2 follow-up marks the end of the turn. By then both registries must have let go of
  // the session, as the next two checks demand.
  ASSERT_TRUE(advance_until([&] { return followed_->has("session:s1 2"); }, 100ms, 3s));
  EXPECT_FALSE(ws->turn_streams->contains("s1"));
  EXPECT_FALSE(ws->live_streams->contains("session:s1"));
  auto seen = captured("agent_reply_observed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], json({{"surface", "agent"}, {"streamed", true}, {"workspace_id", "ws_1"}, {"outcome", "done"},
                           {"done_ms", 5000}, {"first_ms", 2000}}));
  auto turn = captured("realtime_connected");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0]["stream"], "turn");
  EXPECT_EQ(turn[0]["workspace_id"], "ws_1");
  size_t previews = 0;
  // Drains what is already queued without waiting, and stops when nothing is left. The
  // subscription was made before the stream started, so no preview is missed; other kinds of event
  // are skipped.
  while (auto item = ui.try_recv_or_closed()) {
    if (!item->value) break;
    const auto& it = **item->value;
    if (it.event.kind != ui_events::UiEventKind::kPreviewSnapshot) continue;
    ++previews;
    EXPECT_EQ(it.topic, "conv:session:s1");
  }
  EXPECT_EQ(previews, 2u);  // the first delta at once, the rest by the flush
  EXPECT_FALSE(eventually([&] { return gets(kTurn) > 1; }, 300ms)) << "done ends it without a reconnect";
}

TEST_F(Streams, AReconnectResumesAfterTheHighestIdAndFailuresGiveUpOnTheSixth) {
  auto ws = show_session();
  // Id 40 arrives after 41, so resuming from the latest id instead of the highest would ask for
  // "since=40" and receive 41 again.
  api_.control({{"op", "stream_script"}, {"path", kTurn},
                {"steps", json::array({json{{"write", frame(R"({"type":"status"})", "41") +
                                                          frame(R"({"type":"status"})", "40")}},
                                       json{{"delay_ms", 50}}, json{{"reset", true}}})}});
  messages::spawn_turn_stream(s_, "ws_1", "s1", clock_->now());
  ASSERT_TRUE(advance_until([&] { return gets(kTurn) == 2; }, 100ms, 3s));
  auto req = api_.requests_to(kTurn);
  EXPECT_EQ(req[0]["path"], std::string(kTurn) + "?wait=1");
  EXPECT_EQ(req[1]["path"], std::string(kTurn) + "?since=41") << "no wait after a failed attempt";

  // From now on every attempt fails; the one that failed first counts too.
  api_.control({{"op", "respond"}, {"match", {{"method", "GET"}, {"path", kTurn}}}, {"status", 503},
                {"body", {{"error", {{"code", "unavailable"}, {"message", "later"}}}}}});
  // The 503 rule is set before the open connection is cut, so the very next attempt already meets
  // it. Attempts 1 and 2 end by a reset and 3 to 6 by a 503, which makes the six requests expected
  // below.
  api_.control({{"op", "stream_reset"}, {"path", kTurn}});
  ASSERT_TRUE(advance_until([&] { return followed_->has("session:s1 2"); }, 250ms, 120s));
  EXPECT_EQ(gets(kTurn), 6u);
  EXPECT_EQ(lines_->count("desktop_core::sync: turn stream for s1: given up"), 1u);
  EXPECT_FALSE(ws->turn_streams->contains("s1"));
}

TEST_F(Streams, ANotFoundEndsTheTurnStreamAtOnce) {
  auto ws = show_session();
  api_.control({{"op", "respond"}, {"match", {{"method", "GET"}, {"path", kTurn}}}, {"status", 404},
                {"body", {{"error", {{"code", "not_found"}, {"message", "no session"}}}}}});
  messages::spawn_turn_stream(s_, "ws_1", "s1", std::nullopt);
  ASSERT_TRUE(advance_until([&] { return followed_->has("session:s1 2"); }, 100ms, 3s));
  // Gives a retry ample time to show. A 404 is final, unlike the 503 answers above, which are
  // tried again.
  clock_->advance(60s);
  EXPECT_EQ(gets(kTurn), 1u);
  EXPECT_EQ(api_.requests_to(kTurn)[0]["path"], kTurn);
  EXPECT_TRUE(captured("agent_reply_observed").empty()) << "no start instant: nothing recorded";
}

TEST_F(Streams, AnOldStreamEndingAfterCancelAllLeavesTheNewOneRegistered) {
  auto ws = show_session();
  messages::spawn_turn_stream(s_, "ws_1", "s1", std::nullopt);
  // The old stream has to be connected before it is cancelled, so that it has a request of its own
  // and the new one's is the second.
  ASSERT_TRUE(eventually([&] {
    return api_.control({{"op", "stream_state"}})["open"].value(kTurn, 0) == 1;
  }, 10s));
  // Every stream is told to stop (a 401 elsewhere) and a new turn starts at once.
  ws->turn_streams->cancel_all();
  messages::spawn_turn_stream(s_, "ws_1", "s1", std::nullopt);
  // The new stream stays open and gets no events, so this follow-up can only come from the old
  // one. Checking the registries after it shows that the old stream's cleanup did not remove its
  // successor's entry.
  ASSERT_TRUE(advance_until([&] { return followed_->has("session:s1 2"); }, 100ms, 3s));  // the old one's end steps ran
  ASSERT_TRUE(eventually([&] { return gets(kTurn) == 2; }, 10s));
  EXPECT_TRUE(ws->turn_streams->contains("s1"));
  EXPECT_TRUE(ws->live_streams->contains("session:s1"));
  messages::spawn_turn_stream(s_, "ws_1", "s1", std::nullopt);
  EXPECT_FALSE(eventually([&] { return gets(kTurn) > 2; }, 300ms)) << "never two streams for one session";
}

}  // namespace
}  // namespace desktop_core::sync
