// End-to-end: the real daemon, linked by its hub link, against the hub served
// in-process: pairing with a one-time code, requests from a browser page
// relayed to the daemon, a hub restart that keeps the pairing, and a revoke.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"
#include "runner/hub/tests/hub_support.h"

namespace runner::hub {
namespace {

using namespace testing;

uint16_t free_port() {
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

json ask(WsClient& page, const std::string& machine, const std::string& method, json params = json::object()) {
  return page_request(page, machine, method, std::move(params));
}

// The same life over both transports of the link.
class HubWithRealDaemon : public ::testing::TestWithParam<std::string> {};

TEST_P(HubWithRealDaemon, PairsRelaysSurvivesARestartAndIsRevoked) {
  runner::testing::TempHome machine_home;
  corvane_testing::TempDir hub_home{"hub-home"};
  uint16_t port = free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto server = std::make_unique<HubServer>(hub_home.path(), real_time(), port);
  auto [code, exp] = server->hub->new_code();
  machine_home.write_config(json{{"port", 0}, {"hubs", json::array({json{{"url", url}, {"pair_code", code}, {"transport", GetParam()}}})}}.dump());
  runner::testing::DaemonProcess daemon(machine_home, {}, {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}});
  ASSERT_TRUE(daemon.wait_ready(10s)) << daemon.err();

  auto online_id = [&] { return online_machine(*server); };
  ASSERT_TRUE(corvane_testing::eventually([&] { return !online_id().empty(); }, 20s)) << daemon.err();
  std::string id = online_id();
  EXPECT_FALSE(server->hub->take_code(code)) << "the code was used by the pairing";
  auto rec = server->hub->persisted_copy().machines.at(id);
  EXPECT_FALSE(rec.hostname.empty());

  WsClient page(server->port, ui_target(*server));
  json list = page.read_type("machines");
  EXPECT_EQ(list["machines"][0]["machine_id"], id);
  EXPECT_EQ(list["machines"][0]["transport"], GetParam());
  json r = ask(page, id, "session.list");
  EXPECT_TRUE(r["result"].is_array()) << r.dump();
  EXPECT_EQ(r["error"], nullptr);

  // A restarted hub on the same address knows the machine by its stored digest.
  server.reset();
  server = std::make_unique<HubServer>(hub_home.path(), real_time(), port);
  EXPECT_FALSE(server->hub->is_online(id));
  ASSERT_TRUE(corvane_testing::eventually([&] { return server->hub->is_online(id); }, 30s)) << daemon.err();

  WsClient page2(server->port, ui_target(*server));
  page2.read_type("machines");
  json revoked = ask(page2, "", "machines.revoke", json{{"machine_id", id}});
  EXPECT_EQ(revoked["result"], (json{{"ok", true}}));
  ASSERT_TRUE(corvane_testing::eventually([&] { return !server->hub->is_online(id); }, 10s));
  // The daemon tries again with its old token, is refused, and stops trying.
  ASSERT_TRUE(corvane_testing::eventually(
      [&] { return daemon.err().find("unauthorized (this machine was revoked)") != std::string::npos; }, 30s))
      << daemon.err();
  EXPECT_FALSE(server->hub->is_online(id)) << "its old token no longer links it";
}

INSTANTIATE_TEST_SUITE_P(Transports, HubWithRealDaemon, ::testing::Values("ws", "http"));

}  // namespace
}  // namespace runner::hub
