// The realtime WebSocket's choice of proxy: the no-proxy list and the proxy
// address, as the desktop's HTTP clients read them.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "desktop-core/speech/ws_proxy.h"

namespace desktop_core::speech::ws_proxy {
namespace {

TEST(WsProxy, TheProxyAddressGivesTheRouteOrATextWithoutTheAddress) {
  struct Case {
    const char* address;
    std::string host, port, authorization;  // the route, or
    std::string text;                       // the refusal
  };
  const std::string basic = "Basic " + base::base64::encode("ada:s3cr@t");
  const std::vector<Case> cases = {
      {"http://proxy.local:3128", "proxy.local", "3128", "", ""},
      {"HTTP://proxy.local:3128/", "proxy.local", "3128", "", ""},
      {"proxy.local:8080", "proxy.local", "8080", "", ""},
      {"http://proxy.local", "proxy.local", "1080", "", ""},
      {"http://[::1]:3128", "::1", "3128", "", ""},
      {"http://ada:s3cr%40t@proxy.local:3128", "proxy.local", "3128", basic, ""},
      {"http://ada@proxy.local:3128", "proxy.local", "3128", "Basic " + base::base64::encode("ada:"), ""},
      {"socks5://ada:s3cr%40t@proxy.local:1080", "", "", "", "unsupported proxy scheme (socks5)"},
      {"https://proxy.local:443", "", "", "", "unsupported proxy scheme (https)"},
      {"http://[::1:3128", "", "", "", "the proxy address is not a URL"},
      {"http://ada:s3cr%40t@proxy local:3128", "", "", "", "the proxy address is not a URL"},
      {"http://proxy.local:99999", "", "", "", "the proxy address has no valid port"},
      {"http://proxy.local:", "", "", "", "the proxy address has no valid port"},
      {"http://proxy.local:65536", "", "", "", "the proxy address has no valid port"},
      {"http://proxy.local:0", "", "", "", "the proxy address has no valid port"},
      {"http://proxy.local:08080", "proxy.local", "8080", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    net::http::ProxySettings s;
    s.http_proxy = c.address;
    Choice got = choose(s, false, "speech.example.com");
    if (!c.text.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.text);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Route>(got));
    const Route& r = std::get<Route>(got);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.authorization.value_or(""), c.authorization);
  }
}

TEST(WsProxy, WssTakesTheHttpsProxyWsTheHttpOneAndListedHostsGoDirect) {
  net::http::ProxySettings s;
  s.https_proxy = "http://secure.proxy:1";
  s.http_proxy = "http://plain.proxy:2";
  s.no_proxy = "internal.example.com";
  auto host_of = [](const Choice& c) { return std::holds_alternative<Route>(c) ? std::get<Route>(c).host : ""; };
  EXPECT_EQ(host_of(choose(s, true, "speech.example.com")), "secure.proxy");
  EXPECT_EQ(host_of(choose(s, false, "speech.example.com")), "plain.proxy");
  EXPECT_TRUE(std::holds_alternative<Direct>(choose(s, true, "eu.internal.example.com")));
  // The list is read by base::no_proxy: blanks, "*." and ports as everywhere else.
  s.no_proxy = "other.org *.internal.example.com:8443";
  EXPECT_TRUE(std::holds_alternative<Direct>(choose(s, true, "eu.internal.example.com", "8443")));
  EXPECT_EQ(host_of(choose(s, true, "eu.internal.example.com", "443")), "secure.proxy");
  s.no_proxy = "internal.example.com";
  s.https_proxy.clear();
  EXPECT_TRUE(std::holds_alternative<Direct>(choose(s, true, "speech.example.com")));
  // Loopback goes direct whatever the list says, as in the HTTP clients.
  s.https_proxy = "http://secure.proxy:1";
  s.no_proxy.clear();
  for (const char* host : {"127.0.0.1", "127.8.9.1", "::1", "[::1]", "localhost", "speech.localhost"})
    EXPECT_TRUE(std::holds_alternative<Direct>(choose(s, true, host))) << host;
  // A bad address is no reason to go direct, even for a host that would be listed later.
  s.https_proxy = "socks5://x";
  EXPECT_TRUE(std::holds_alternative<std::string>(choose(s, true, "speech.example.com")));
}

TEST(WsProxy, TheTunnelsTargetBracketsAnIpv6Host) {
  EXPECT_EQ(authority("speech.example.com", "443"), "speech.example.com:443");
  EXPECT_EQ(authority("::1", "8443"), "[::1]:8443");
  EXPECT_EQ(authority("[::1]", "8443"), "[::1]:8443");
  EXPECT_EQ(authority("127.0.0.1", "80"), "127.0.0.1:80");
}

}  // namespace
}  // namespace desktop_core::speech::ws_proxy
