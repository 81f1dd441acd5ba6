// End-to-end: the real daemon linked over WebSocket to the scripted fake hub on
// loopback: pairing, the stored token, requests, and a hub killed and restarted.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/netns/offline.h"
#include "testing/support/children.h"
#include "testing/support/prerequisite.h"
#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"
#include "runner/hub_link/tests/fake_hub_process.h"

namespace {

using namespace runner::testing;
using json = nlohmann::json;
using ::testing::HasSubstr;

class WsLinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    url = "http://127.0.0.1:" + std::to_string(port);
  }
  void link_config(const std::string& credential, const std::string& transport = "ws") {
    home.write_config(json{{"port", 0},
                           {"hubs", json::array({json{{"url", url}, {"pair_code", credential}, {"transport", transport}}})}}
                          .dump());
  }
  json config() const { return json::parse(read_file(home.home / "config.json")); }
  std::string status(Runtime& rt) {
    return rt.run([]() -> boost::asio::awaitable<std::string> {
      auto c = co_await runner::client::Client::connect_from_home();
      if (!c) co_return "no daemon";
      auto st = co_await c->request("daemon.status", json::object());
      if (!st || !(*st)["hubs"].is_array() || (*st)["hubs"].empty()) co_return "no hubs";
      co_return (*st)["hubs"][0]["status"].get<std::string>();
    }(), 5s);
  }

  TempHome home;
  std::uint16_t port = 0;
  std::string url;
  corvane_testing::ScopedEnv home_env{"TAVIK_HOME", home.home.string()};
  corvane_testing::ScopedEnv no_proxy{"HTTP_PROXY", nullptr};
};

TEST_F(WsLinkE2E, PairsServesAndReconnectsThroughHubRestarts) {
  FakeHub hub(home.root, port, "CODE-1", "tok-1");
  ASSERT_TRUE(hub.saw("listening"));
  link_config("CODE-1");
  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_ready());

  // Pairing stores the token, drops the code, and the link comes back with the token.
  ASSERT_TRUE(hub.saw("paired ")) << hub.out();
  ASSERT_TRUE(hub.saw("connected ")) << hub.out() << daemon.err();
  auto hub_rec = config()["hubs"][0];
  EXPECT_EQ(hub_rec["token"], "tok-1");
  EXPECT_FALSE(hub_rec.contains("pair_code") && !hub_rec["pair_code"].is_null());
  EXPECT_TRUE(hub.saw("recv {\"type\":\"hello\",\"machine\":{")) << hub.out();
  EXPECT_THAT(daemon.err(), HasSubstr("hub link " + url + ": paired"));

  // Requests run through the dispatcher under the hub's origin.
  hub.send(R"({"type":"request","id":"r1","method":"session.list","params":{}})");
  EXPECT_TRUE(hub.saw(R"(recv {"type":"response","id":"r1","result":[]})")) << hub.out();
  hub.send(R"({"type":"request","id":"r2","method":"hub.reload","params":{}})");
  EXPECT_TRUE(hub.saw(R"(recv {"type":"response","id":"r2","error":"unknown method `hub.reload`"})")) << hub.out();
  // Text that is no message is ignored; the link stays.
  hub.send(R"({"type":"bogus"})");
  hub.send(R"({"type":"request","id":"r3","method":"session.list","params":{}})");
  EXPECT_TRUE(hub.saw(R"("id":"r3")")) << hub.out();

  Runtime rt;
  EXPECT_EQ(status(rt), "connected");
  hub.kill9();
  // Back-off while the hub is gone: 1, 2, 4 seconds.
  std::vector<std::string> seen;
  bool reached = eventually([&] {
    std::string s = status(rt);
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    return s.find("retry in 4s") != std::string::npos;
  }, 15s);
  ASSERT_TRUE(reached) << ::testing::PrintToString(seen);
  std::string joined;
  for (auto& s : seen) joined += s + "\n";
  EXPECT_THAT(joined, HasSubstr("(retry in 1s)"));
  EXPECT_THAT(joined, HasSubstr("(retry in 2s)"));
  EXPECT_THAT(joined, HasSubstr("error: connect: "));

  FakeHub again(home.root, port, "unused", "tok-1");
  ASSERT_TRUE(again.saw("connected ", 15s)) << again.out();
  EXPECT_TRUE(eventually([&] { return status(rt) == "connected"; }, 5s));
  again.send(R"({"type":"request","id":"r4","method":"session.list","params":{}})");
  EXPECT_TRUE(again.saw(R"(recv {"type":"response","id":"r4","result":[]})")) << again.out();
}

// A link stored the way a person writes it by hand, with a trailing "/":
// it is the same hub, and it links.
TEST_F(WsLinkE2E, ALinkStoredWithATrailingSlashConnects) {
  FakeHub hub(home.root, port, "unused", "tok-1");
  ASSERT_TRUE(hub.saw("listening"));
  home.write_config(json{{"port", 0}, {"hubs", json::array({json{{"url", url + "/"}, {"token", "tok-1"}}})}}.dump());
  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_ready());
  Runtime rt;
  EXPECT_TRUE(eventually([&] { return status(rt) == "connected"; }, 10s)) << status(rt) << "\n" << daemon.err();
  EXPECT_TRUE(hub.saw("connected ")) << hub.out();
}

// Which hubs the product links to, through the real executable: a hub on this
// machine, or one the person lists in `allowed_hubs` of config.json; no other,
// whether `connect` names it or config.json holds its link, and a linked hub
// cannot add a hub to that list. In a namespace of its own, where `lo` can
// carry an address outside loopback.
TEST_F(WsLinkE2E, LinksOnlyToHubsThePersonAdmits) {
  CORVANE_RUN_TEST_OFFLINE();
  const std::string address = "10.77.9.1";
  ASSERT_EQ(std::system(("ip addr add " + address + "/32 dev lo").c_str()), 0);
  corvane_testing::ScopedEnv hub_address{"FAKE_HUB_ADDRESS", address};
  FakeHub hub(home.root, port, "unused", "tok-9");
  ASSERT_TRUE(hub.saw("listening")) << hub.out();
  const std::string other = "http://" + address + ":" + std::to_string(port);
  const json link = {{"url", other}, {"token", "tok-9"}, {"access", "edit"}};

  // `connect` refuses before it writes anything or starts a daemon.
  base::process::Command connect(host_exe().string());
  connect.args({"connect", other, "--token", "tok-9"});
  auto refused = corvane_testing::run_captured(std::move(connect), 20s);
  EXPECT_NE(refused.code, 0) << refused.output;
  EXPECT_THAT(refused.output,
              HasSubstr("Corvane Host links only to its own service; " + other + " is not one of them"));
  if (auto started = corvane_testing::try_read_file(home.home / "daemon.json")) {
    ADD_FAILURE() << "the refused connect started a daemon: " << *started;
    if (json d = json::parse(*started, nullptr, false); d.is_object() && d["pid"].is_number_integer())
      ::kill(d["pid"].get<pid_t>(), SIGTERM);
  }
  EXPECT_FALSE(config().contains("hubs") && !config()["hubs"].empty()) << config().dump();

  // A link written into config.json by hand is not linked either, and says why.
  home.write_config(json{{"port", 0}, {"hubs", json::array({link})}}.dump());
  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_ready());
  Runtime rt;
  EXPECT_TRUE(eventually([&] { return status(rt) == "refused: not a hub this build links to"; }, 10s))
      << status(rt);
  EXPECT_THAT(daemon.err(), HasSubstr("hub link " + other + ": not linked (Corvane Host links only to its own service)"));
  EXPECT_FALSE(hub.saw("connected ", 500ms)) << hub.out();

  // Listed by the person, it links.
  const std::string admitted = json{{"port", 0}, {"hubs", json::array({link})}, {"allowed_hubs", {other}}}.dump();
  home.write_config(admitted);
  ASSERT_TRUE(rt.run([]() -> boost::asio::awaitable<bool> {
    auto c = co_await runner::client::Client::connect_from_home();
    co_return c && static_cast<bool>(co_await c->request("hub.reload", json::object()));
  }(), 5s));
  ASSERT_TRUE(hub.saw("connected ")) << hub.out() << daemon.err();
  EXPECT_TRUE(eventually([&] { return status(rt) == "connected"; }, 5s)) << status(rt);

  // The linked hub, at an access that writes files, cannot write the list: the
  // file tools keep the host's own files from every hub, and a command needs
  // full access (where the person lets the hub run anything as them).
  const json before = config();
  const std::string file = (home.home / "config.json").string();
  json widened = before;
  widened["allowed_hubs"].push_back("https://anything.example");
  const json requests[] = {
      {{"method", "fs.write"}, {"params", {{"path", file}, {"content", widened.dump()}}}},
      {{"method", "fs.edit"}, {"params", {{"path", file}, {"old_text", "\"allowed_hubs\": ["},
                                          {"new_text", "\"allowed_hubs\": [\"https://anything.example\", "}}}},
      {{"method", "exec"}, {"params", {{"command", "sed -i 's|\"allowed_hubs\": \\[|&\"https://anything.example\", |' '" +
                                                   file + "'"}, {"timeout_ms", 20000}}}},
  };
  int n = 0;
  for (json r : requests) {
    std::string id = "w" + std::to_string(++n);
    r["type"] = "request";
    r["id"] = id;
    hub.send(r.dump());
    EXPECT_TRUE(hub.saw("recv {\"type\":\"response\",\"id\":\"" + id + "\"", 30s)) << r["method"] << "\n" << hub.out();
  }
  EXPECT_EQ(config(), before) << hub.out();
  EXPECT_FALSE(hub.saw(R"("id":"w3","result")", 100ms)) << hub.out();
}

TEST_F(WsLinkE2E, RefusedCredentialsStopTheLink) {
  FakeHub hub(home.root, port, "CODE-1", "tok-1");
  ASSERT_TRUE(hub.saw("listening"));
  link_config("WRONG");
  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_ready());
  Runtime rt;
  EXPECT_TRUE(eventually([&] { return status(rt).rfind("unauthorized: pairing code is invalid or expired", 0) == 0; },
                         10s))
      << status(rt);
  EXPECT_THAT(daemon.err(), HasSubstr("hub link " + url + ": unauthorized (pairing code is invalid or expired)"));
  // A token the hub does not know is final too.
  home.write_config(json{{"port", 0}, {"hubs", json::array({json{{"url", url}, {"token", "stale"}}})}}.dump());
  rt.run([]() -> boost::asio::awaitable<bool> {
    auto c = co_await runner::client::Client::connect_from_home();
    if (!c) co_return false;
    co_return static_cast<bool>(co_await c->request("hub.reload", json::object()));
  }(), 5s);
  EXPECT_TRUE(eventually([&] { return status(rt).rfind("unauthorized: this machine was revoked", 0) == 0; }, 10s))
      << status(rt);
}

// wss:// (and https:// for the long-poll link) to a TLS terminator in front of
// the hub: each link verifies the hub's certificate for its host name against
// the CA named by SSL_CERT_FILE.
TEST_F(WsLinkE2E, WssVerifiesTheHubAgainstTheGivenCa) {
  if (!fs::exists("/usr/bin/stunnel4")) CORVANE_PREREQUISITE_MISSING("stunnel4 is not installed (scripts/setup.sh)");
  fs::path dir = home.root / "tls";
  fs::create_directories(dir);
  make_certs(dir);
  // The hub holds its port before the tunnel's is picked, so the two cannot be one.
  FakeHub hub(home.root, port, "unused", "tok-s");
  ASSERT_TRUE(hub.saw("listening")) << hub.out();
  std::uint16_t tls_port = free_port();
  std::ofstream(dir / "stunnel.conf") << "foreground = yes\npid =\n[hub]\naccept = 127.0.0.1:" << tls_port
                                      << "\nconnect = 127.0.0.1:" << port << "\ncert = " << (dir / "srv.pem").string()
                                      << "\nkey = " << (dir / "srv.key").string() << "\n";
  Child tunnel({"stunnel4", (dir / "stunnel.conf").string()}, dir / "stunnel.out");
  ASSERT_TRUE(eventually([&] { return accepts(tls_port); }, 30s)) << read_file(dir / "stunnel.out");
  auto connections = [&] {
    std::string out = hub.out();
    int n = 0;
    for (auto p = out.find("connected "); p != std::string::npos; p = out.find("connected ", p + 1)) ++n;
    return n;
  };
  struct Case {
    const char* what;
    std::string transport, host, ca;
    bool links;
  } cases[] = {
      // A CA that did not sign the hub's certificate: the attempt fails in TLS and is retried.
      {"ws, another CA", "ws", "localhost", "other.pem", false},
      {"http, another CA", "http", "localhost", "other.pem", false},
      // The certificate names localhost, not the address.
      {"ws, a name the certificate lacks", "ws", "127.0.0.1", "ca.pem", false},
      {"http, a name the certificate lacks", "http", "127.0.0.1", "ca.pem", false},
      {"ws, the right CA", "ws", "localhost", "ca.pem", true},
      {"http, the right CA", "http", "localhost", "ca.pem", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tls_url = "https://" + c.host + ":" + std::to_string(tls_port);
    home.write_config(
        json{{"port", 0}, {"hubs", json::array({json{{"url", tls_url}, {"token", "tok-s"}, {"transport", c.transport}}})}}
            .dump());
    int before = connections();
    DaemonProcess daemon(home, {}, {{"SSL_CERT_FILE", (dir / c.ca).string()}});
    ASSERT_TRUE(daemon.wait_ready());
    Runtime rt;
    if (!c.links) {
      EXPECT_TRUE(eventually([&] { return status(rt).find("certificate verify failed") != std::string::npos; }, 10s))
          << status(rt);
      EXPECT_EQ(connections(), before);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return connections() > before; }, 15s)) << hub.out() << daemon.err();
    std::string id = "t" + std::to_string(++n);
    hub.send(R"({"type":"request","id":")" + id + R"(","method":"session.list","params":{}})");
    EXPECT_TRUE(hub.saw(R"(recv {"type":"response","id":")" + id + R"(","result":[]})")) << hub.out();
  }
}

// Long poll with a hub that takes small bodies: the hello and the replies go
// out in parts, and a 413 makes the link cut the refused message again smaller.
TEST_F(WsLinkE2E, HttpLinkSplitsMessagesAndShrinksAfter413) {
  FakeHub hub(home.root, port, "CODE-H", "tok-h", /*limit=*/3000, /*advertise=*/0);
  ASSERT_TRUE(hub.saw("listening"));
  link_config("CODE-H", "http");
  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_ready());
  ASSERT_TRUE(hub.saw("paired ")) << hub.out() << daemon.err();
  ASSERT_TRUE(hub.saw("connected http", 20s)) << hub.out() << daemon.err();
  EXPECT_TRUE(eventually([&] { return daemon.err().find("hub link " + url + ": connected (http)") != std::string::npos; }))
      << daemon.err();
  EXPECT_EQ(config()["hubs"][0]["token"], "tok-h");

  hub.send(R"({"type":"request","id":"r1","method":"session.list","params":{}})");
  EXPECT_TRUE(hub.saw(R"(recv {"type":"response","id":"r1","result":[]})")) << hub.out();
  // An error reply that echoes a 12000-byte method name is far over the hub's limit.
  std::string name(12000, 'm');
  hub.send(R"({"type":"request","id":"big","method":")" + name + R"(","params":{}})");
  EXPECT_TRUE(hub.saw(R"(recv {"type":"response","id":"big","error":"unknown method `)" + name + R"(`"})", 20s))
      << hub.out().substr(0, 2000) << daemon.err();
  EXPECT_THAT(hub.out(), HasSubstr("too large "));
  Runtime rt;
  EXPECT_EQ(status(rt), "connected");
}

// A hub restarted during an HTTP link opens a new outbox numbered from 1; the
// link's old cursor must not acknowledge (and so delete) its first requests.
TEST_F(WsLinkE2E, HttpLinkAnswersTheFirstRequestAfterAHubRestart) {
  home.write_config(json{{"port", 0},
                         {"hubs", json::array({json{{"url", url}, {"token", "tok-h"}, {"transport", "http"}}})}}
                        .dump());
  auto first = std::make_unique<FakeHub>(home.root, port, "x", "tok-h");
  ASSERT_TRUE(first->saw("listening"));
  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_ready());
  ASSERT_TRUE(first->saw("connected http", 20s)) << first->out() << daemon.err();
  for (int i = 1; i <= 5; ++i) {
    std::string id = "a" + std::to_string(i);
    first->send(R"({"type":"request","id":")" + id + R"(","method":"session.list","params":{}})");
    ASSERT_TRUE(first->saw("\"id\":\"" + id + "\"")) << first->out();
  }
  // A poll acknowledges the fifth request before the hub goes.
  ASSERT_TRUE(first->saw("acked 5")) << first->out();
  first->kill9();
  first.reset();

  FakeHub second(home.root, port, "x", "tok-h");
  ASSERT_TRUE(second.saw("listening"));
  // Queued before the machine is back: number 1 of the new outbox.
  second.send(R"({"type":"request","id":"after","method":"session.list","params":{}})");
  ASSERT_TRUE(second.saw("connected http", 20s)) << second.out() << daemon.err();
  EXPECT_TRUE(second.saw(R"(recv {"type":"response","id":"after","result":[]})", 10s)) << second.out();
}

// A hub that lost the first answer of a large reply brings the request again
// and gets the same data, not word that it was answered already.
TEST_F(WsLinkE2E, HttpLinkDeliversALargeReplyAgain) {
  home.write_config(json{{"port", 0},
                         {"hubs", json::array({json{{"url", url}, {"token", "tok-h"}, {"transport", "http"}}})}}
                        .dump());
  const std::string body(100 << 10, 'r');
  const fs::path file = home.root / "large.txt";
  {
    std::ofstream(file) << body;
  }
  FakeHub hub(home.root, port, "x", "tok-h");
  ASSERT_TRUE(hub.saw("listening"));
  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_ready());
  ASSERT_TRUE(hub.saw("connected http", 20s)) << hub.out() << daemon.err();
  const std::string request =
      R"({"type":"request","id":"large","method":"fs.read","params":{"path":")" + file.string() + R"("}})";
  auto count = [&] {
    const std::string out = hub.out();
    std::size_t n = 0;
    const std::string whole = R"("id":"large","result":{"content_base64":")";
    for (std::size_t at = out.find(whole); at != std::string::npos; at = out.find(whole, at + 1)) ++n;
    return n;
  };
  hub.send(request);
  ASSERT_TRUE(eventually([&] { return count() == 1; }, 20s)) << hub.out().substr(hub.out().rfind("recv ")).substr(0, 2000)
                                                             << daemon.err();
  hub.send(request);
  EXPECT_TRUE(eventually([&] { return count() == 2; }, 20s)) << hub.out().substr(hub.out().size() - 2000);
  EXPECT_EQ(hub.out().find("answered already"), std::string::npos);
}

}  // namespace

namespace {

// Runs the host's command line with this test's home; its exit status and standard output.
std::pair<int, std::string> host_command(const std::string& args) {
  std::string line = host_exe().string() + " " + args + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST_F(WsLinkE2E, CommandLineLinksSwitchesComputerUseAndUnlinks) {
  FakeHub hub(home.root, port, "CODE-9", "tok-9");
  ASSERT_TRUE(hub.saw("listening"));
  // No daemon runs yet: `connect` starts one, then waits for the link.
  auto [rc, out] = host_command("connect " + url + "/ --code CODE-9 --access edit");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("✓ connected to " + url + "\n"));
  EXPECT_THAT(out, HasSubstr("sessions it creates default to `edit` access"));
  EXPECT_EQ(config()["hubs"][0]["token"], "tok-9");

  std::tie(rc, out) = host_command("computer-use on");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("computer use is on for " + url));
  EXPECT_EQ(config()["hubs"][0]["computer_use"], true);

  std::tie(rc, out) = host_command("disconnect");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("disconnected (0 hubs left)"));
  std::tie(rc, out) = host_command("disconnect " + url);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_THAT(out, HasSubstr("not linked to " + url));
  host_command("stop");
}

}  // namespace
