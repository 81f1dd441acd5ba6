// End-to-end: the real daemon linked over WebSocket to the scripted fake hub on
// loopback: pairing, the stored token, requests, and a hub killed and restarted.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavik/client/client.h"
#include "tavik/daemon/tests/support.h"

namespace {

using namespace tavik::testing;
using json = nlohmann::json;
using ::testing::HasSubstr;

fs::path fake_hub_exe() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return fs::path(b ? b : ".") / "testing" / "fake_hub" / "fake-hub";
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The fake hub as a child: its standard input is the test's script, its
// standard output a file the test follows.
class FakeHub {
 public:
  FakeHub(const fs::path& dir, std::uint16_t port, std::string code, std::string token, std::size_t limit = 0,
          std::uint64_t advertise = 0) {
    static int n = 0;
    out_ = dir / ("hub" + std::to_string(++n) + ".out");
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string exe = fake_hub_exe().string(), port_s = std::to_string(port), limit_s = std::to_string(limit),
                adv_s = std::to_string(advertise);
    char* argv[] = {exe.data(), port_s.data(), code.data(), token.data(), limit_s.data(), adv_s.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    in_ = p[1];
  }
  ~FakeHub() { kill9(); }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  std::string out() const { return read_file(out_); }
  bool saw(const std::string& text, std::chrono::milliseconds bound = 10s) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, bound);
  }
  void send(const std::string& frame) {
    std::string l = frame + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int in_ = -1;
};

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
