#include "runner/hub_link/proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace runner::hub_link {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyTarget, HostPortAndTls) {
  struct Case {
    const char* url;
    ProxyTarget want;
  } cases[] = {
      {"wss://hub.example:8443/ws/machine?token=x", {"hub.example", 8443, true}},
      {"https://[2001:db8::1]/x", {"2001:db8::1", 443, true}},
      {"ws://[::1]:9000", {"::1", 9000, false}},
      {"http://user:pw@host:+81/a", {"host", 81, false}},
      {"http://host:99999", {"host", 80, false}},
      {"ws://host?x=1", {"host", 80, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = target(c.url);
    ASSERT_TRUE(t) << t.error().chain();
    EXPECT_EQ(*t, c.want);
  }
  for (const char* bad : {"ftp://h", "hub:80", "WSS://h"}) {
    auto t = target(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().chain(), std::string("not a ws(s) or http(s) url: ") + bad);
  }
}

TEST(ProxyFor, VariablesLoopbackAndExceptions) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    ProxyTarget t;
    std::optional<std::string> want;
  } cases[] = {
      {"upper case first", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:1"}}, {"h", 443, true}, "http://a:1"},
      {"empty upper is unset", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:1"}}, {"h", 443, true}, "http://b:1"},
      {"plain target ignores https", {{"HTTPS_PROXY", "http://a:1"}}, {"h", 80, false}, std::nullopt},
      {"all_proxy fallback", {{"HTTPS_PROXY", "http://a:1"}, {"all_proxy", "http://c:1"}}, {"h", 80, false},
       "http://c:1"},
      {"localhost", {{"HTTP_PROXY", "http://a:1"}}, {"LocalHost", 80, false}, std::nullopt},
      {"127 net", {{"HTTP_PROXY", "http://a:1"}}, {"127.0.0.2", 80, false}, std::nullopt},
      {"ipv6 loopback", {{"HTTP_PROXY", "http://a:1"}}, {"::1", 80, false}, std::nullopt},
      {"no_proxy domain", {{"HTTP_PROXY", "p"}, {"NO_PROXY", " .Corp.Example:8080 "}}, {"a.corp.example", 8080, false},
       std::nullopt},
      {"no_proxy port is the entry's only port", {{"HTTP_PROXY", "p"}, {"NO_PROXY", "corp.example:8080"}},
       {"a.corp.example", 80, false}, "p"},
      {"no_proxy blanks and ranges", {{"HTTP_PROXY", "p"}, {"NO_PROXY", "x.org 10.0.0.0/8"}}, {"10.9.8.7", 80, false},
       std::nullopt},
      {"no_proxy exact", {{"HTTP_PROXY", "p"}, {"no_proxy", "corp.example"}}, {"corp.example", 80, false},
       std::nullopt},
      {"no_proxy suffix only at a dot", {{"HTTP_PROXY", "p"}, {"NO_PROXY", "corp.example"}},
       {"evilcorp.example", 80, false}, "p"},
      {"no_proxy star", {{"HTTP_PROXY", "p"}, {"NO_PROXY", "x, *"}}, {"any", 80, false}, std::nullopt},
      {"value kept as read", {{"HTTP_PROXY", " Http://P:1 "}}, {"h", 80, false}, " Http://P:1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(proxy_for(c.t, env_of(c.env)), c.want);
  }
}

TEST(ConnectTunnel, RequestTextAndProxyForms) {
  struct Case {
    const char* proxy;
    ProxyTarget t;
    const char* address;
    const char* request;
  } cases[] = {
      {"http://proxy:3128", {"hub.example", 443, true}, "proxy:3128",
       "CONNECT hub.example:443 HTTP/1.1\r\nHost: hub.example:443\r\n\r\n"},
      // An IPv6 target is bracketed, or the port would read as part of the address.
      {"proxy:3128", {"2001:db8::1", 443, true}, "proxy:3128",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {"http://us%40er:p%3Aw@proxy:8080/", {"h", 80, false}, "proxy:8080",
       "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\nProxy-Authorization: Basic dXNAZXI6cDp3\r\n\r\n"},
      {"bare", {"h", 80, false}, "bare:80", "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto p = parse_tunnel_proxy(c.proxy);
    ASSERT_TRUE(p) << p.error().chain();
    EXPECT_EQ(p->address, c.address);
    EXPECT_EQ(connect_request(*p, c.t), c.request);
  }
  auto socks = parse_tunnel_proxy("SOCKS5h://u:p@proxy");
  ASSERT_TRUE(socks) << socks.error().chain();
  EXPECT_EQ(socks->scheme, "socks5h");
  EXPECT_EQ(socks->address, "proxy:1080");
  EXPECT_EQ(socks->userinfo, "u:p");
  auto https = parse_tunnel_proxy("https://proxy:443");
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().chain(), "unsupported proxy scheme `https` (only http:// and SOCKS proxies)");
}

TEST(ClientProxyUrl, SchemeOnlyWhereThereIsOne) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // A host with a port is not a scheme: "proxy.corp:3128" gets the http:// default.
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"proxy.corp", "http://proxy.corp"},
      {"http://u:p@proxy:8080", "http://u:p@proxy:8080"},
      {"socks5://proxy", "socks5://proxy:1080"},
      {"socks5h://u@proxy/", "socks5h://u@proxy:1080/"},
      {"socks5://proxy:9050", "socks5://proxy:9050"},
  };
  for (const auto& c : cases) {
    auto r = client_proxy_url(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  auto bad = client_proxy_url("http://:80");
  ASSERT_FALSE(bad);
  EXPECT_EQ(fmt::format("{}", bad.error()), "proxy http://:80");
}

TEST(PercentDecode, EscapesAndStrayPercent) {
  EXPECT_EQ(percent_decode("a%40b%zz%4"), "a@b%zz%4");
  EXPECT_EQ(percent_decode("%2f%2F"), "//");
  EXPECT_EQ(base64("user:pass"), "dXNlcjpwYXNz");
}

}  // namespace
}  // namespace runner::hub_link
