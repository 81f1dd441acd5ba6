// The daemon link against our real `corvane-host daemon` on a temporary home,
// and against a bare listener that shows what goes on the wire.
#include "desktop-core/host_control/daemon_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"

namespace desktop_core::host_control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runner::testing::DaemonProcess;
using runner::testing::Runtime;
using runner::testing::TempHome;

// Accepts one connection, keeps what the client sent up to the blank line, and
// then answers nothing (or closes, when asked).
class BareListener {
 public:
  explicit BareListener(bool close_after_read) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this, close_after_read] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(m_);
        request_ = got;
      }
      if (!close_after_read) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      }
      ::close(c);
    });
  }
  ~BareListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string request() {
    std::lock_guard l(m_);
    return request_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread t_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string request_;
};

void write_endpoint(const TempHome& h, std::uint16_t port, const std::string& token) {
  std::ofstream(h.home / "daemon.json") << json{{"pid", 1}, {"port", port}, {"token", token}}.dump();
}

TEST(DaemonLink, CachesTheConnectionAndFollowsARestartedDaemon) {
  TempHome h;
  Runtime rt;
  auto clock = std::make_shared<base::SystemClock>();
  DaemonLink link(h.home, clock);
  {
    DaemonProcess d(h);
    ASSERT_TRUE(d.wait_ready()) << d.err();
    auto a = rt.run(link.call("daemon.status", json::object()));
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_TRUE((*a)["version"].is_string());
    auto b = rt.run(link.call("daemon.status", json::object()));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(link.connections(), 1u) << "the second call reuses the connection";
    d.signal(SIGTERM);
    ASSERT_TRUE(d.wait_exit());
  }
  DaemonProcess again(h);
  ASSERT_TRUE(again.wait_ready()) << again.err();
  auto c = rt.run(link.call("daemon.status", json::object()));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(link.connections(), 2u);
}

TEST(DaemonLink, ARefusedRequestIsNotSentAgain) {
  TempHome h;
  Runtime rt;
  DaemonProcess d(h);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  DaemonLink link(h.home, std::make_shared<base::SystemClock>());
  ASSERT_TRUE(rt.run(link.call("daemon.status", json::object())).ok());
  auto r = rt.run(link.call("no.such.method", json::object()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message(), "daemon connection closed");
  // A second send would have needed a second connection.
  EXPECT_EQ(link.connections(), 1u);
  EXPECT_TRUE(rt.run(link.call("daemon.status", json::object())).ok());
  EXPECT_EQ(link.connections(), 1u) << "the refusal left the connection in use";
}

TEST(DaemonLink, TheTokenTravelsInTheHeaderOnly) {
  TempHome h;
  Runtime rt;
  BareListener bare(true);
  const std::string token = "s3cret-t0ken";
  write_endpoint(h, bare.port(), token);
  DaemonLink link(h.home, std::make_shared<base::SystemClock>(), DaemonLimits{500ms, 2000ms});
  auto r = rt.run(link.call("daemon.status", json::object()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find(token), std::string::npos) << r.error().message();
  std::string req = bare.request();
  ASSERT_FALSE(req.empty());
  std::string line = req.substr(0, req.find("\r\n"));
  EXPECT_EQ(line, "GET /ws HTTP/1.1");
  EXPECT_NE(req.find("Authorization: Bearer " + token + "\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find(token), req.find("Bearer ") + 7) << "the token appears once, in its header";
}

TEST(DaemonLink, FailureTexts) {
  Runtime rt;
  struct Case {
    const char* name;
    std::function<void(const TempHome&)> setup;
    std::string want;
  };
  BareListener silent(false);
  const Case cases[] = {
      {"no daemon.json", [](const TempHome&) {}, "daemon.json unavailable"},
      {"port 0", [](const TempHome& h) { write_endpoint(h, 0, "t"); }, "daemon.json unavailable"},
      {"port past 16 bits", [](const TempHome& h) {
         std::ofstream(h.home / "daemon.json") << R"({"port":65536,"token":"t"})";
       }, "daemon.json unavailable"},
      {"empty token", [](const TempHome& h) { write_endpoint(h, 4000, ""); }, "daemon.json unavailable"},
      {"handshake never answered", [&](const TempHome& h) { write_endpoint(h, silent.port(), "t"); },
       "connecting to Corvane Host timed out"},
  };
  for (const auto& c : cases) {
    TempHome h;
    c.setup(h);
    DaemonLink link(h.home, std::make_shared<base::SystemClock>(), DaemonLimits{300ms, 300ms});
    auto r = rt.run(link.call("daemon.status", json::object()));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(link.connections(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace desktop_core::host_control
