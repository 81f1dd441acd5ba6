/*
 * Drives perform against real sockets on loopback and checks both ends: the Outcome the caller
 * gets and the request bytes the peer received. OneShotServer answers on its own thread, with the
 * same fixed reply for each connection, and keeps the latest request, so a test calls perform
 * first and reads request() after it. The stalled case uses a bare listener instead, and the proxy
 * rules are also checked without a network, through a lookup over a map.
 */
#include "base/http/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/loopback.h"
#include "testing/support/support.h"

namespace {

using base::http::Outcome;

// One HTTP/1.1 server on loopback answering every connection with `reply`
// (a whole response text) after reading the request head and its body.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    auto l = corvane_testing::listen_loopback();
    fd_ = l.fd;
    port = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // The thread must be gone before fd_ is closed, or serve could poll a number that another open
    // has taken over.
    done_.store(true);
    thread_.join();
    ::close(fd_);
  }
  std::string request() {
    std::lock_guard<std::mutex> l(mu_);
    return request_;
  }
  std::uint16_t port = 0;

 private:
  // Serves one connection at a time until done_ is set. The short poll is what lets the loop see
  // done_ with no client connecting.
  void serve() {
    while (!done_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      // The head, then as much body as it declares.
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t want = 0;
        auto cl = got.find("Content-Length: ");
        // The name is matched in this exact spelling and only inside the head; 16 is the length of
        // "Content-Length: ". stoul stops at the line end, and without the header want stays 0.
        if (cl != std::string::npos && cl < end) want = std::stoul(got.substr(cl + 16));
        // The 4 is the blank line's "\r\n\r\n". With end at 100 and a body of 7, the request is
        // complete at 111 bytes.
        if (got.size() >= end + 4 + want) break;
      }
      {
        // Stored before the reply goes out, so once perform has returned with a response,
        // request() gives the request that it answered. Later connections overwrite it.
        std::lock_guard<std::mutex> l(mu_);
        request_ = got;
      }
      std::size_t off = 0;
      // send may take only part of the reply. MSG_NOSIGNAL turns a client that hung up early, as
      // after TooLarge, into an error here instead of a SIGPIPE that ends the test program.
      while (off < reply_.size()) {
        ssize_t w = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

// Before these copies became one, the machine tools, the updater and crash
// reports let libcurl read the proxy variables and ignored NO_PROXY, while the
// hub link read them itself: now every client reads them one way.
TEST(ProxyFromEnv, OneRuleForEveryClient) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool tls;
    const char* host;
    std::uint16_t port;
    std::optional<std::string> want;
  };
  // The first matching variable wins and NO_PROXY is applied after it. An entry "example" covers
  // hub.example as a parent domain, while "hub.example:8080" leaves port 443 on the proxy.
  const Case cases[] = {
      {"nothing set", {}, true, "hub.example", 443, std::nullopt},
      {"https variable for tls", {{"HTTPS_PROXY", "p:1"}, {"HTTP_PROXY", "q:2"}}, true, "hub.example", 443, "p:1"},
      {"http variable without tls", {{"HTTPS_PROXY", "p:1"}, {"HTTP_PROXY", "q:2"}}, false, "hub.example", 80, "q:2"},
      {"lower case when upper is unset", {{"https_proxy", "p:1"}}, true, "hub.example", 443, "p:1"},
      {"upper case first", {{"HTTPS_PROXY", "P:1"}, {"https_proxy", "p:1"}}, true, "hub.example", 443, "P:1"},
      {"all_proxy last", {{"ALL_PROXY", "a:3"}}, false, "hub.example", 80, "a:3"},
      {"NO_PROXY names the host", {{"ALL_PROXY", "a:3"}, {"NO_PROXY", "example"}}, true, "hub.example", 443,
       std::nullopt},
      {"blank separated NO_PROXY", {{"ALL_PROXY", "a:3"}, {"NO_PROXY", "corp.test  hub.example"}}, true,
       "hub.example", 443, std::nullopt},
      {"CIDR in NO_PROXY", {{"ALL_PROXY", "a:3"}, {"no_proxy", "10.0.0.0/8"}}, false, "10.1.2.3", 80, std::nullopt},
      {"NO_PROXY port elsewhere", {{"ALL_PROXY", "a:3"}, {"NO_PROXY", "hub.example:8080"}}, true, "hub.example", 443,
       "a:3"},
      {"loopback never", {{"ALL_PROXY", "a:3"}}, false, "127.0.0.1", 80, std::nullopt},
      {"IPv6 loopback never", {{"ALL_PROXY", "a:3"}}, false, "::1", 80, std::nullopt},
  };
  for (const auto& c : cases) {
    // Answers from the case's own map, so the variables of the machine running the test have no
    // effect.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(base::http::proxy_from_env(c.tls, c.host, c.port, env), c.want) << c.what;
  }
}

// The environment's proxy carries a request for a host it names, and NO_PROXY
// sends the same request direct (where the name does not resolve).
TEST(Perform, UsesTheEnvironmentsProxyUnlessNoProxySaysDirect) {
  OneShotServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  corvane_testing::EnvScope env;
  // Proxy variables already set on the machine could change the result, so they go first.
  // http_proxy and NO_PROXY get their values right after.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy", "no_proxy"})
    env.unset(v);
  env.set("http_proxy", "127.0.0.1:" + std::to_string(proxy.port));
  env.set("NO_PROXY", "");

  base::http::Request req;
  // Names under .invalid never resolve, so a 200 can only have come through the proxy, and a
  // direct try must fail at the lookup.
  req.url = "http://release.invalid/latest";
  req.connect_timeout_ms = 5000;
  req.total_timeout_ms = 10000;
  std::string body;
  req.on_data = [&](std::string_view piece) -> base::Result<void> {
    body.append(piece);
    return {};
  };
  Outcome out = base::http::perform(req);
  ASSERT_EQ(out.kind, Outcome::Kind::Done) << out.detail;
  EXPECT_EQ(out.head.status, 200);
  EXPECT_EQ(out.head.status_text, "200 OK");
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(proxy.request().rfind("GET http://release.invalid/latest HTTP/1.1\r\n", 0), 0u) << proxy.request();

  // perform reads the environment anew on each call, so the same req now goes direct. The blank
  // after the comma is part of the check, and the failed lookup gives Connect.
  env.set("NO_PROXY", "localhost, .invalid");
  out = base::http::perform(req);
  EXPECT_EQ(out.kind, Outcome::Kind::Connect) << out.detail;
}

TEST(Perform, BodyOverTheCapEndsAsTooLarge) {
  struct Case {
    const char* what;
    std::string reply;
  };
  // Both replies carry 11 bytes. The first declares them, so libcurl can refuse it from the head;
  // the second has no length and ends only with the connection, so on_body must count.
  const Case cases[] = {
      {"declared", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world"},
      {"streamed", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    base::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port) + "/x";
    req.max_body = 10;
    std::string body;
    req.on_data = [&](std::string_view piece) -> base::Result<void> {
      body.append(piece);
      return {};
    };
    req.max_body = 10;
    body.clear();
    Outcome out = base::http::perform(req);
    EXPECT_EQ(out.kind, Outcome::Kind::TooLarge) << c.what;
    EXPECT_LE(body.size(), 10u) << c.what;
    // A body of exactly the limit passes, since only more than max_body is too large.
    req.max_body = 11;
    body.clear();
    out = base::http::perform(req);
    EXPECT_EQ(out.kind, Outcome::Kind::Done) << c.what;
    EXPECT_EQ(body, "hello world") << c.what;
  }
}

TEST(Perform, SendsAHeldBodyAndReportsTheRedirect) {
  OneShotServer server("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
  base::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server.port) + "/in";
  req.headers = {{"content-type", "application/json"}};
  req.user_agent = "probe/1";
  req.body = std::string("{\"a\":1}");
  // The same Request goes out twice: perform takes it by const reference and must leave the body
  // in place.
  for (int round = 0; round < 2; ++round) {
    Outcome out = base::http::perform(req);
    ASSERT_EQ(out.kind, Outcome::Kind::Done) << out.detail;
    EXPECT_EQ(out.head.status, 302);
    EXPECT_EQ(out.head.headers.at("location"), "/elsewhere");
    EXPECT_EQ(out.redirect_url, "http://127.0.0.1:" + std::to_string(server.port) + "/elsewhere");
    std::string got = server.request();
    EXPECT_EQ(got.rfind("POST /in HTTP/1.1\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("User-Agent: probe/1\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("content-type: application/json\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 7), "{\"a\":1}");
  }
}

// A stop flag (the awaiting task went away) ends a transfer the peer never
// answers, long before its time limit.
TEST(Perform, StopFlagEndsAStalledTransfer) {
  auto l = corvane_testing::listen_loopback();  // connections wait in the backlog, never answered
  ASSERT_GE(l.fd, 0);
  // Set before the start, so the first callback that looks at it ends the transfer.
  std::atomic<bool> stop{true};
  base::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(l.port) + "/";
  // Far above the 60 seconds checked below, so a Timeout within that time comes from the flag and
  // not from this limit.
  req.total_timeout_ms = 120000;
  auto start = std::chrono::steady_clock::now();
  Outcome out = base::http::perform(req, &stop);
  ::close(l.fd);
  EXPECT_EQ(out.kind, Outcome::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace

namespace {

// Transfers one after another, some sharing one pool of connections: each
// request carries what it sets and nothing of the one before it (no header,
// credential, body, method, agent or body limit).
TEST(Perform, EachRequestCarriesNothingOfTheOneBefore) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The PUT and the DELETE take this pool and the others run without one, so both ways are
  // covered. The server closes each connection after its reply.
  auto connections = std::make_shared<base::http::Connections>();
  std::string url = "http://127.0.0.1:" + std::to_string(server.port);
  std::string streamed = "streamed-body";
  struct Case {
    std::string what;
    std::function<void(base::http::Request&)> set;
    Outcome::Kind kind;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // Each text here appears in the first request, so finding one in a later request means that
  // something was carried over.
  const std::vector<std::string> first_marks = {"Authorization", "Bearer s3cret", "X-One", "probe/1", "PUT",
                                                 "streamed-body"};
  auto with_first = [&](std::string more) {
    auto v = first_marks;
    v.push_back(std::move(more));
    return v;
  };
  const std::vector<Case> cases = {
      {"a PUT with credentials, headers, an agent and a streamed body",
       [&](base::http::Request& r) {
         r.method = "PUT";
         r.url = url + "/put";
         r.headers = {{"Authorization", "Bearer s3cret"}, {"X-One", "1"}};
         r.user_agent = "probe/1";
         r.body_size = streamed.size();
         // sent belongs to this reader, and set makes a new reader for each request, so the second
         // round sends the body again. The first call gives all 13 bytes if cap allows; a later
         // one gives 0.
         r.body_reader = [&, sent = false](char* buf, std::size_t cap) mutable -> base::Result<std::size_t> {
           if (sent) return std::size_t{0};
           sent = true;
           std::size_t n = std::min(cap, streamed.size());
           std::copy_n(streamed.data(), n, buf);
           return n;
         };
         r.connections = connections;
       },
       Outcome::Kind::Done, {"PUT /put HTTP/1.1\r\n", "Authorization: Bearer s3cret\r\n", "X-One: 1\r\n",
                             "User-Agent: probe/1\r\n", "streamed-body"}, {"100-continue"}},
      {"a bare GET", [&](base::http::Request& r) { r.url = url + "/get"; }, Outcome::Kind::Done,
       {"GET /get HTTP/1.1\r\n"}, first_marks},
      {"a POST with a held body and a body limit under the answer",
       [&](base::http::Request& r) {
         r.method = "POST";
         r.url = url + "/post";
         r.headers = {{"X-Two", "2"}};
         r.body = std::string("{\"held\":1}");
         // The answer "ok" declares 2 bytes, one over this limit. The server has recorded the
         // request by then, so has and lacks still apply.
         r.max_body = 1;
       },
       Outcome::Kind::TooLarge, {"POST /post HTTP/1.1\r\n", "X-Two: 2\r\n", "{\"held\":1}"}, with_first("100-continue")},
      {"a DELETE with no body after it, and no limit",
       [&](base::http::Request& r) {
         r.method = "DELETE";
         r.url = url + "/delete";
         r.connections = connections;
       },
       Outcome::Kind::Done, {"DELETE /delete HTTP/1.1\r\n"}, {"X-Two", "held", "Content-Length", "POST"}},
      {"a GET after it", [&](base::http::Request& r) { r.url = url + "/again"; }, Outcome::Kind::Done,
       {"GET /again HTTP/1.1\r\n"}, {"DELETE", "X-Two", "Authorization"}},
  };
  // The second round puts the PUT after other requests as well, with a pool that has been used.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      base::http::Request req;
      std::string body;
      req.on_data = [&body](std::string_view piece) -> base::Result<void> {
        body.append(piece);
        return {};
      };
      c.set(req);
      Outcome out = base::http::perform(req);
      EXPECT_EQ(out.kind, c.kind) << c.what << ": " << out.detail;
      if (c.kind == Outcome::Kind::Done) {
        EXPECT_EQ(body, "ok") << c.what;
      }
      std::string got = server.request();
      for (const auto& s : c.has) EXPECT_NE(got.find(s), std::string::npos) << c.what << " lacks " << s << ":\n" << got;
      for (const auto& s : c.lacks) EXPECT_EQ(got.find(s), std::string::npos) << c.what << " carries " << s << ":\n" << got;
    }
  }
}

}  // namespace
