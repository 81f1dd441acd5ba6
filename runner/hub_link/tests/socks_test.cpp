// The replies of SOCKS 4 and 5 proxies: the reader alone, and the tunnel
// against a scripted proxy on loopback sending what real proxies send.
#include <memory>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"
#include "runner/hub_link/proxy.h"
#include "runner/hub_link/socks_reply.h"

namespace runner::hub_link {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Of = SocksReply::Of;

// "{}" in an expected message stands for the proxy's address.
std::string with_address(std::string text, const std::string& address) {
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, address);
  return text;
}

TEST(SocksReply, TakesExactlyTheReplyAndSaysWhatItMeans) {
  struct Case {
    const char* what;
    Of of;
    bool credentials;
    std::string bytes;  // what the proxy sent, with the tunnel's first bytes after the reply
    std::size_t taken;
    std::string verdict;  // "" granted, "login", or the error
  } cases[] = {
      {"socks4 granted", Of::socks4, false, "\x00\x5a\x01\xbb\x0a\x00\x00\x01tunnel"s, 8, ""},
      {"socks4 refused", Of::socks4, false, "\x00\x5b\x00\x00\x00\x00\x00\x00"s, 8, "proxy {} refused the tunnel: SOCKS4 reply 91"},
      {"socks4 version 4", Of::socks4, false, "\x04\x5a\x00\x00\x00\x00\x00\x00"s, 8, "proxy {} is not a SOCKS4 proxy"},
      {"socks4 cut short", Of::socks4, false, "\x00\x5a\x00"s, 3, "proxy {} closed the connection"},
      {"no method needed", Of::socks5_method, false, "\x05\x00tunnel"s, 2, ""},
      {"login asked and offered", Of::socks5_method, true, "\x05\x02"s, 2, "login"},
      {"login asked, none offered", Of::socks5_method, false, "\x05\x02"s, 2, "proxy {} refused the tunnel: it asks for credentials"},
      {"no method acceptable", Of::socks5_method, true, "\x05\xff"s, 2, "proxy {} refused the tunnel: no acceptable authentication method"},
      {"login granted", Of::socks5_login, false, "\x01\x00tunnel"s, 2, ""},
      {"login refused", Of::socks5_login, false, "\x01\x01"s, 2, "proxy {} refused the credentials"},
      {"ipv4 bound", Of::socks5_connect, false, "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38tunnel"s, 10, ""},
      {"ipv6 bound", Of::socks5_connect, false, "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x04\x38tunnel", 22, ""},
      {"name bound", Of::socks5_connect, false, "\x05\x00\x00\x03\x05proxy\x04\x38tunnel"s, 12, ""},
      {"empty name bound", Of::socks5_connect, false, "\x05\x00\x00\x03\x00\x04\x38tunnel"s, 7, ""},
      {"refused: its address is not read", Of::socks5_connect, false, "\x05\x04\x00\x01tunnel"s, 4, "proxy {} refused the tunnel: host unreachable"},
      {"version 0", Of::socks5_connect, false, "\x00\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s, 4, "proxy {} is not a SOCKS5 proxy"},
      {"unknown address type", Of::socks5_connect, false, "\x05\x00\x00\x09tunnel"s, 4, "proxy {} is not a SOCKS5 proxy"},
      {"name cut short", Of::socks5_connect, false, "\x05\x00\x00\x03\x0bprox"s, 9, "proxy {} closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole, and a byte at a time: the same.
    for (bool bytewise : {false, true}) {
      SocksReply r(c.of, c.credentials);
      std::size_t taken = 0;
      if (bytewise)
        for (char b : c.bytes) taken += r.take(std::string_view(&b, 1));
      else
        taken = r.take(c.bytes);
      EXPECT_EQ(taken, c.taken);
      EXPECT_EQ(r.bytes(), c.bytes.substr(0, c.taken));
      auto v = r.verdict("proxy:1");
      std::string got = v ? (r.login_next() ? "login" : "") : v.error().message();
      EXPECT_EQ(got, with_address(c.verdict, "proxy:1"));
    }
  }
}

// What a scripted proxy answers at each step; an empty answer closes the
// connection there. After the answer to CONNECT it echoes the tunnel.
struct Script {
  std::string method;   // SOCKS5: the answer to the greeting
  std::string login;    // SOCKS5: the answer to the user name and password, when asked
  std::string connect;  // the answer to CONNECT, and whatever the tunnel carries first
  bool bytewise = false;  // each answer written one byte at a time
  bool cut = false;       // the connection closes right after the last answer given
};

// Accepts one connection and reads each request in its own format (SOCKS4 or
// 5, as its first byte says) before it answers as scripted.
class SocksProxy {
 public:
  explicit SocksProxy(Script script) : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~SocksProxy() {
    boost::system::error_code ec;
    acc_.close(ec);
    th_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(const Script& script) {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acc_.accept(s, ec);
    if (ec) return;
    auto read = [&](std::size_t n) {
      std::string out(n, '\0');
      asio::read(s, asio::buffer(out), ec);
      return ec ? std::string() : out;
    };
    // False when the connection ends here.
    auto answer = [&](const std::string& bytes, bool last) {
      if (bytes.empty()) return false;
      if (!script.bytewise) {
        asio::write(s, asio::buffer(bytes), ec);
      } else {
        for (std::size_t i = 0; i < bytes.size() && !ec; ++i) asio::write(s, asio::buffer(&bytes[i], 1), ec);
      }
      return !ec && !(last && script.cut);
    };
    std::string first = read(1);
    if (first == "\x04"s) {
      std::string fixed = read(7);
      if (fixed.size() != 7) return;
      int strings = fixed[3] == 0 && fixed[4] == 0 && fixed[5] == 0 && fixed[6] != 0 ? 2 : 1;
      while (!ec && strings > 0)
        if (read(1) == "\0"s) --strings;
    } else if (first == "\x05"s) {
      std::string count = read(1);
      if (count.empty()) return;
      std::string methods = read(static_cast<unsigned char>(count[0]));
      if (!answer(script.method, script.login.empty() && script.connect.empty())) return;
      if (script.method == "\x05\x02"s && methods.find('\x02') != std::string::npos) {
        (void)read(1);
        std::string user = read(1);
        if (user.empty()) return;
        (void)read(static_cast<unsigned char>(user[0]));
        std::string pass = read(1);
        if (pass.empty()) return;
        (void)read(static_cast<unsigned char>(pass[0]));
        if (!answer(script.login, script.connect.empty())) return;
      }
      std::string head = read(4);
      if (head.size() != 4) return;
      std::size_t address = head[3] == 1 ? 4 : 16;
      if (head[3] == 3) {
        std::string length = read(1);
        if (length.empty()) return;
        address = static_cast<unsigned char>(length[0]);
      }
      (void)read(address + 2);
    } else {
      return;
    }
    if (ec || !answer(script.connect, true)) return;
    char buf[64];
    while (!ec) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (!ec) asio::write(s, asio::buffer(buf, n), ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::thread th_;
};

// The tunnel is open when the far side's first bytes arrive as the proxy sent
// them after its reply (none consumed by the reader) and an echo comes back.
void expect_open(base::Result<tcp::socket>& r, const std::string& first) {
  ASSERT_TRUE(r) << r.error().chain();
  std::string got(first.size(), '\0');
  asio::read(*r, asio::buffer(got));
  EXPECT_EQ(got, first);
  asio::write(*r, asio::buffer("ping"s));
  char back[4];
  asio::read(*r, asio::buffer(back));
  EXPECT_EQ(std::string(back, 4), "ping");
}

TEST(SocksTunnel, RepliesOfRealProxies) {
  const std::string granted_v4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;
  struct Case {
    std::string what, scheme, user;
    Script script;
    std::string error;  // empty: the tunnel opens, carrying "early" first; "{}": the proxy's address
  };
  std::vector<Case> cases = {
      {"granted, an IPv4 address bound", "socks5h", "", {"\x05\x00"s, "", granted_v4 + "early"}, ""},
      {"granted, an IPv6 address bound", "socks5h", "",
       {"\x05\x00"s, "", "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x04\x38" + "early"}, ""},
      {"granted, a name of its own length bound", "socks5h", "",
       {"\x05\x00"s, "", "\x05\x00\x00\x03\x0bproxy.local\x04\x38"s + "early"}, ""},
      {"granted, an empty name bound", "socks5h", "", {"\x05\x00"s, "", "\x05\x00\x00\x03\x00\x04\x38"s + "early"}, ""},
      {"granted in one-byte pieces", "socks5h", "",
       {"\x05\x00"s, "", "\x05\x00\x00\x03\x0bproxy.local\x04\x38"s + "early", true}, ""},
      {"granted to an IP literal", "socks5", "", {"\x05\x00"s, "", granted_v4 + "early"}, ""},
      {"login granted", "socks5h", "user:pw@", {"\x05\x02"s, "\x01\x00"s, granted_v4 + "early"}, ""},
      {"login granted with version 5", "socks5h", "user:pw@", {"\x05\x02"s, "\x05\x00"s, granted_v4 + "early"}, ""},
      {"login refused", "socks5h", "user:bad@", {"\x05\x02"s, "\x01\x01"s, ""}, "proxy {} refused the credentials"},
      {"credentials asked, none given", "socks5h", "", {"\x05\x02"s, "", ""},
       "proxy {} refused the tunnel: it asks for credentials"},
      {"no method acceptable", "socks5h", "user:pw@", {"\x05\xff"s, "", ""},
       "proxy {} refused the tunnel: no acceptable authentication method"},
      {"method cut short", "socks5h", "", {"\x05"s, "", "", false, true}, "proxy {} closed the connection"},
      {"answer cut short in the bound name", "socks5h", "", {"\x05\x00"s, "", "\x05\x00\x00\x03\x0bprox"s, false, true},
       "proxy {} closed the connection"},
      {"answer cut short in the port", "socks5h", "", {"\x05\x00"s, "", "\x05\x00\x00\x01\x7f\x00\x00\x01\x04"s, false, true},
       "proxy {} closed the connection"},
      {"an HTTP answer", "socks5h", "", {"HTTP/1.1 400 Bad Request\r\n\r\n"s, "", ""},
       "proxy {} is not a SOCKS5 proxy"},
      {"an answer to CONNECT of version 0", "socks5h", "", {"\x05\x00"s, "", "\x00\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s},
       "proxy {} is not a SOCKS5 proxy"},
      {"an unknown address type", "socks5h", "", {"\x05\x00"s, "", "\x05\x00\x00\x07"s + std::string(8, '\0')},
       "proxy {} is not a SOCKS5 proxy"},
      {"socks4 granted", "socks4a", "", {"", "", "\x00\x5a\x01\xbb\x00\x00\x00\x00"s + "early"}, ""},
      {"socks4 granted in one-byte pieces", "socks4a", "", {"", "", "\x00\x5a\x01\xbb\x00\x00\x00\x00"s + "early", true}, ""},
      {"socks4 refused", "socks4a", "", {"", "", "\x00\x5b\x00\x00\x00\x00\x00\x00"s},
       "proxy {} refused the tunnel: SOCKS4 reply 91"},
      {"socks4 without identd", "socks4", "", {"", "", "\x00\x5c\x00\x00\x00\x00\x00\x00"s},
       "proxy {} refused the tunnel: SOCKS4 reply 92: the proxy could not reach an identd on this machine"},
      {"socks4 identd mismatch", "socks4", "u@", {"", "", "\x00\x5d\x00\x00\x00\x00\x00\x00"s},
       "proxy {} refused the tunnel: SOCKS4 reply 93: the proxy's identd check did not match the user"},
      {"socks4 reply of version 4", "socks4a", "", {"", "", "\x04\x5a\x00\x00\x00\x00\x00\x00"s},
       "proxy {} is not a SOCKS4 proxy"},
      {"socks4 answered in HTTP", "socks4a", "", {"", "", "HTTP/1.0 400 Bad Request\r\n\r\n"s},
       "proxy {} is not a SOCKS4 proxy"},
      {"socks4 cut short", "socks4a", "", {"", "", "\x00\x5a\x00"s, true, true}, "proxy {} closed the connection"},
  };
  // Each refusal code of SOCKS5 with its reason.
  const std::pair<char, const char*> refusals[] = {
      {1, "general failure"},      {2, "connection not allowed by ruleset"}, {3, "network unreachable"},
      {4, "host unreachable"},     {5, "connection refused"},                {6, "TTL expired"},
      {7, "command not supported"}, {8, "address type not supported"},       {9, "SOCKS5 reply 9"}};
  for (auto [code, reason] : refusals)
    cases.push_back({std::string("refused: ") + reason, "socks5h", "",
                     {"\x05\x00"s, "", "\x05"s + code + "\x00\x01\x00\x00\x00\x00\x00\x00"s},
                     std::string("proxy {} refused the tunnel: ") + reason});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocksProxy proxy(c.script);
    runner::testing::Runtime rt;
    ProxyTarget target{c.scheme == "socks5" || c.scheme == "socks4" ? "127.0.0.1" : "hub.example", 443, true};
    auto r = rt.run(connect_tunnel(c.scheme + "://" + c.user + proxy.address(), target), 60s);
    if (c.error.empty()) {
      expect_open(r, "early");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), with_address(c.error, proxy.address()));
    }
  }
}

}  // namespace
}  // namespace runner::hub_link
