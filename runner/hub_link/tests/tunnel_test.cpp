// The CONNECT tunnel against a scripted proxy on loopback.
#include <memory>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"
#include "runner/hub_link/proxy.h"

namespace runner::hub_link {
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

// An open tunnel carries bytes to the far side unchanged; a failed one gives
// `error` ("{}" standing for the proxy's address).
void expect_tunnel(base::Result<tcp::socket>& r, const std::string& error, const std::string& address) {
  if (error.empty()) {
    ASSERT_TRUE(r) << r.error().chain();
    asio::write(*r, asio::buffer(std::string("ping")));
    char back[4];
    asio::read(*r, asio::buffer(back));
    EXPECT_EQ(std::string(back, 4), "ping");
    r->close();
    return;
  }
  ASSERT_FALSE(r);
  std::string want = error;
  want.replace(want.find("{}"), 2, address);
  EXPECT_EQ(r.error().chain(), want);
}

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
      // Any success status opens a tunnel; lines may end in a bare LF; a blank line may come first.
      {"another success status", "HTTP/1.1 201 Created\r\n\r\n", "", {"h", 80, false}, "", ""},
      {"bare line feeds", "HTTP/1.0 200 OK\nVia: x\n\n", "", {"h", 80, false}, "", ""},
      {"blank line first", "\r\nHTTP/1.1 200 OK\r\n\r\n", "", {"h", 80, false}, "", ""},
      {"not an HTTP answer", "SSH-2.0 200 x\r\n\r\n", "", {"h", 80, false},
       "proxy {} refused the tunnel: SSH-2.0 200 x", ""},
      {"control characters shown as ?", "HTTP/1.1 403 \x1b[31mno\r\n\r\n", "", {"h", 80, false},
       "proxy {} refused the tunnel: HTTP/1.1 403 ?[31mno", ""},
      {"long refusal cut", "HTTP/1.1 502 " + std::string(500, 'x') + "\r\n\r\n", "", {"h", 80, false},
       "proxy {} refused the tunnel: HTTP/1.1 502 " + std::string(200 - 13, 'x'), ""},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", "", {"h", 80, false},
       "proxy {} answered with a head longer than 16384 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy proxy(c.reply);
    runner::testing::Runtime rt;
    std::string url = "http://" + c.user + proxy.address() + "/";
    auto r = rt.run(connect_tunnel(url, c.target), 10s);
    expect_tunnel(r, c.error, proxy.address());
    if (!c.head_has.empty()) {
      // The head is read by the proxy thread; it is complete once the tunnel answered.
      EXPECT_NE(proxy.head().find(c.head_has), std::string::npos) << proxy.head();
    }
  }
}

// A SOCKS4 proxy: reads the request up to its user id (and the name, for 4a),
// answers `code` and then echoes.
class Socks4Proxy {
 public:
  explicit Socks4Proxy(unsigned char code) : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this, code] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acc_.accept(s, ec);
      if (ec) return;
      char fixed[8];
      asio::read(s, asio::buffer(fixed), ec);
      request_.assign(fixed, 8);
      int strings = fixed[4] == 0 && fixed[5] == 0 && fixed[6] == 0 && fixed[7] != 0 ? 2 : 1;
      char c = 0;
      while (!ec && strings > 0) {
        asio::read(s, asio::buffer(&c, 1), ec);
        request_.push_back(c);
        if (c == 0) --strings;
      }
      const char reply[8] = {0, static_cast<char>(code), 0, 0, 0, 0, 0, 0};
      asio::write(s, asio::buffer(reply), ec);
      char buf[64];
      while (!ec) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (!ec) asio::write(s, asio::buffer(buf, n), ec);
      }
    });
  }
  ~Socks4Proxy() {
    if (th_.joinable()) th_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the proxy read, once the client has gone.
  std::string request() {
    th_.join();
    return request_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::thread th_;
  std::string request_;
};

TEST(Tunnel, Socks4CarriesTheAddressAndSocks4aTheName) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string scheme, user;
    ProxyTarget target;
    unsigned char code;
    std::string request;  // as the proxy read it
    std::string error;    // empty: the tunnel opens; "{}" stands for the proxy address
  } cases[] = {
      {"socks4, an address", "socks4", "", {"10.1.2.3", 8080, false}, 90, "\x04\x01\x1f\x90\x0a\x01\x02\x03\x00"s, ""},
      {"socks4, a user id", "socks4", "u%40x@", {"10.1.2.3", 80, false}, 90, "\x04\x01\x00\x50\x0a\x01\x02\x03u@x\x00"s,
       ""},
      {"socks4a, a name", "socks4a", "", {"hub.example", 443, true}, 90,
       "\x04\x01\x01\xbb\x00\x00\x00\x01\x00hub.example\x00"s, ""},
      {"refused", "socks4a", "", {"hub.example", 443, true}, 91, "\x04\x01\x01\xbb\x00\x00\x00\x01\x00hub.example\x00"s,
       "proxy {} refused the tunnel: SOCKS4 reply 91"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto proxy = std::make_unique<Socks4Proxy>(c.code);
    runner::testing::Runtime rt;
    auto r = rt.run(connect_tunnel(c.scheme + "://" + c.user + proxy->address(), c.target), 10s);
    expect_tunnel(r, c.error, proxy->address());
    EXPECT_EQ(proxy->request(), c.request);
  }
}

TEST(Tunnel, RefusedBeforeAnyAnswer) {
  runner::testing::Runtime rt;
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
}  // namespace runner::hub_link
