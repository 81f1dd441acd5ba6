// The CONNECT tunnel against a scripted proxy on loopback.
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "tavik/daemon/tests/support.h"
#include "tavik/link/proxy.h"

namespace tavik::link {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts one connection, reads the request head, answers `reply` and then
// echoes whatever follows (or closes at once when `reply` is empty).
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string reply) : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this, reply] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acc_.accept(s, ec);
      if (ec) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      head_.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      if (reply.empty()) return;
      asio::write(s, asio::buffer(reply), ec);
      char c[64];
      while (!ec) {
        size_t n = s.read_some(asio::buffer(c), ec);
        if (!ec) asio::write(s, asio::buffer(c, n), ec);
      }
    });
  }
  ~ScriptedProxy() {
    boost::system::error_code ec;
    acc_.close(ec);
    th_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& head() const { return head_; }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::thread th_;
  std::string head_;
};

TEST(Tunnel, AnswersOfTheProxy) {
  struct Case {
    const char* what;
    std::string reply;
    std::string user;  // user information in the proxy URL
    ProxyTarget target;
    std::string error;  // empty: the tunnel opens; "{}" stands for the proxy address
    std::string head_has;
  } cases[] = {
      {"open", "HTTP/1.1 200 Connection established\r\n\r\n", "", {"hub.example", 8443, true}, "",
       "CONNECT hub.example:8443 HTTP/1.1\r\nHost: hub.example:8443\r\n\r\n"},
      {"ipv6 target bracketed", "HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", "", {"2001:db8::1", 443, true}, "",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"},
      {"credentials", "HTTP/1.1 200 OK\r\n\r\n", "us%40er:pw@", {"h", 80, false}, "",
       "Proxy-Authorization: Basic dXNAZXI6cHc=\r\n"},
      {"wrong credentials", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "u:bad@", {"h", 80, false},
       "proxy {} refused the tunnel: HTTP/1.1 407 Proxy Authentication Required", ""},
      {"closed", "", "", {"h", 80, false}, "proxy {} closed the connection", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy proxy(c.reply);
    tavik::testing::Runtime rt;
    std::string url = "http://" + c.user + proxy.address() + "/";
    auto r = rt.run(connect_tunnel(url, c.target), 10s);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().chain();
      // Bytes now reach the far side unchanged.
      asio::write(*r, asio::buffer(std::string("ping")));
      char back[4];
      asio::read(*r, asio::buffer(back));
      EXPECT_EQ(std::string(back, 4), "ping");
      r->close();
    } else {
      ASSERT_FALSE(r);
      std::string want = c.error;
      want.replace(want.find("{}"), 2, proxy.address());
      EXPECT_EQ(r.error().chain(), want);
    }
    if (!c.head_has.empty()) {
      // The head is read by the proxy thread; it is complete once the tunnel answered.
      EXPECT_NE(proxy.head().find(c.head_has), std::string::npos) << proxy.head();
    }
  }
}

TEST(Tunnel, RefusedBeforeAnyAnswer) {
  tavik::testing::Runtime rt;
  auto https = rt.run(connect_tunnel("https://127.0.0.1:1", {"h", 80, false}), 10s);
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().chain(), "unsupported proxy scheme `https` (only http:// and SOCKS proxies)");
  std::uint16_t port = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto none = rt.run(connect_tunnel("127.0.0.1:" + std::to_string(port), {"h", 80, false}), 10s);
  ASSERT_FALSE(none);
  EXPECT_EQ(fmt::format("{}", none.error()), "connect to proxy 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace tavik::link
