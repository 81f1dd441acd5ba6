// The long-poll link's HTTP client against a scripted HTTP/1.1 server on
// loopback: kept connections, the one re-send, the answer's bounds.
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"
#include "runner/hub_link/http_client.h"

namespace runner::hub_link {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the server does with one request on a connection.
struct Step {
  std::string answer;  // written back
  bool close = false;  // then the connection ends
};

std::string ok_answer(const std::string& body, const std::string& extra = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}", extra,
                     body.size(), body);
}

// Connection i follows script[i]; a request past its script ends the
// connection unanswered. Records "connection:request line" and each head.
class ScriptedHub {
 public:
  explicit ScriptedHub(std::vector<std::vector<Step>> script)
      : script_(std::move(script)), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this] {
      for (std::size_t i = 0;; ++i) {
        boost::system::error_code ec;
        auto s = std::make_shared<tcp::socket>(io_);
        acc_.accept(*s, ec);
        if (ec || stop_) return;
        std::vector<Step> steps = i < script_.size() ? script_[i] : std::vector<Step>{};
        conns_.emplace_back([this, s, i, steps] { serve(*s, i, steps); });
      }
    });
  }
  ~ScriptedHub() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // Unblocks the accept.
      tcp::socket poke(io_);
      poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    th_.join();
    // The client is gone by now: each connection has ended or ends at its read.
    for (auto& t : conns_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::string first_head() {
    std::lock_guard lock(m_);
    return head_;
  }

 private:
  void serve(tcp::socket& s, std::size_t i, const std::vector<Step>& steps) {
    boost::system::error_code ec;
    asio::streambuf buf;
    for (std::size_t k = 0;; ++k) {
      std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()), ec);
      buf.consume(length);
      {
        std::lock_guard lock(m_);
        if (head_.empty()) head_ = head;
        seen_.push_back(fmt::format("{}:{}", i, head.substr(0, head.find("\r\n"))));
      }
      if (k >= steps.size()) return;
      asio::write(s, asio::buffer(steps[k].answer), ec);
      if (ec || steps[k].close) return;
    }
  }

  std::vector<std::vector<Step>> script_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::thread th_;
  std::vector<std::thread> conns_;
  std::mutex m_;
  std::vector<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::string head_;
};

EnvLookup no_env() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// Two POSTs one after another on one client.
std::vector<std::string> two_posts(runner::testing::Runtime& rt, const Http& http) {
  std::vector<std::string> out;
  for (const char* path : {"/machine/poll", "/machine/send"}) {
    auto r = rt.run(http.post_body(path, "{}", 5000ms), 20s);
    out.push_back(r.ok() ? r.value->dump() : fmt::format("{:#}", r.error.error));
  }
  return out;
}

TEST(HubHttpClient, AKeptConnectionIsReopenedOnlyWhenNoAnswerByteCame) {
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"a\":";
  struct Case {
    const char* what;
    std::vector<std::vector<Step>> script;
    std::vector<std::string> want;  // the two POSTs' outcomes
    std::vector<std::string> seen;  // "connection:request line" as the hub saw them
  } cases[] = {
      {"kept between requests",
       {{{ok_answer("1")}, {ok_answer("2")}}},
       {"1", "2"},
       {"0:POST /machine/poll HTTP/1.1", "0:POST /machine/send HTTP/1.1"}},
      {"closed while idle: a fresh connection",
       {{{ok_answer("1"), true}}, {{ok_answer("2")}}},
       {"1", "2"},
       {"0:POST /machine/poll HTTP/1.1", "1:POST /machine/send HTTP/1.1"}},
      {"closed on the request before any answer: sent once more",
       {{{ok_answer("1")}}, {{ok_answer("2")}}},
       {"1", "2"},
       {"0:POST /machine/poll HTTP/1.1", "0:POST /machine/send HTTP/1.1", "1:POST /machine/send HTTP/1.1"}},
      {"closed after part of the answer: the POST's error",
       {{{ok_answer("1")}, {partial, true}}, {{ok_answer("2")}}},
       {"1", "POST /machine/send: partial message"},
       {"0:POST /machine/poll HTTP/1.1", "0:POST /machine/send HTTP/1.1"}},
      {"Connection: close honoured",
       {{{ok_answer("1", "Connection: close\r\n")}, {ok_answer("\"stale\"")}}, {{ok_answer("2")}}},
       {"1", "2"},
       {"0:POST /machine/poll HTTP/1.1", "1:POST /machine/send HTTP/1.1"}},
      {"a fresh connection that fails is not tried again",
       {{{ok_answer("1")}}, {}, {{ok_answer("3")}}},
       {"1", "POST /machine/send: hub closed the connection"},
       {"0:POST /machine/poll HTTP/1.1", "0:POST /machine/send HTTP/1.1", "1:POST /machine/send HTTP/1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHub hub(c.script);
    // First made, last gone: the client's sockets end before their context.
    runner::testing::Runtime rt;
    auto http = Http::make(hub.url(), "m-1", std::string("tok"), no_env());
    ASSERT_TRUE(http) << http.error().chain();
    EXPECT_EQ(two_posts(rt, *http), c.want);
    EXPECT_EQ(hub.seen(), c.seen);
  }
}

TEST(HubHttpClient, TheRequestCarriesTheLinksHeadersAndBody) {
  ScriptedHub hub({{{ok_answer("{}")}}});
  // First made, last gone: the client's sockets end before their context.
  runner::testing::Runtime rt;
  auto http = Http::make(hub.url() + "/", "m-1", std::string("tok"), no_env());
  ASSERT_TRUE(http);
  auto r = rt.run(http->post_body("/machine/send", "{\"x\":1}", 5000ms), 20s);
  ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error.error);
  std::string head = hub.first_head();
  EXPECT_EQ(head, "POST /machine/send HTTP/1.1\r\nHost: 127.0.0.1:" + hub.url().substr(hub.url().rfind(':') + 1) +
                      "\r\nAccept: */*\r\nx-tavik-machine-id: m-1\r\ncontent-type: application/json\r\n"
                      "Authorization: Bearer tok\r\nContent-Length: 7\r\n\r\n");
}

// A plain-http hub behind an http:// proxy is asked through the proxy itself,
// in the absolute form with the proxy's credentials, as any HTTP client asks:
// no tunnel, which many proxies open only to 443.
TEST(HubHttpClient, APlainHubBehindAnHttpProxyIsAskedThroughTheProxy) {
  ScriptedHub proxy({{{ok_answer("{}")}}});
  runner::testing::Runtime rt;
  std::string proxy_url = "http://us%40er:p%3Ass@127.0.0.1:" + proxy.url().substr(proxy.url().rfind(':') + 1);
  EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY" || name == "http_proxy") return proxy_url;
    return std::nullopt;
  };
  auto http = Http::make("http://hub.example:8080/base", "m-1", std::string("tok"), env);
  ASSERT_TRUE(http) << http.error().chain();
  auto r = rt.run(http->post_body("/machine/send", "{\"x\":1}", 5000ms), 20s);
  ASSERT_TRUE(r.ok()) << fmt::format("{:#}", r.error.error);
  EXPECT_EQ(proxy.first_head(),
            "POST http://hub.example:8080/base/machine/send HTTP/1.1\r\nHost: hub.example:8080\r\nAccept: */*\r\n"
            "x-tavik-machine-id: m-1\r\ncontent-type: application/json\r\nProxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n"
            "Authorization: Bearer tok\r\nContent-Length: 7\r\n\r\n");
}

TEST(HubHttpClient, AnAnswerOverTheLimitIsRefused) {
  // Chunked, so only the body's own length can tell.
  std::string chunk(1u << 20, ' ');
  std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 65; ++i) answer += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  answer += "0\r\n\r\n";
  ScriptedHub hub({{{answer, true}}});
  // First made, last gone: the client's sockets end before their context.
  runner::testing::Runtime rt;
  auto http = Http::make(hub.url(), "m-1", std::string("tok"), no_env());
  ASSERT_TRUE(http);
  auto r = rt.run(http->post_body("/machine/poll", "{}", 20000ms), 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fmt::format("{:#}", r.error.error), "POST /machine/poll: reply larger than 67108864 bytes");
}

}  // namespace
}  // namespace runner::hub_link
