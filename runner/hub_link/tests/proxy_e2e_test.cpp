// End-to-end through real proxies. A hub on loopback is never proxied, so the
// test runs in a network namespace of its own and puts the hub in a second one
// behind a veth pair. The proxies send from an address of their own, and an
// nftables rule turns away everything else bound for the hub: a link that gets
// through went through a proxy.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/prerequisite.h"
#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"
#include "runner/hub_link/tests/fake_hub_process.h"
#include "testing/netns/offline.h"

namespace {

using namespace runner::testing;
using json = nlohmann::json;

constexpr const char* kSide = "10.77.0.1";   // this namespace's end; the daemon's source
constexpr const char* kProxy = "10.77.0.3";  // the proxies' source address
constexpr const char* kHub = "10.77.0.2";    // the hub's end

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  if (st != 0) out += "\n[exit " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + "]";
  return out;
}
bool ok(const std::string& cmd, std::string* out) {
  *out = sh(cmd);
  return out->find("\n[exit ") == std::string::npos;
}

// Packets the rule has turned away so far.
long rejected() {
  std::smatch m;
  std::string text = sh("nft list table ip linktest");
  if (!std::regex_search(text, m, std::regex("counter packets ([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

std::string missing_tools() {
  for (const char* t : {"/usr/bin/tinyproxy", "/usr/bin/microsocks", "/usr/sbin/nft", "/usr/bin/nsenter"})
    if (!fs::exists(t)) return std::string(t) + " is not installed (scripts/setup.sh)";
  return "";
}

std::string status(Runtime& rt) {
  return rt.run([]() -> boost::asio::awaitable<std::string> {
    auto c = co_await runner::client::Client::connect_from_home();
    if (!c) co_return "no daemon";
    auto st = co_await c->request("daemon.status", json::object());
    if (!st || !(*st)["hubs"].is_array() || (*st)["hubs"].empty()) co_return "no hubs";
    co_return (*st)["hubs"][0]["status"].get<std::string>();
  }(), 5s);
}

TEST(ProxyLinkE2E, LinksReachAHubOnlyThroughTheProxies) {
  if (auto m = missing_tools(); !m.empty()) CORVANE_PREREQUISITE_MISSING(m);
  CORVANE_RUN_TEST_OFFLINE();  // from here on: a fresh namespace with only `lo`

  TempHome home;
  corvane_testing::ScopedEnv home_env{"TAVIK_HOME", home.home.string()};
  std::uint16_t port = free_port();
  fs::path dir = home.root / "proxy";
  fs::create_directories(dir);

  // The hub waits in its own namespace until its end of the pair has its address.
  corvane_testing::ScopedEnv hub_addr{"FAKE_HUB_ADDRESS", kHub};
  FakeHub hub(home.root, port, "unused", "tok-p", 0, 0,
              {"unshare", "--net", "--", "bash", "-c",
               "for _ in $(seq 200); do ip -4 addr show dev hubside 2>/dev/null | grep -q inet && exec \"$@\"; "
               "sleep 0.05; done; echo 'hub address never came' >&2; exit 1",
               "hub-wait"});
  std::string out, hp = std::to_string(hub.pid());
  ASSERT_TRUE(ok("ip link add linkside type veth peer name hubside netns " + hp, &out)) << out;
  ASSERT_TRUE(ok("nsenter -t " + hp + " -n sh -ec 'ip link set lo up; ip addr add " + kHub +
                     "/24 dev hubside; ip link set hubside up'",
                 &out))
      << out;
  ASSERT_TRUE(ok(std::string("ip addr add ") + kSide + "/24 dev linkside && ip addr add " + kProxy +
                     "/32 dev linkside && ip link set linkside up",
                 &out))
      << out;
  std::ofstream(dir / "rules.nft") << "table ip linktest {\n chain out {\n  type filter hook output priority 0;\n"
                                   << "  ip daddr " << kHub << " tcp dport " << port << " ip saddr != " << kProxy
                                   << " counter reject with tcp reset\n }\n}\n";
  ASSERT_TRUE(ok("nft -f " + (dir / "rules.nft").string(), &out)) << out;
  ASSERT_TRUE(hub.saw("listening")) << hub.out();

  std::uint16_t tp = free_port(), sp = free_port();
  std::ofstream(dir / "tinyproxy.conf") << "Port " << tp << "\nListen 127.0.0.1\nBind " << kProxy
                                        << "\nTimeout 60\nAllow 127.0.0.1\nBasicAuth linkuser s3cret\n"
                                        << "ConnectPort " << port << "\nMaxClients 20\n";
  Child tinyproxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, dir / "tinyproxy.out");
  // As Debian ships it, a proxy tunnels only to 443 and 563 and forwards plain HTTP.
  std::uint16_t tp443 = free_port();
  std::ofstream(dir / "tinyproxy443.conf") << "Port " << tp443 << "\nListen 127.0.0.1\nBind " << kProxy
                                           << "\nTimeout 60\nAllow 127.0.0.1\nBasicAuth linkuser s3cret\n"
                                           << "ConnectPort 443\nConnectPort 563\nMaxClients 20\n";
  Child tinyproxy443({"tinyproxy", "-d", "-c", (dir / "tinyproxy443.conf").string()}, dir / "tinyproxy443.out");
  Child socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(sp), "-u", "linkuser", "-P", "s3cret", "-b",
               kProxy},
              dir / "microsocks.out");
  ASSERT_TRUE(eventually([&] { return accepts(tp) && accepts(sp) && accepts(tp443); }, 10s))
      << read_file(dir / "tinyproxy.out") << read_file(dir / "microsocks.out") << read_file(dir / "tinyproxy443.out");
  EXPECT_EQ(rejected(), 0);

  std::string hub_url = "http://" + std::string(kHub) + ":" + std::to_string(port);
  std::string http_addr = "127.0.0.1:" + std::to_string(tp);
  std::string socks_addr = "127.0.0.1:" + std::to_string(sp);
  std::string good = "http://linkuser:s3cret@" + http_addr;
  struct Case {
    const char* what;
    std::string transport, proxy;
    std::string want;  // "connected", or a status prefix
  } cases[] = {
      {"ws through CONNECT", "ws", good, "connected"},
      {"http through the proxy", "http", good, "connected"},
      {"http through SOCKS5", "http", "socks5://linkuser:s3cret@" + socks_addr, "connected"},
      {"no credentials", "ws", "http://" + http_addr,
       "error: connect: proxy " + http_addr + " refused the tunnel: HTTP/1.0 407 Proxy Authentication Required"},
      // Debian's tinyproxy answers a credential it does not know with 401.
      {"wrong credentials", "ws", "http://linkuser:wrong@" + http_addr,
       "error: connect: proxy " + http_addr + " refused the tunnel: HTTP/1.0 401 Unauthorized"},
      // One tunnel serves both links: SOCKS reaches the hub for the WebSocket link too.
      {"ws through SOCKS5", "ws", "socks5://linkuser:s3cret@" + socks_addr, "connected"},
      {"ws through SOCKS5h", "ws", "socks5h://linkuser:s3cret@" + socks_addr, "connected"},
      {"http through SOCKS5h", "http", "socks5h://linkuser:s3cret@" + socks_addr, "connected"},
      // A plain-http hub is asked through an http:// proxy directly, as a browser
      // asks: a proxy that tunnels only to 443 still carries the long-poll link.
      {"http through a proxy that tunnels only to 443", "http",
       "http://linkuser:s3cret@127.0.0.1:" + std::to_string(tp443), "connected"},
      {"ws through a proxy that tunnels only to 443", "ws", "http://linkuser:s3cret@127.0.0.1:" + std::to_string(tp443),
       "error: connect: proxy 127.0.0.1:" + std::to_string(tp443) + " refused the tunnel: HTTP/1.1 403"},
      {"http, no proxy credentials", "http", "http://" + http_addr,
       "error: POST /machine/send: HTTP 407 Proxy Authentication Required"},
      {"http, a wrong SOCKS5 password", "http", "socks5://linkuser:wrong@" + socks_addr,
       "error: POST /machine/send: connect: proxy " + socks_addr + " refused the credentials"},
      {"ws, a wrong SOCKS5 password", "ws", "socks5://linkuser:wrong@" + socks_addr,
       "error: connect: proxy " + socks_addr + " refused the credentials"},
  };
  Runtime rt;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hub lies outside loopback: the person lists it.
    home.write_config(json{{"port", 0},
                           {"hubs", json::array({json{{"url", hub_url}, {"token", "tok-p"}, {"transport", c.transport}}})},
                           {"allowed_hubs", {hub_url}}}
                          .dump());
    DaemonProcess daemon(home, {}, {{"HTTP_PROXY", c.proxy}, {"http_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},
                                    {"no_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt}});
    ASSERT_TRUE(daemon.wait_ready());
    if (c.want == "connected") {
      EXPECT_TRUE(eventually([&] { return status(rt) == "connected"; }, 15s)) << status(rt) << daemon.err();
      std::string id = "p" + std::to_string(++n);
      hub.send(R"({"type":"request","id":")" + id + R"(","method":"session.list","params":{}})");
      EXPECT_TRUE(hub.saw(R"(recv {"type":"response","id":")" + id + R"(","result":[]})")) << hub.out();
    } else {
      EXPECT_TRUE(eventually([&] { return status(rt).rfind(c.want, 0) == 0; }, 15s)) << status(rt);
    }
  }
  // Nothing tried to go around the proxies...
  EXPECT_EQ(rejected(), 0);

  // ...and the rule is live: without a proxy the link is turned away.
  home.write_config(
      json{{"port", 0}, {"hubs", json::array({json{{"url", hub_url}, {"token", "tok-p"}}})}, {"allowed_hubs", {hub_url}}}
          .dump());
  DaemonProcess direct(home, {}, {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                                  {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt}});
  ASSERT_TRUE(direct.wait_ready());
  EXPECT_TRUE(eventually([&] { return status(rt).rfind("error: connect: Connection refused", 0) == 0; }, 15s))
      << status(rt);
  EXPECT_GT(rejected(), 0);
}

}  // namespace
