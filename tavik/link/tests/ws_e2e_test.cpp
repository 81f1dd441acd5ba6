// End-to-end: the real daemon linked over WebSocket to the scripted fake hub on
// loopback: pairing, the stored token, requests, and a hub killed and restarted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavik/client/client.h"
#include "tavik/daemon/tests/support.h"
#include "tavik/link/tests/fake_hub_process.h"

namespace {

using namespace tavik::testing;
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
      auto c = co_await tavik::client::Client::connect_from_home();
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
    auto c = co_await tavik::client::Client::connect_from_home();
    if (!c) co_return false;
    co_return static_cast<bool>(co_await c->request("hub.reload", json::object()));
  }(), 5s);
  EXPECT_TRUE(eventually([&] { return status(rt).rfind("unauthorized: this machine was revoked", 0) == 0; }, 10s))
      << status(rt);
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
  // Let a poll acknowledge the fifth request before the hub goes.
  std::this_thread::sleep_for(300ms);
  first->kill9();
  first.reset();

  FakeHub second(home.root, port, "x", "tok-h");
  ASSERT_TRUE(second.saw("listening"));
  // Queued before the machine is back: number 1 of the new outbox.
  second.send(R"({"type":"request","id":"after","method":"session.list","params":{}})");
  ASSERT_TRUE(second.saw("connected http", 20s)) << second.out() << daemon.err();
  EXPECT_TRUE(second.saw(R"(recv {"type":"response","id":"after","result":[]})", 10s)) << second.out();
}

}  // namespace
