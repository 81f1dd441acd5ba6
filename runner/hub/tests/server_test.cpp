// The hub served in-process on a loopback port, driven by plain HTTP and
// WebSocket clients that play the browser and scripted machines.
#include "runner/hub/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/accept_loop.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "runner/hub/http_head.h"
#include "runner/hub/tests/hub_support.h"
#include "testing/support/support.h"

namespace runner::hub {
namespace {

using namespace testing;


// The heads the hub forms by hand are the serializer's bytes, case by case of
// what its routes answer: versions, keep-alive both ways, a content type or none,
// extra fields, no body, and the head alone that a HEAD request gets.
TEST(HubResponses, HandFormedHeadsAreTheSerializersBytes) {
  struct Case {
    http::status status;
    unsigned version;
    bool keep_alive;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  const Case cases[] = {
      {http::status::ok, 11, true, "application/json", {}, R"({"cursor":1,"messages":[]})"},
      {http::status::no_content, 11, true, "", {}, ""},
      {http::status::no_content, 10, true, "", {}, ""},
      {http::status::no_content, 10, false, "", {}, ""},
      {http::status::ok, 10, false, "text/plain; charset=utf-8", {}, "hi\n"},
      {http::status::ok, 10, true, "text/plain; charset=utf-8", {}, "hi\n"},
      {http::status::conflict, 11, false, "text/plain; charset=utf-8", {}, "send hello first"},
      {http::status::method_not_allowed, 11, true, "", {{"allow", "GET,HEAD"}}, ""},
      {http::status::temporary_redirect, 11, true, "", {{"location", "https://example.com/tavik-linux-x64"}}, ""},
      {static_cast<http::status>(599), 11, true, "", {}, "x"},
      {http::status::ok, 11, true, "text/html; charset=utf-8", {{"x-empty", ""}}, "<p>"},
  };
  for (const auto& c : cases) {
    auto fill = [&](auto& res) {
      res.keep_alive(c.keep_alive);
      if (!c.content_type.empty()) res.set(http::field::content_type, c.content_type);
      for (const auto& [k, v] : c.fields) res.set(k, v);
    };
    http::response<http::string_body> res{c.status, c.version};
    fill(res);
    res.body() = c.body;
    res.prepare_payload();
    std::ostringstream serialized;
    serialized << res;
    std::string head = response_head(c.status, c.version, c.keep_alive, c.content_type, c.fields, c.body.size());
    EXPECT_EQ(head + c.body, serialized.str()) << res.result_int() << " " << c.version;
    http::response<http::empty_body> bare{c.status, c.version};
    fill(bare);
    bare.content_length(c.body.size());
    std::ostringstream bare_serialized;
    bare_serialized << bare;
    EXPECT_EQ(head, bare_serialized.str()) << "HEAD " << res.result_int() << " " << c.version;
  }
}

struct RouteCase {
  http::verb method;
  std::string target;
  unsigned status;
  std::string allow;
};

TEST(HubRoutes, StatusTable) {
  corvane_testing::TempDir home;
  ServeOptions o;
  o.release_url = "";
  HubServer s(home.path(), o);
  const RouteCase cases[] = {
      {http::verb::get, "/", 200, ""},
      {http::verb::head, "/", 200, ""},
      {http::verb::post, "/", 405, "GET,HEAD"},
      {http::verb::get, "/nope", 404, ""},
      {http::verb::get, "/machine/pair", 405, "POST"},
      {http::verb::delete_, "/machine/poll", 405, "POST"},
      {http::verb::get, "/install.sh", 401, ""},
      {http::verb::get, "/install.sh?code=a&code=b", 400, ""},
      {http::verb::get, "/ws/ui?token=x", 401, ""},  // a page asks this way whether its token is refused
      {http::verb::get, "/download/linux-x64.x", 400, ""},
      {http::verb::get, "/download/a%2Fb", 400, ""},
      {http::verb::get, "/download/a/b", 404, ""},
      {http::verb::get, "/download/plan9-x64", 404, ""},
      {http::verb::get, "/download/.sha256", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.target);
    EXPECT_EQ(r.result_int(), c.status) << c.target << " " << c.method;
    EXPECT_EQ(std::string(r["allow"]), c.allow) << c.target;
  }
  EXPECT_EQ(s.call(http::verb::get, "/ws/ui?token=" + s.hub->token()).result_int(), 400u) << "not an upgrade";
  auto head = s.call(http::verb::head, "/");
  auto get = s.call(http::verb::get, "/");
  EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
  EXPECT_EQ(get[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(get.body().find("const HUB = \"http://127.0.0.1:" + std::to_string(s.port) + "\";"), std::string::npos);
  EXPECT_EQ(get.body().find("__HUB_URL__"), std::string::npos);
  auto nf = s.call(http::verb::get, "/download/linux-x9");
  EXPECT_EQ(nf.body(), "no tavik build for linux-x9 on this hub (put tavik-linux-x9 in --dist)");
}

TEST(HubRoutes, JsonBodiesAndTheBodyLimit) {
  corvane_testing::TempDir home;
  ServeOptions o;
  o.max_body = 1000;
  HubServer s(home.path(), o);
  using H = std::vector<std::pair<std::string, std::string>>;
  const H json_type{{"content-type", "application/json"}};
  struct Case {
    std::string body;
    H headers;
    unsigned status;
  } cases[] = {
      {R"({"code":"x"})", json_type, 422},
      {R"({"code":"x","machine_id":"m"})", {{"content-type", "text/plain"}}, 415},
      {R"({"code":"x","machine_id":"m"})", {{"content-type", "application/vnd.x+json"}}, 401},
      {R"({"code":"x","machine_id":"m"})", {{"content-type", "Application/JSON \t; charset=utf-8"}}, 401},
      {R"({"code":"x","machine_id":"m"})", {{"content-type", "application/+JSON"}}, 401},
      {R"({"code":"x","machine_id":"m"})", {{"content-type", "text/x+json"}}, 415},
      {R"({"code":"x","machine_id":"m"})", {{"content-type", "application/jso"}}, 415},
      {"{nope", json_type, 400},
      {R"({"code":"x","machine_id":""})", json_type, 400},
      {R"({"code":"x","machine_id":")" + std::string(65, 'm') + "\"}", json_type, 400},
      {std::string(1000, ' '), json_type, 400},
      {std::string(1001, ' '), json_type, 413},
      {std::string(1001, ' '), {{"content-type", "application/json"}, {"content-length", "+1001"}}, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40) + " " + (c.headers.size() > 1 ? c.headers[1].second : ""));
    auto r = s.call(http::verb::post, "/machine/pair", c.body, c.headers);
    EXPECT_EQ(r.result_int(), c.status) << c.body.substr(0, 60);
  }
}

// The status line the hub answers `head` (and `body`, sent after it) with;
// empty when it closes without one.
std::string raw_status(uint16_t port, const std::string& head, const std::string& body = {}) {
  asio::io_context cio;
  tcp::socket sock(cio);
  sock.connect({asio::ip::address_v4::loopback(), port});
  read_deadline(sock);
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(head), ec);
  if (!body.empty()) asio::write(sock, asio::buffer(body), ec);
  std::string got;
  char buf[4096];
  for (;;) {
    std::size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
    if (got.find("\r\n") != std::string::npos) break;
  }
  return got.substr(0, got.find("\r\n"));
}

TEST(HubRoutes, OversizedBodiesAndHeadersAreAnswered) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  const std::string start = "POST /machine/send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  // Announced past the limit: answered before any of the body is sent.
  EXPECT_EQ(raw_status(s.port, start + "Content-Length: 3000000\r\n\r\n"), "HTTP/1.1 413 Payload Too Large");
  std::string chunk(1 << 20, 'x');
  std::string chunked;
  for (int i = 0; i < 3; ++i) chunked += fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(raw_status(s.port, start + "Transfer-Encoding: chunked\r\n\r\n", chunked),
            "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(raw_status(s.port, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large");
}

// Everything the hub writes back to `request` until it closes the connection;
// `half_close` ends the client's side once the request is sent.
std::string raw_exchange(uint16_t port, const std::string& request, bool half_close) {
  asio::io_context cio;
  tcp::socket sock(cio);
  sock.connect({asio::ip::address_v4::loopback(), port});
  // Past the hub's own wait for a head, which ends an idle connection.
  timeval tv{15, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(request), ec);
  if (half_close) sock.shutdown(tcp::socket::shutdown_send, ec);
  std::string got;
  char buf[4096];
  for (;;) {
    std::size_t n = sock.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) break;
    if (ec) return got + "<no end: " + ec.message() + ">";
  }
  return got;
}

struct RawCase {
  std::string name;
  std::string request;
  std::string answer;
  bool half_close = false;
};

// Malformed and edge requests, each on its own connection, and the bytes the
// hub answers them with (nothing when it only closes): versions, keep-alive and
// close, pipelining, HEAD, chunked bodies, the limits, what the parser refuses.
TEST(HubRequests, EdgeAndMalformedRequestsGetTheirAnswers) {
  using namespace std::string_literals;
  corvane_testing::TempDir home;
  HubServer s(home.path());
  const std::string tok = s.hub->token();
  const std::string pair_body = R"({"code":"x"})";
  const std::string machine = "Content-Type: application/json\r\nX-Tavik-Machine-Id: m9\r\nAuthorization: Bearer " + tok + "\r\n";
  const std::string chunked_pair = "5;ext=1\r\n{\"cod\r\n7\r\ne\":\"x\"}\r\n0\r\nX-Trailer: t\r\n\r\n";
  const RawCase cases[] = {
      {"1.0 closes", "GET /nope HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"1.0 kept alive", "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /nope HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\nHTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"1.1 close", "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /nope HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"pipelined and HEAD", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\nHEAD /install.sh HTTP/1.1\r\n\r\n"
                             "GET /install.sh HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\nHTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 104\r\n\r\nHTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 104\r\n\r\necho 'tavik: this install link is invalid or has expired; copy a new one from the web page' >&2; exit 1\n"},
      {"HEAD of a 405", "HEAD /machine/poll HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nallow: POST\r\nContent-Length: 0\r\n\r\n"},
      {"body then the next request",
       fmt::format("POST /machine/pair HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                   pair_body.size(), pair_body) + "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 422 Unprocessable Entity\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 105\r\n\r\nFailed to deserialize the JSON body into the target type: missing field `machine_id` at line 1 column 12\nHTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"body on a GET", "GET /install.sh HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /nope HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 104\r\n\r\necho 'tavik: this install link is invalid or has expired; copy a new one from the web page' >&2; exit 1\nHTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"chunked body", "POST /machine/pair HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunked_pair + "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 422 Unprocessable Entity\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 105\r\n\r\nFailed to deserialize the JSON body into the target type: missing field `machine_id` at line 1 column 12\nHTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"chunked send", "POST /machine/send HTTP/1.1\r\n" + machine + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                       "f\r\n{\"messages\":[]}\r\n0\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"poll in 1.0", "POST /machine/poll HTTP/1.0\r\n" + machine + "Content-Length: 13\r\n\r\n{\"wait_ms\":0}",
       "HTTP/1.0 409 Conflict\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n\r\nsend hello first"},
      {"poll not json", "POST /machine/poll HTTP/1.1\r\n" + machine + "Content-Length: 5\r\nConnection: close\r\n\r\n{nope",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 41\r\n\r\nFailed to parse the request body as JSON\n"},
      {"expect 100-continue", fmt::format("POST /machine/pair HTTP/1.1\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n"
                                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}", pair_body.size(), pair_body),
       "HTTP/1.1 422 Unprocessable Entity\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 105\r\n\r\nFailed to deserialize the JSON body into the target type: missing field `machine_id` at line 1 column 12\n"},
      {"a head longer than the first read", "GET /install.sh HTTP/1.1\r\nX-Long: " + std::string(600, 'a') +
                                                "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 104\r\n\r\necho 'tavik: this install link is invalid or has expired; copy a new one from the web page' >&2; exit 1\n"},
      {"leading empty line", "\r\nGET /nope HTTP/1.1\r\nConnection: close\r\n\r\n",
       ""},
      {"not http", "NOT HTTP\r\n\r\n",
       ""},
      {"version 2.0", "GET /nope HTTP/2.0\r\nConnection: close\r\n\r\n",
       ""},
      {"version 1.2", "GET /nope HTTP/1.2\r\nConnection: close\r\n\r\n",
       ""},
      {"bare LF", "GET /nope HTTP/1.1\nConnection: close\n\n",
       ""},
      {"folded field", "GET /nope HTTP/1.1\r\nX-A: a\r\n b\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"space in a name", "GET /nope HTTP/1.1\r\nBad Name: x\r\nConnection: close\r\n\r\n",
       ""},
      {"line without colon", "GET /nope HTTP/1.1\r\nNoColon\r\nConnection: close\r\n\r\n",
       ""},
      {"NUL in a value", "GET /nope HTTP/1.1\r\nX-A: a\0b\r\nConnection: close\r\n\r\n"s,
       ""},
      {"8-bit value", "GET /nope HTTP/1.1\r\nX-A: \xc3\xa9\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"length not digits", "POST /machine/pair HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"two lengths", "POST /machine/pair HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       ""},
      {"length and chunked", "POST /machine/pair HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       ""},
      {"gzip coding", "POST /machine/pair HTTP/1.1\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 55\r\n\r\nExpected request with `Content-Type: application/json`\n"},
      {"bad chunk size", "POST /machine/pair HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       ""},
      {"length past the limit", "POST /machine/send HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n\r\nlength limit exceeded\n"},
      {"header past the limit", "GET /nope HTTP/1.1\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n\r\nheader fields too large\n"},
      {"absolute target", "GET http://x/nope HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"unknown method", "BREW /machine/poll HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nallow: POST\r\nContent-Length: 0\r\n\r\n"},
      {"lower-case method", "get /nope HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"query and upgrade refusal", "GET /ws/ui?token=" + tok + " HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 44\r\n\r\nConnection header did not include 'upgrade'\n"},
      {"upgrade without a token", "GET /ws/ui HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                                  "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\nHTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"ended inside the head", "GET /nope HTTP/1.1\r\nHo",
       "", true},
      {"ended inside the body", "POST /machine/pair HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       "", true},
  };

  ASSERT_GT(std::size(cases), 30u);
  for (const auto& c : cases) EXPECT_EQ(raw_exchange(s.port, c.request, c.half_close), c.answer) << c.name;
}

// Whether the hub ends `s` within `wait`: its end of the stream is read.
bool ended_within(tcp::socket& s, std::chrono::milliseconds wait) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char c;
  return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) == 0;
}

// A connection that does not finish its head, and one kept alive that sends no
// next request, are both closed once the wait for a head is over on the hub's
// clock, and not before.
TEST(HubRequests, SlowOrIdleConnectionsAreClosed) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  auto started = std::chrono::steady_clock::now();
  asio::io_context cio;
  tcp::socket partial(cio), idle(cio);
  for (auto* sock : {&partial, &idle}) sock->connect({asio::ip::address_v4::loopback(), s.port});
  asio::write(partial, asio::buffer(std::string("GET /nope HTTP/1.1\r\nHo")));
  // The idle one has its answer before the wait for its next head starts.
  asio::write(idle, asio::buffer(std::string("GET /nope HTTP/1.1\r\n\r\n")));
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{idle.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << answer;
    ssize_t n = ::recv(idle.native_handle(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  // The reaper and both waits for a head.
  ASSERT_TRUE(s.clock->wait_for_sleepers(3, 10s));
  s.clock->advance(base::async::kRequestWait - 1ms);
  EXPECT_FALSE(ended_within(partial, 200ms));
  EXPECT_FALSE(ended_within(idle, 0ms));
  s.clock->advance(1ms);
  EXPECT_TRUE(ended_within(partial, 10'000ms));
  // The idle one's wait began once its answer was written, which the hub may
  // have reached only after the first step of the clock.
  if (!ended_within(idle, 0ms)) s.clock->advance(base::async::kRequestWait);
  EXPECT_TRUE(ended_within(idle, 10'000ms));
  // Closed by the hub's clock, not by a wait in real time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, base::async::kRequestWait);
}

TEST(HubPairing, HttpCodeIsSingleUseAndExpires) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  auto [code, exp] = s.hub->new_code();
  std::vector<std::pair<std::string, std::string>> h{{"content-type", "application/json"}};
  std::string id64(64, 'm');
  // A bad machine id leaves the code usable.
  EXPECT_EQ(s.call(http::verb::post, "/machine/pair", json{{"code", code}, {"machine_id", id64 + "x"}}.dump(), h).result_int(), 400u);
  auto ok = s.call(http::verb::post, "/machine/pair", json{{"code", code}, {"machine_id", id64}}.dump(), h);
  ASSERT_EQ(ok.result_int(), 200u);
  json body = json::parse(ok.body());
  EXPECT_EQ(body["max_body"], nullptr);
  EXPECT_EQ(body["token"].get<std::string>().size(), 71u);
  EXPECT_EQ(s.call(http::verb::post, "/machine/pair", json{{"code", code}, {"machine_id", id64}}.dump(), h).result_int(), 401u);
  auto [late, e2] = s.hub->new_code();
  s.clock->advance(601s);
  EXPECT_EQ(s.call(http::verb::post, "/machine/pair", json{{"code", late}, {"machine_id", "m"}}.dump(), h).result_int(), 401u);

  // The record on disk: the digest, never the token.
  json file = json::parse(corvane_testing::read_file(home.path() / "hub.json"));
  EXPECT_EQ(file["machines"][id64]["token_sha256"], base::crypto::sha256_hex(body["token"].get<std::string>()));
  EXPECT_EQ(corvane_testing::read_file(home.path() / "hub.json").find(body["token"].get<std::string>()), std::string::npos);
}

TEST(HubMachineSocket, PairThenLinkThenRelay) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  auto [code, exp] = s.hub->new_code();
  std::string token;
  {
    WsClient pairing(s.port, "/ws/machine?code=" + code + "&machine_id=m1");
    ASSERT_FALSE(pairing.ec) << pairing.ec.message();
    json paired = pairing.read();
    EXPECT_EQ(paired["type"], "paired");
    token = paired["token"];
    EXPECT_TRUE(pairing.ends());
  }
  {
    WsClient again(s.port, "/ws/machine?code=" + code + "&machine_id=m1");
    EXPECT_TRUE(again.ec) << "a used code is refused";
  }
  WsClient page(s.port, ui_target(s));
  ASSERT_FALSE(page.ec);
  json first = page.read();
  ASSERT_EQ(first["type"], "machines");
  EXPECT_EQ(first["machines"][0]["online"], false);

  WsClient machine(s.port, "/ws/machine?code=stale&token=" + token + "&machine_id=m1");
  ASSERT_FALSE(machine.ec) << "a bad code falls through to the token";
  machine.send(hello("claims-another-id", "alpha"));
  json list = page.read_type("machines");
  EXPECT_EQ(list["machines"][0]["machine_id"], "m1");
  EXPECT_EQ(list["machines"][0]["online"], true);
  EXPECT_EQ(list["machines"][0]["transport"], "ws");

  page.send({{"type", "request"}, {"id", "q1"}, {"machine_id", "m1"}, {"method", "session.list"}, {"params", json::object()}});
  json req = machine.read();
  EXPECT_EQ(req["type"], "request");
  EXPECT_EQ(req["method"], "session.list");
  EXPECT_EQ(req["id"].get<std::string>().substr(0, 1), "h");
  machine.send({{"type", "response"}, {"id", req["id"]}, {"result", json::array()}});
  json resp = page.read_type("response");
  EXPECT_EQ(resp.dump(), R"({"error":null,"id":"q1","machine_id":"m1","result":[],"type":"response"})");

  machine.send({{"type", "event"}, {"session_id", "s1"}, {"seq", 1}, {"ts", 2}, {"event", {{"kind", "text_delta"}, {"text", "hi"}}}});
  json ev = page.read_type("event");
  EXPECT_EQ(ev["machine_id"], "m1");
  EXPECT_EQ(ev["event"]["text"], "hi");

  // Revoking closes the machine's socket and forgets its token.
  page.send({{"type", "request"}, {"id", "r"}, {"method", "machines.revoke"}, {"params", {{"machine_id", "m1"}}}});
  EXPECT_TRUE(machine.ends());
  json revoked = page.read_type("response");
  EXPECT_EQ(revoked["result"], (json{{"ok", true}}));
  EXPECT_FALSE(s.hub->machine_token_ok("m1", token));
  WsClient after(s.port, "/ws/machine?token=" + token + "&machine_id=m1");
  EXPECT_TRUE(after.ec);
}

TEST(HubMachineSocket, RefusalsBeforeTheUpgrade) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  auto [code, exp] = s.hub->new_code();
  struct Case {
    std::string target;
    unsigned status;
  } cases[] = {
      {"/ws/machine?code=" + code + "&machine_id=" + std::string(65, 'm'), 400},
      {"/ws/machine?code=" + code, 400},
      {"/ws/machine?machine_id=m1", 401},
      {"/ws/machine?token=wrong&machine_id=m1", 401},
      {"/ws/ui?token=wrong", 401},
      {"/ws/ui", 401},
  };
  for (const auto& c : cases) {
    WsClient w(s.port, c.target);
    ASSERT_TRUE(w.ec) << c.target;
  }
  EXPECT_TRUE(s.hub->code_valid(code)) << "refused requests leave the code";
  WsClient hub_token(s.port, "/ws/machine?token=" + s.hub->token() + "&machine_id=any");
  EXPECT_FALSE(hub_token.ec) << "the hub's own token links any machine id";
}

// A half-open machine must not stay online for ever: no frame for 75 s ends it.
TEST(HubMachineSocket, SilentSocketIsClosedOnTheClock) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  WsClient m(s.port, "/ws/machine?token=" + s.hub->token() + "&machine_id=m1");
  ASSERT_FALSE(m.ec);
  m.send(hello("m1", "alpha"));
  ASSERT_TRUE(corvane_testing::eventually([&] { return s.hub->is_online("m1"); }));
  ASSERT_TRUE(s.clock->wait_for_sleepers(2, 5s));  // the reaper and the watchdog
  s.clock->advance(74s);
  // The frame is an answer to a page's request: the page seeing it relayed shows
  // the hub has read it (and noted its time) before the clock moves on.
  WsClient page(s.port, ui_target(s));
  page.read_type("machines");
  page.send({{"type", "request"}, {"id", "q1"}, {"machine_id", "m1"}, {"method", "session.list"}, {"params", json::object()}});
  json req = m.read();
  ASSERT_EQ(req["type"], "request") << req.dump();
  m.send({{"type", "response"}, {"id", req["id"]}, {"result", json::array()}});
  EXPECT_EQ(page.read_type("response")["id"], "q1");
  s.clock->advance(74s);
  ASSERT_TRUE(s.clock->wait_for_sleepers(2, 5s));
  EXPECT_TRUE(s.hub->is_online("m1")) << "a frame resets the wait";
  s.clock->advance(2s);
  EXPECT_TRUE(corvane_testing::eventually([&] { return !s.hub->is_online("m1"); }));
}

TEST(HubMachineSocket, NoHelloWithinTenSecondsDropsTheSocket) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  WsClient m(s.port, "/ws/machine?token=" + s.hub->token() + "&machine_id=m1");
  ASSERT_FALSE(m.ec);
  ASSERT_TRUE(s.clock->wait_for_sleepers(2, 5s));
  s.clock->advance(10s);
  EXPECT_TRUE(m.ends());
  EXPECT_FALSE(s.hub->is_online("m1"));
}

// The headers of an HTTP machine paired as `id`; none when the pairing fails.
std::vector<std::pair<std::string, std::string>> machine_headers(HubServer& s, const std::string& id) {
  auto token = s.hub->issue_token(id);
  if (!token.ok()) return {};
  return {{"content-type", "application/json"}, {"x-tavik-machine-id", id}, {"authorization", "Bearer " + token.value()}};
}

// The HTTP machine `id` of headers `h` linked by its hello, and a page that has
// seen the machine list.
std::unique_ptr<WsClient> linked_with_page(HubServer& s, const std::vector<std::pair<std::string, std::string>>& h,
                                           const std::string& id) {
  EXPECT_EQ(s.call(http::verb::post, "/machine/send", json{{"messages", {hello(id, "beta")}}}.dump(), h).result_int(), 204u);
  auto page = std::make_unique<WsClient>(s.port, ui_target(s));
  page->read_type("machines");
  return page;
}

TEST(HubHttpMachine, SendPollAndAnswer) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  auto h = machine_headers(s, "m1");
  ASSERT_FALSE(h.empty());
  auto bad = h;
  bad[2].second = "bearer " + h[2].second.substr(7);
  EXPECT_EQ(s.call(http::verb::post, "/machine/poll", "{}", bad).result_int(), 401u);
  auto early = s.call(http::verb::post, "/machine/poll", "{}", h);
  EXPECT_EQ(early.result_int(), 409u);
  EXPECT_EQ(early.body(), "send hello first");
  EXPECT_EQ(s.call(http::verb::post, "/machine/send", json{{"messages", {42, hello("m1", "beta")}}}.dump(), h).result_int(), 204u);
  EXPECT_TRUE(s.hub->is_online("m1"));
  auto empty = s.call(http::verb::post, "/machine/poll", R"({"wait_ms":0,"ack":7})", h);
  EXPECT_EQ(empty.body(), R"({"cursor":7,"max_body":null,"messages":[]})");

  WsClient page(s.port, ui_target(s));
  page.read_type("machines");
  // A poll that waits returns as soon as the request is queued.
  auto waiting = std::async(std::launch::async, [&] { return s.call(http::verb::post, "/machine/poll", R"({"wait_ms":20000})", h); });
  ASSERT_TRUE(corvane_testing::eventually([&] { return s.hub->parked_polls("m1") == 1; }, 5s));
  page.send({{"type", "request"}, {"id", "1"}, {"machine_id", "m1"}, {"method", "session.list"}});
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  json got = json::parse(waiting.get().body());
  ASSERT_EQ(got["messages"].size(), 1u);
  EXPECT_EQ(got["cursor"], 1);
  std::string rid = got["messages"][0]["id"];
  EXPECT_EQ(s.call(http::verb::post, "/machine/send",
                   json{{"messages", {{{"type", "response"}, {"id", rid}, {"result", "ok"}}}}}.dump(), h)
                .result_int(),
            204u);
  EXPECT_EQ(page.read_type("response")["result"], "ok");

  // What queued while no poll waited comes back in one answer, in order.
  page.send({{"type", "request"}, {"id", "2"}, {"machine_id", "m1"}, {"method", "session.list"}});
  page.send({{"type", "request"}, {"id", "3"}, {"machine_id", "m1"}, {"method", "machine.info"}, {"params", {{"a", "\"q\""}}}});
  ASSERT_TRUE(corvane_testing::eventually([&] { return s.hub->outbox_size("m1") == 3; }, 5s));
  auto both = s.call(http::verb::post, "/machine/poll", R"({"ack":1})", h);
  json two = json::parse(both.body());
  EXPECT_EQ(two["cursor"], 3);
  EXPECT_EQ(two["max_body"], nullptr);
  ASSERT_EQ(two["messages"].size(), 2u);
  EXPECT_EQ(two["messages"][0]["method"], "session.list");
  EXPECT_EQ(two["messages"][1]["method"], "machine.info");
  EXPECT_EQ(two["messages"][1]["params"]["a"], "\"q\"");
  EXPECT_EQ(two["messages"][1]["type"], "request");

  // Revoked while a poll waits: 401.
  auto revoked = std::async(std::launch::async, [&] { return s.call(http::verb::post, "/machine/poll", R"({"ack":3})", h); });
  ASSERT_TRUE(corvane_testing::eventually([&] { return s.hub->parked_polls("m1") == 1; }, 5s));
  page.send({{"type", "request"}, {"id", "r"}, {"method", "machines.revoke"}, {"params", {{"machine_id", "m1"}}}});
  ASSERT_EQ(revoked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(revoked.get().result_int(), 401u);
}

// A poll's answer larger than the socket takes at once, to a machine with a
// small receive window, arrives whole: the rest is written as the socket drains.
TEST(HubHttpMachine, AnswerLargerThanTheSocketTakesArrivesWhole) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  auto h = machine_headers(s, "m1");
  ASSERT_FALSE(h.empty());
  auto page = linked_with_page(s, h, "m1");
  std::string big(3 << 20, 'x');
  // Past what the kernel takes into a socket's send queue at once.
  for (const char* id : {"1", "2"})
    page->send({{"type", "request"}, {"id", id}, {"machine_id", "m1"}, {"method", "session.list"}, {"params", {{"a", big}}}});
  ASSERT_TRUE(corvane_testing::eventually([&] { return s.hub->outbox_size("m1") == 2; }, 5s));

  asio::io_context cio;
  tcp::socket sock(cio);
  sock.open(tcp::v4());
  sock.set_option(asio::socket_base::receive_buffer_size(4096));
  sock.connect({asio::ip::address_v4::loopback(), s.port});
  read_deadline(sock);
  std::string body = R"({"wait_ms":0})";
  std::string req = "POST /machine/poll HTTP/1.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  req += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  asio::write(sock, asio::buffer(req));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) got.append(buf, sock.read_some(asio::buffer(buf), ec));
  EXPECT_EQ(ec, asio::error::eof);
  std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  json answer = json::parse(got.substr(head_end + 4));
  ASSERT_EQ(answer["messages"].size(), 2u);
  EXPECT_EQ(answer["messages"][1]["params"]["a"], big);
}

// A send body as links write it (each reply in one part) is taken from its
// bytes, but only whole and authorised: a refused or broken body relays nothing.
TEST(HubHttpMachine, LinkBodiesAreCheckedWholeBeforeTheirRepliesGoOn) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  auto h = machine_headers(s, "m1");
  ASSERT_FALSE(h.empty());
  auto page_client = linked_with_page(s, h, "m1");
  WsClient& page = *page_client;
  page.send({{"type", "request"}, {"id", "7"}, {"machine_id", "m1"}, {"method", "session.list"}});
  ASSERT_TRUE(corvane_testing::eventually([&] { return s.hub->outbox_size("m1") == 1; }, 5s));
  json polled = json::parse(s.call(http::verb::post, "/machine/poll", R"({"wait_ms":0})", h).body());
  std::string rid = polled["messages"][0]["id"];
  std::string reply = R"({"type":"response","id":")" + rid + R"(","result":{"sessions":[{"id":"s1","title":"é"}]}})";
  std::string part = protocol::serialize_wire_msg(protocol::WireMsg::Part{"p", 0, 1, base::base64::encode(reply)});

  auto bad = h;
  bad[2].second = "Bearer nope";
  EXPECT_EQ(s.call(http::verb::post, "/machine/send", R"({"messages":[)" + part + "]}", bad).result_int(), 401u);
  EXPECT_EQ(s.call(http::verb::post, "/machine/send", R"({"messages":[)" + part + ",]}", h).result_int(), 400u);
  EXPECT_EQ(s.call(http::verb::post, "/machine/send", R"({"messages":[)" + part + ",42]}", h).result_int(), 204u);
  std::string got;
  for (int i = 0; i < 10 && got.find(R"("type":"response")") == std::string::npos; ++i) got = page.read_text();
  EXPECT_EQ(got,
            R"({"error":null,"id":"7","machine_id":"m1","result":{"sessions":[{"id":"s1","title":"é"}]},"type":"response"})");
}

TEST(HubRestart, PairingsAndTokenSurvive) {
  corvane_testing::TempDir home;
  std::string token, hub_token;
  {
    HubServer s(home.path());
    hub_token = s.hub->token();
    token = s.hub->issue_token("m1").value();
  }
  HubServer again(home.path());
  EXPECT_EQ(again.hub->token(), hub_token);
  EXPECT_TRUE(again.hub->machine_token_ok("m1", token));
  json list = again.hub->machines_json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["online"], false);
  std::string text = corvane_testing::read_file(home.path() / "hub.json");
  json file = json::parse(text);
  EXPECT_EQ(text.substr(0, 14), "{\n  \"token\": \"");
  EXPECT_EQ(file["machines"]["m1"].size(), 3u);
}

TEST(HubDownloads, DistFilesChecksumsAndRedirects) {
  corvane_testing::TempDir home, dist;
  dist.write("tavik-darwin-arm64", "binary bytes");
  ServeOptions o;
  o.dist = dist.path();
  o.release_url = "https://example.invalid/rel///";
  HubServer s(home.path(), o);
  auto file = s.call(http::verb::get, "/download/darwin-arm64");
  EXPECT_EQ(file.result_int(), 200u);
  EXPECT_EQ(file.body(), "binary bytes");
  EXPECT_EQ(file[http::field::content_type], "application/octet-stream");
  auto sum = s.call(http::verb::get, "/download/darwin-arm64.sha256");
  EXPECT_EQ(sum.body(), base::crypto::sha256_hex("binary bytes") + "\n");
  // A changed file gets a fresh digest.
  dist.write("tavik-darwin-arm64", "other bytes!");
  EXPECT_EQ(s.call(http::verb::get, "/download/darwin-arm64.sha256").body(), base::crypto::sha256_hex("other bytes!") + "\n");
  auto own = s.call(http::verb::get, "/download/" + own_platform());
  EXPECT_EQ(own.result_int(), 200u);
  EXPECT_EQ(own.body(), corvane_testing::read_file("/proc/self/exe"));
  auto away = s.call(http::verb::get, "/download/darwin-x64.sha256");
  EXPECT_EQ(away.result_int(), 307u);
  EXPECT_EQ(away[http::field::location], "https://example.invalid/rel/tavik-darwin-x64.sha256");
}

TEST(HubInstallScript, CodeOrTokenFillsTheScript) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  auto [code, exp] = s.hub->new_code();
  auto r = s.call(http::verb::get, "/install.sh?code=" + code + "&token=wrong");
  ASSERT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r[http::field::content_type], "text/x-shellscript; charset=utf-8");
  EXPECT_NE(r.body().find("CONNECT_ARGS=\"--code\""), std::string::npos);
  EXPECT_NE(r.body().find("CONNECT_SECRET=\"" + code + "\""), std::string::npos);
  EXPECT_NE(r.body().find("HUB_URL=\"http://127.0.0.1:" + std::to_string(s.port) + "\""), std::string::npos);
  EXPECT_TRUE(s.hub->code_valid(code)) << "fetching the script does not use the code";
  auto t = s.call(http::verb::get, "/install.sh?token=" + s.hub->token());
  EXPECT_NE(t.body().find("CONNECT_ARGS=\"--token\""), std::string::npos);
  EXPECT_NE(t.body().find("CONNECT_SECRET=\"" + s.hub->token() + "\""), std::string::npos);
  s.clock->advance(600s);
  auto expired = s.call(http::verb::get, "/install.sh?code=" + code);
  EXPECT_EQ(expired.result_int(), 401u);
  EXPECT_EQ(expired.body(),
            "echo 'tavik: this install link is invalid or has expired; copy a new one from the web page' >&2; exit 1\n");
}

TEST(HubServe, BaseUrlAndBindErrors) {
  corvane_testing::TempDir home;
  HubServer s(home.path());
  EXPECT_EQ(base_url(*s.hub, "example.com:9", "https"), "https://example.com:9");
  for (std::string_view host : {"", "a b", "a\"b", "a$b", "a`b", "a/b"}) EXPECT_EQ(base_url(*s.hub, host, ""), "http://localhost:8787");
  for (std::string_view proto : {"HTTPS", "ftp", ""}) EXPECT_EQ(base_url(*s.hub, "h:1", proto), "http://h:1");

  asio::io_context io;
  ServeOptions o;
  o.home = home.path();
  o.listen = "no-such-host.invalid:1";
  auto fut = asio::co_spawn(io, serve(o), asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fmt::format("{:#}", r.error()), "bind no-such-host.invalid:1: could not resolve to any address");
}

}  // namespace
}  // namespace runner::hub
