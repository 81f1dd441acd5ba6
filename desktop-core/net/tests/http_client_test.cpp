// The curl-on-Asio clients against the fake API: protocols and connection
// sharing, streamed bodies, cancellation, limits, trust, redirects and proxies.
#include "desktop-core/net/http_client.h"

#include <fstream>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::net::http {
namespace {

namespace asio = boost::asio;
using corvane_testing::FakeApi;
using corvane_testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test, protected desktop_fakes::IoRuntime {
 protected:
  // A destructor's body runs before its members are destroyed, so the runtime is stopped while
  // `api_` and `dir_` still exist. Left to the base class, that would come after both were gone.
  ~HttpClientTest() override { stop(); }

  // Adds the fake API's certificate to whatever options the test has set; without it the TLS
  // handshake with the fake API fails.
  ClientOptions trusted(ClientOptions o = {}) {
    o.extra_ca_file = api_.ca_file();
    return o;
  }

  std::shared_ptr<Client> client(ClientOptions o) { return Client::make(io_.get_executor(), std::move(o)); }

  Request get(const std::string& path) {
    Request r;
    r.url = api_.origin() + path;
    r.headers = {{"authorization", "Bearer " + token_}};
    return r;
  }

  // `ok` turns true only once the whole body has been read. A body that breaks off leaves `ok`
  // false with the status and version already filled in.
  struct Answer {
    bool ok = false;
    uint16_t status = 0;
    std::string body;
    std::string version;
    Failure failure;
  };

  // The client and request are taken by value because the coroutine may outlive the caller's
  // arguments; its frame then keeps the client alive until the body is read.
  static asio::awaitable<Answer> fetch(std::shared_ptr<Client> c, Request r) {
    Answer a;
    auto sent = co_await c->send(std::move(r));
    if (!sent) {
      a.failure = sent.failure();
      co_return a;
    }
    a.status = sent.value().status();
    a.version = sent.value().http_version();
    // Allows up to 64 MiB, far above any body these tests serve through it.
    auto body = co_await sent.value().read_all(64 << 20);
    if (!body) {
      a.failure = body.failure();
      co_return a;
    }
    a.ok = true;
    a.body = std::move(body).value();
    co_return a;
  }

  // Declaration order matters: the API is built on the directory, and the token is issued by the
  // API.
  TempDir dir_{"http-client"};
  FakeApi api_{dir_.path()};
  std::string token_ = api_.issue_token("tok_http");
};

TEST_F(HttpClientTest, SpeaksH2OrOnlyHttp11AsBuilt) {
  Answer h2 = run(fetch(client(trusted()), get("/api/app/views/shell")));
  ClientOptions one;
  one.http1_only = true;
  Answer h1 = run(fetch(client(trusted(one)), get("/api/app/views/shell")));
  ASSERT_TRUE(h2.ok) << h2.failure.message;
  ASSERT_TRUE(h1.ok) << h1.failure.message;
  EXPECT_EQ(h2.version, "2");
  EXPECT_EQ(h1.version, "1.1");
  EXPECT_EQ(json::parse(h2.body)["me"]["id"], "u_1");
  auto log = api_.requests_to("/api/app/views/shell");
  // The runs are sequential, so entry 0 is the default client and entry 1 the `http1_only` one.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["alpn"], "h2");
  EXPECT_EQ(log[1]["alpn"], "http/1.1");
}

TEST_F(HttpClientTest, ConcurrentRequestsShareOneH2Connection) {
  auto c = client(trusted());
  // The delay keeps the requests overlapping, so they compete for a connection instead of
  // following each other on an idle one.
  api_.respond("GET", "/api/app/slowish", {{"status", 200}, {"text", "ok"}, {"delay_ms", 100}}, 0);
  auto many = [&]() -> asio::awaitable<int> {
    std::vector<std::future<Answer>> all;
    // All 64 are started before the first is awaited.
    for (int i = 0; i < 64; ++i) all.push_back(asio::co_spawn(io_, fetch(c, get("/api/app/slowish")), asio::use_future));
    int ok = 0;
    for (auto& f : all) {
      // This coroutine runs on the same runtime as the fetches, so a blocking `get()` could hold
      // the thread they need. Polling with a timer gives it back between checks.
      while (f.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      ok += f.get().ok ? 1 : 0;
    }
    co_return ok;
  };
  EXPECT_EQ(run(many()), 64);
  // A set of the connection numbers the server saw: a single element means all the requests shared
  // one.
  std::set<int> conns;
  for (auto& r : api_.requests_to("/api/app/slowish")) conns.insert(r["conn"].get<int>());
  EXPECT_EQ(conns.size(), 1u);
  EXPECT_EQ(c->running(), 0u);

}

TEST_F(HttpClientTest, LargeBodyStreamsThroughASlowReader) {
  std::string big(3 << 20, 'z');
  // Changes one byte in every 4096 to a letter that moves along the alphabet, so lost or swapped
  // pieces show up in the comparison.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  api_.put_blob("big.bin", big, "application/octet-stream");
  auto c = client(trusted());
  // Failures are returned as text in place of the body; the size check then fails and prints the
  // first 200 characters.
  auto slow = [&]() -> asio::awaitable<std::string> {
    Request r;
    r.url = api_.storage_origin() + "/blob/big.bin";
    auto sent = co_await c->send(std::move(r));
    if (!sent) co_return "send failed: " + sent.failure().message;
    std::string got;
    size_t max_piece = 0;
    for (;;) {
      auto piece = co_await sent.value().read_some();
      if (!piece) co_return "read failed: " + piece.failure().message;
      // An empty piece that is not a failure marks the end of the body.
      if (piece.value().empty()) break;
      max_piece = std::max(max_piece, piece.value().size());
      got += piece.value();
      // The pause makes the reader slower than a local sender, so data has to wait on the sending
      // side.
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // The reader never holds much more than the pause mark at once.
    if (max_piece > (512u << 10)) co_return "piece too large: " + std::to_string(max_piece);
    co_return got;
  };
  std::string got = run(slow());
  ASSERT_EQ(got.size(), big.size()) << got.substr(0, 200);
  // Compared as a boolean so that a mismatch does not print two 3 MiB strings.
  EXPECT_TRUE(got == big);
}

TEST_F(HttpClientTest, EventStreamPiecesArriveAsTheyAreSent) {
  auto c = client(trusted());
  auto stream = [&]() -> asio::awaitable<std::string> {
    auto r = get("/api/app/events");
    r.headers.emplace_back("accept", "text/event-stream");
    auto sent = co_await c->send(std::move(r));
    if (!sent) co_return "send failed";
    std::string got;
    // Returns as soon as the second event is in, though the stream stays open; a client that
    // waited for the end of the body would never get here.
    while (got.find("data: two") == std::string::npos) {
      auto piece = co_await sent.value().read_some();
      if (!piece || piece.value().empty()) co_return "ended early: " + got;
      got += piece.value();
    }
    co_return got;
  };
  auto fut = asio::co_spawn(io_, stream(), asio::use_future);
  // The stream may not be open at the first tries, when an event reaches nobody. Repeating until
  // one delivery is counted means "two" is sent only to a stream that is listening.
  ASSERT_TRUE(corvane_testing::eventually([&] {
    return api_.control({{"op", "sse"}, {"path", "/api/app/events"}, {"data", "one"}})["delivered"] == 1;
  }));
  api_.control({{"op", "sse"}, {"path", "/api/app/events"}, {"data", "two"}});
  std::string got = corvane_testing::get_within(fut, 20s);
  EXPECT_NE(got.find("data: one\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find("data: two\n\n"), std::string::npos) << got;
}

TEST_F(HttpClientTest, CancellingTheWaitRemovesTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  auto c = client(trusted());
  api_.respond("GET", "/api/app/hang", {{"hang", true}}, 0);
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    // The `||` operator cancels the side that loses; index 1 means the timer finished first and
    // the fetch was cancelled.
    auto won = co_await (fetch(c, get("/api/app/hang")) || t.async_wait(asio::use_awaitable));
    co_return won.index() == 1;
  };
  EXPECT_TRUE(run(race()));
  EXPECT_TRUE(corvane_testing::eventually([&] { return c->running() == 0; }));
  // The client still works afterwards, on the same connection.
  Answer after = run(fetch(c, get("/api/app/views/shell")));
  EXPECT_TRUE(after.ok) << after.failure.message;
}

// A wait that is cancelled ends once its transfer is removed, whether it waited
// for the answer's head or for more of its body: a task stopped at shutdown has
// no request left running when it has ended.
TEST_F(HttpClientTest, ACancelledWaitEndsAfterItsTransferIsRemoved) {
  using namespace asio::experimental::awaitable_operators;
  api_.respond("GET", "/api/app/hang", {{"hang", true}}, 0);
  auto c = client(trusted());
  // Here the wait is for the head: the route never answers, so `send` itself is what gets
  // cancelled.
  auto head = [&]() -> asio::awaitable<void> { (void)co_await c->send(get("/api/app/hang")); };
  // Here the head arrives and the cancel hits `read_all`, which waits on an event stream that does
  // not end by itself.
  auto body = [&]() -> asio::awaitable<void> {
    Request r = get("/api/app/events");
    r.own_connection = true;
    auto sent = co_await c->send(std::move(r));
    if (sent) (void)co_await sent.value().read_all(1 << 20);
  };
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> wait;
  };
  for (auto& w : std::vector<Case>{{"the head", head}, {"the body", body}}) {
    SCOPED_TRACE(w.name);
    auto cancel = [&]() -> asio::awaitable<size_t> {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      (void)co_await (w.wait() || t.async_wait(asio::use_awaitable));
      // `||` returns only after both sides have finished, so the count is taken at once, without
      // `eventually`. A wait that ended before its transfer was removed would show 1 here.
      co_return c->running();
    };
    EXPECT_EQ(run(cancel()), 0u);
  }
}

TEST_F(HttpClientTest, DroppingAnUnreadResponseRemovesTheTransfer) {
  auto c = client(trusted());
  auto drop = [&]() -> asio::awaitable<bool> {
    auto r = get("/api/app/events");
    auto sent = co_await c->send(std::move(r));
    // `sent` is destroyed when the coroutine ends, with its body unread; that destruction alone
    // has to remove the transfer.
    co_return sent.ok();
  };
  EXPECT_TRUE(run(drop()));
  EXPECT_TRUE(corvane_testing::eventually([&] { return c->running() == 0; }));
}

// A POST whose body reader holds `alive`: the transfer keeps its reader, so the
// reader going away shows the transfer went too.
Request held_post(const std::string& url, const std::string& token, std::shared_ptr<int> alive) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"authorization", "Bearer " + token}};
  // Shared rather than captured by value: copies of a `std::function` copy its captures, and each
  // would otherwise count down by itself.
  auto left = std::make_shared<size_t>(2);
  r.body_length = *left;
  // Fills at most `cap` bytes and returns how many. With two bytes to send, a large buffer gets 2
  // and the next call 0.
  r.body_reader = [alive, left](char* buf, size_t cap) -> std::optional<size_t> {
    size_t n = std::min(cap, *left);
    std::memset(buf, 'x', n);
    *left -= n;
    return n;
  };
  return r;
}

// Moves the response into `out`, so it outlives this coroutine and the test decides when it is
// dropped.
asio::awaitable<bool> send_and_hold(std::shared_ptr<Client> c, Request r, std::shared_ptr<std::optional<Response>> out) {
  auto sent = co_await c->send(std::move(r));
  if (!sent) co_return false;
  out->emplace(std::move(sent.value()));
  co_return true;
}

TEST_F(HttpClientTest, AResponseDroppedAfterItsRuntimeStoppedLeavesNothingBehind) {
  // The body trickles out so slowly that the transfer is still running when the response is
  // dropped.
  api_.respond("POST", "/api/app/trickle", {{"status", 200}, {"text", std::string(100000, 't')}, {"slow_bps", 10}}, 0);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    // A runtime private to this test and driven by hand, so it can be stopped for good at an exact
    // point.
    asio::io_context own;
    auto c = Client::make(own.get_executor(), trusted());
    auto held = std::make_shared<std::optional<Response>>();
    auto fut = asio::co_spawn(own, send_and_hold(c, held_post(api_.origin() + "/api/app/trickle", token_, alive), held),
                              asio::use_future);
    // From here on the request's body reader holds the only counted reference, which makes `watch`
    // a probe for the transfer's lifetime.
    alive.reset();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Runs the loop in 10 ms slices until the response is in or 20 s have passed, so a failure
    // cannot hang the test.
    while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      own.run_for(10ms);
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
    ASSERT_TRUE(fut.get());
    EXPECT_EQ(c->running(), 1u);
    own.stop();
    held->reset();  // its removal is posted to a runtime that never runs it again
    c.reset();
  }
  // Checked after the block because handlers still queued in `own` are destroyed only together
  // with it.
  EXPECT_TRUE(watch.expired());
}

// A stream on a connection of its own shares it with nothing: requests sent while
// that connection is still being set up wait for another, and dropping the
// stream closes it at the server while those requests are still unanswered.
TEST_F(HttpClientTest, ADroppedStreamOfItsOwnConnectionEndsAtTheServerWhateverElseIsUnderWay) {
  constexpr int kOthers = 4;
  auto c = client(trusted());
  // The server keeps these requests unanswered until the "others" hold is released near the end.
  api_.respond("GET", "/api/app/held", {{"hold", "others"}}, 0);
  auto stream = std::make_shared<std::optional<Response>>();
  Request events = get("/api/app/events");
  events.own_connection = true;
  // Started first and not awaited, so the other requests go out while this connection may still be
  // in setup.
  auto opened = start(send_and_hold(c, std::move(events), stream));
  std::vector<std::future<std::optional<Answer>>> others;
  for (int i = 0; i < kOthers; ++i) others.push_back(start(fetch(c, get("/api/app/held"))));
  ASSERT_TRUE(*corvane_testing::get_within(std::move(opened), 20s));
  // Waits until the server has all four, so each has a connection number to compare.
  ASSERT_TRUE(corvane_testing::eventually([&] { return api_.requests_to("/api/app/held").size() == size_t(kOthers); }));
  auto hint = api_.requests_to("/api/app/events");
  ASSERT_EQ(hint.size(), 1u);
  for (auto& r : api_.requests_to("/api/app/held")) EXPECT_NE(r["conn"], hint[0]["conn"]);

  // Reads the server's own count for the events path; a path it does not list counts as 0.
  auto at_server = [&](const char* what) { return api_.control({{"op", "stream_state"}})[what].value("/api/app/events", 0); };
  EXPECT_EQ(at_server("requests"), 1);
  stream->reset();
  // Both counts must reach zero: ending the request alone would leave its connection open.
  EXPECT_TRUE(corvane_testing::eventually([&] { return at_server("requests") == 0 && at_server("connections") == 0; }, 5s))
      << "requests " << at_server("requests") << ", connections " << at_server("connections");
  api_.control({{"op", "release"}, {"hold", "others"}});
  // The 404 shows that each held request got a real answer and was not cut off along with the
  // stream.
  for (auto& f : others) EXPECT_EQ(corvane_testing::get_within(std::move(f), 20s)->status, 404);
  EXPECT_TRUE(corvane_testing::eventually([&] { return c->running() == 0; }));
}

// A stream given up at any moment of its setup (connecting, TLS, its request
// sent, its answer read) is gone at the server soon after.
TEST_F(HttpClientTest, AStreamGivenUpWhileItsConnectionIsSetUpEndsAtTheServer) {
  using namespace asio::experimental::awaitable_operators;
  auto c = client(trusted());
  // Open requests and open connections are added up, so zero means that neither is left.
  auto at_server = [&] {
    auto st = api_.control({{"op", "stream_state"}});
    return st["requests"].value("/api/app/events", 0) + st["connections"].value("/api/app/events", 0);
  };
  int left = 0;
  // The delay grows by 400 us a round, from 0 to 9200 us, to cut the setup at many different
  // points.
  for (int i = 0; i < 24; ++i) {
    auto give_up = [&](std::chrono::microseconds after) -> asio::awaitable<void> {
      Request r = get("/api/app/events");
      r.own_connection = true;
      asio::steady_timer t(co_await asio::this_coro::executor, after);
      // Lives outside the race: if the answer wins, the response lands here and the `reset` below
      // drops it, so both outcomes end with the stream given up.
      auto held = std::make_shared<std::optional<Response>>();
      (void)co_await (send_and_hold(c, std::move(r), held) || t.async_wait(asio::use_awaitable));
      held->reset();
    };
    run(give_up(std::chrono::microseconds(i * 400)));
    if (!corvane_testing::eventually([&] { return at_server() == 0; }, 3s)) {
      ++left;
      ADD_FAILURE() << "given up after " << i * 400 << " us: " << api_.control({{"op", "stream_state"}}).dump();
    }
  }
  EXPECT_EQ(left, 0);
}

TEST_F(HttpClientTest, ABodyIsStillReadAfterItsClientIsDropped) {
  api_.respond("POST", "/api/app/later", {{"status", 200}, {"text", std::string(300000, 'l')}, {"delay_ms", 0}}, 1);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto read = [&]() -> asio::awaitable<std::string> {
    auto c = client(trusted());
    auto sent = co_await c->send(held_post(api_.origin() + "/api/app/later", token_, alive));
    if (!sent) co_return "send failed: " + sent.failure().message;
    // Releases this coroutine's hold on the client between head and body; the response must carry
    // what it needs to go on reading.
    c.reset();  // as a rebuilt account client drops the old one
    auto body = co_await sent.value().read_all(1 << 20);
    if (!body) co_return "read failed: " + body.failure().message;
    co_return std::move(body).value();
  };
  std::string got = run(read());
  // Drops the test's own reference, leaving `watch` to follow just the one in the request's body
  // reader.
  alive.reset();
  EXPECT_EQ(got, std::string(300000, 'l'));
  // Removal may come slightly after the body is complete, so the check waits for it.
  EXPECT_TRUE(corvane_testing::eventually([&] { return watch.expired(); }));
}

TEST_F(HttpClientTest, TransportFailuresAreTold) {
  struct Case {
    const char* name;
    json answer;
    ClientOptions options;
    FailureKind kind;
  };
  ClientOptions limited;
  // Short enough to end the hanging request quickly; the other two cases keep the default limit.
  limited.total_timeout = 300ms;
  // Only running out of time counts as `kTimeout`. A reset, or a body cut after 100 of its 5000
  // bytes, is `kOther`.
  std::vector<Case> cases = {
      {"time-out", {{"hang", true}}, trusted(limited), FailureKind::kTimeout},
      {"reset", {{"reset", true}}, trusted(), FailureKind::kOther},
      {"dropped body", {{"status", 200}, {"text", std::string(5000, 'x')}, {"drop_after", 100}}, trusted(), FailureKind::kOther},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.respond("GET", "/api/app/fault", c.answer);
    Answer a = run(fetch(client(c.options), get("/api/app/fault")));
    // `fetch` reports a failed `send` and a failed body read alike, so the cases need not say
    // where the break falls.
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.failure.kind, c.kind) << a.failure.message;
    EXPECT_FALSE(a.failure.message.empty());
  }
}

TEST_F(HttpClientTest, TheTestCaIsTrustedOnlyWhenGiven) {
  // Built without the extra certificate file, so the server's certificate has no known issuer.
  Answer untrusted = run(fetch(client({}), get("/api/app/views/shell")));
  EXPECT_FALSE(untrusted.ok);
  EXPECT_EQ(untrusted.failure.kind, FailureKind::kTls) << untrusted.failure.message;
  // curl's own variable opens no way in.
  corvane_testing::EnvScope env;
  env.set("CURL_CA_BUNDLE", api_.ca_file().string());
  Answer still = run(fetch(client({}), get("/api/app/views/shell")));
  EXPECT_FALSE(still.ok);
  // Shows that the refusals above come from missing trust and not from an unreachable server.
  EXPECT_TRUE(run(fetch(client(trusted()), get("/api/app/views/shell"))).ok);
}

// The host's trust policy: SSL_CERT_FILE and SSL_CERT_DIR replace the system's
// certificates (read when the first client is built, so set before it).
// Each client obeys the settings and the bundle as they are when it is built,
// whatever an earlier client of the process read.
TEST_F(HttpClientTest, SslCertFileAndDirReplaceTheSystemStore) {
  // Builds a new client on each call, which is what makes a changed variable or bundle take
  // effect.
  auto shell = [&] { return run(fetch(client({}), get("/api/app/views/shell"))); };
  corvane_testing::EnvScope env;
  // A folder that does not exist replaces the system's certificates with none, so any later
  // success must come from `SSL_CERT_FILE`.
  env.set("SSL_CERT_DIR", (api_.ca_file().parent_path() / "no-such-folder").string());
  env.unset("SSL_CERT_FILE");
  EXPECT_FALSE(shell().ok) << "the system store trusts the test CA";

  env.set("SSL_CERT_FILE", api_.ca_file().string());
  Answer named = shell();
  EXPECT_TRUE(named.ok) << named.failure.message;

  // The same name, its contents changed: another bundle.
  auto bundle = api_.ca_file().parent_path() / "bundle.pem";
  // Opening and closing the stream leaves an empty file: the name is valid but holds no
  // certificate.
  std::ofstream(bundle).close();
  env.set("SSL_CERT_FILE", bundle.string());
  EXPECT_FALSE(shell().ok) << "an empty bundle";
  // The path in the variable stays the same, so a client that reused certificates cached by file
  // name would still fail here.
  std::filesystem::copy_file(api_.ca_file(), bundle, std::filesystem::copy_options::overwrite_existing);
  Answer rewritten = shell();
  EXPECT_TRUE(rewritten.ok) << rewritten.failure.message;

  // Back to the missing folder alone; trust gained from the bundle must not carry over to a new
  // client.
  env.unset("SSL_CERT_FILE");
  EXPECT_FALSE(shell().ok) << "the setting undone";
}

TEST_F(HttpClientTest, RedirectsFollowUpToTheLimitAndOnlyToHttps) {
  ClientOptions media;
  // The limit counts hops: r1 to r2, r2 to r3 and r3 to the blob make exactly three.
  media.max_redirects = 3;
  media.https_only = true;
  auto c = client(trusted(media));
  api_.put_blob("r.txt", "landed", "text/plain");
  std::string target = api_.storage_origin() + "/blob/r.txt";
  auto hop = [&](const std::string& from, const std::string& to) {
    api_.respond("GET", from, {{"status", 302}, {"headers", {{"location", to}}}});
  };
  hop("/api/app/r1", api_.origin() + "/api/app/r2");
  hop("/api/app/r2", api_.origin() + "/api/app/r3");
  hop("/api/app/r3", target);
  Answer three = run(fetch(c, get("/api/app/r1")));
  ASSERT_TRUE(three.ok) << three.failure.message;
  EXPECT_EQ(three.status, 200);
  EXPECT_EQ(three.body, "landed");

  hop("/api/app/r1", api_.origin() + "/api/app/r2");
  hop("/api/app/r2", api_.origin() + "/api/app/r3");
  hop("/api/app/r3", api_.origin() + "/api/app/r4");
  // One more stop makes four hops, one over the limit, and the fetch fails instead of returning
  // the last 302.
  hop("/api/app/r4", target);
  Answer four = run(fetch(c, get("/api/app/r1")));
  EXPECT_FALSE(four.ok);

  api_.put_blob("plain.txt", "plain", "text/plain");
  hop("/api/app/r1", api_.storage_http_origin() + "/blob/plain.txt");
  Answer to_http = run(fetch(c, get("/api/app/r1")));
  EXPECT_FALSE(to_http.ok) << to_http.body;
  // The plain http storage saw no request, so the target was refused before anything was sent to
  // it.
  EXPECT_TRUE(api_.requests_to("/blob/plain.txt", "storage_http").empty());

  // A client that follows none hands the 302 back.
  hop("/api/app/r1", target);
  // Default options follow no redirect.
  Answer none = run(fetch(client(trusted()), get("/api/app/r1")));
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.status, 302);
}

TEST_F(HttpClientTest, HttpsOnlyClientsRefuseOtherTargetsBeforeSending) {
  ClientOptions strict;
  strict.https_only = true;
  api_.put_blob("p.txt", "plain", "text/plain");
  Request r;
  r.url = api_.storage_http_origin() + "/blob/p.txt";
  // Passes a copy of the request, which is sent again below by the client that allows loopback.
  Answer refused = run(fetch(client(trusted(strict)), r));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.failure.kind, FailureKind::kRefusedUrl);
  EXPECT_TRUE(api_.requests_to("/blob/p.txt", "storage_http").empty());
  strict.allow_loopback_http = true;
  Answer loopback = run(fetch(client(trusted(strict)), r));
  EXPECT_TRUE(loopback.ok) << loopback.failure.message;
  EXPECT_EQ(loopback.body, "plain");
  // The loopback allowance covers plain http to a loopback host: another host over http stays
  // refused, and so does another scheme on 127.0.0.1.
  EXPECT_FALSE(allowed_target("http://example.com/x", true));
  EXPECT_FALSE(allowed_target("ftp://127.0.0.1/x", true));
  EXPECT_TRUE(allowed_target("https://example.com/x", false));
}

// The fake API answers as "api.proxied.test" only through its proxy: a request
// under that name that succeeds went through the proxy.
TEST_F(HttpClientTest, ProxyVariablesAreReadInEitherCase) {
  auto proxied = [&](const std::string& path) {
    Request r = get(path);
    r.url.replace(r.url.find("127.0.0.1"), 9, "api.proxied.test");
    return r;
  };
  // Counts the requests that reached the API through its proxy; tests compare the count before and
  // after a fetch.
  auto proxy_hits = [&] {
    size_t n = 0;
    for (auto& r : api_.requests()) n += r["origin"] == "proxy" ? 1 : 0;
    return n;
  };
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    corvane_testing::EnvScope env;
    // Clears both spellings of each variable, so that the one set next is the only one that can
    // take effect.
    for (const char* n : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) env.unset(n);
    env.set(name, api_.proxy_url());
    size_t before = proxy_hits();
    Answer a = run(fetch(client(trusted()), proxied("/api/app/views/shell")));
    EXPECT_TRUE(a.ok) << a.failure.message;
    EXPECT_EQ(proxy_hits(), before + 1);
  }
  // The project's one NO_PROXY rule, not curl's: a listed domain goes direct
  // (where the name does not resolve), and loopback goes direct unlisted.
  for (const char* list : {"api.proxied.test", "example.com .proxied.test", "*.proxied.test", "*"}) {
    SCOPED_TRACE(list);
    corvane_testing::EnvScope env;
    env.set("HTTPS_PROXY", api_.proxy_url());
    env.set("NO_PROXY", list);
    EXPECT_EQ(proxy_from_environment().no_proxy, list);
    size_t before = proxy_hits();
    EXPECT_FALSE(run(fetch(client(trusted()), proxied("/api/app/views/shell"))).ok);
    // The failed fetch alone could have other causes; an unchanged count shows that the proxy was
    // not used.
    EXPECT_EQ(proxy_hits(), before);
  }
  corvane_testing::EnvScope env;
  env.set("HTTPS_PROXY", api_.proxy_url());
  env.unset("NO_PROXY");
  env.unset("no_proxy");
  size_t before = proxy_hits();
  // `NO_PROXY` is unset here, so the direct route comes from the address being loopback.
  EXPECT_TRUE(run(fetch(client(trusted()), get("/api/app/views/shell"))).ok);
  EXPECT_EQ(proxy_hits(), before);
}

// The host's reading of the variables: of each pair the upper-case name first.
TEST(ProxyVariables, ReadAsTheHostReadsThem) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char *https, *http, *no_proxy;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://A:1"}, {"https_proxy", "http://a:1"}}, "http://A:1", "", ""},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://a:1"}}, "http://a:1", "", ""},
      {{{"http_proxy", "http://h:1"}, {"ALL_PROXY", "http://all:1"}}, "http://all:1", "http://h:1", ""},
      {{{"all_proxy", "http://all:1"}, {"NO_PROXY", "UP"}, {"no_proxy", "down"}}, "http://all:1", "http://all:1", "UP"},
  };
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
  for (const auto& c : cases) {
    corvane_testing::EnvScope env;
    // Starts each case from none of the eight names set, so that values from the surrounding
    // environment cannot leak in.
    for (const char* n : names) env.unset(n);
    for (const auto& [name, value] : c.vars) env.set(name, value);
    ProxySettings p = proxy_from_environment();
    EXPECT_EQ(p.https_proxy, c.https) << c.vars.front().first;
    EXPECT_EQ(p.http_proxy, c.http) << c.vars.front().first;
    EXPECT_EQ(p.no_proxy, c.no_proxy) << c.vars.front().first;
  }
}

TEST_F(HttpClientTest, StreamedUploadSendsItsLengthAndBytes) {
  auto c = client(trusted());
  auto put = [&]() -> asio::awaitable<Answer> {
    auto left = std::make_shared<size_t>(1 << 20);
    Request r;
    r.method = "PUT";
    r.url = api_.storage_origin() + "/upload/upl_x";
    r.headers = {{"Content-Type", "application/octet-stream"}};
    // Takes the full length, 1048576, before the reader starts counting `left` down.
    r.body_length = *left;
    r.body_reader = [left](char* buf, size_t cap) -> std::optional<size_t> {
      size_t n = std::min(cap, *left);
      std::memset(buf, 'q', n);
      *left -= n;
      return n;
    };
    co_return co_await fetch(c, std::move(r));
  };
  Answer a = run(put());
  ASSERT_TRUE(a.ok) << a.failure.message;
  EXPECT_EQ(a.status, 200);
  json state = api_.control({{"op", "state"}});
  // The server counts what it received, so this checks the bytes that arrived and not just the
  // announced length.
  EXPECT_EQ(state["uploads"]["upl_x"]["len"], 1 << 20);
}

TEST_F(HttpClientTest, LowSpeedLimitEndsAStalledBody) {
  api_.respond("GET", "/api/app/stall", {{"status", 200}, {"text", std::string(100000, 's')}, {"slow_bps", 10}});
  auto r = get("/api/app/stall");
  // Ends the transfer when it stays under 1000 bytes a second for one second; the slowed body
  // stays far below that.
  r.low_speed = std::make_pair(1000L, std::chrono::seconds(1));
  auto start = std::chrono::steady_clock::now();
  Answer a = run(fetch(client(trusted()), r));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.failure.kind, FailureKind::kTimeout) << a.failure.message;
  // The full body would take far longer than 10 s at that pace, so a quick end shows that the
  // limit stopped it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace desktop_core::net::http
