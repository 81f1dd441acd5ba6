#pragma once
// Test fixture: the real daemon with custom agents, linked to a hub served
// in-process at a given access, and the hub's page connected; the person's
// side is a local connection subscribed to every event.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runner/agents/tests/daemon_harness.h"
#include "runner/hub/tests/hub_support.h"
#include "runner/hub_link/tests/fake_hub_process.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/netns/offline.h"

namespace runner::hub::testing {

class LinkedDaemon : public runner::agents::e2e::DaemonFixture {
 protected:
  void TearDown() override {
    page_.reset();
    DaemonFixture::TearDown();
    server_.reset();
  }

  // `agents`: the custom agents of the configuration.
  bool link(const std::string& access, const json& agents) {
    auto port = runner::testing::free_port();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    server_ = std::make_unique<HubServer>(hub_home_.path(), real_time(), port);
    auto code = server_->hub->new_code().first;
    daemon_env_["HTTP_PROXY"] = std::nullopt;
    daemon_env_["http_proxy"] = std::nullopt;
    json hubs = json::array({{{"url", url_}, {"pair_code", code}, {"access", access}}});
    if (!start_daemon(agents, {{"hubs", hubs}})) return false;
    bool online = corvane_testing::eventually([&] { return !online_id().empty(); }, 20s);
    EXPECT_TRUE(online) << daemon_->err();
    if (!online) return false;
    machine_ = online_id();
    page_ = std::make_unique<WsClient>(server_->port, ui_target(*server_));
    page_->read_type("machines");
    return true;
  }

  // The real `claude` against a fake model API serving `script`; false (the
  // test returns) when claude or the namespace is missing.
  bool link_with_claude(const std::string& access, const json& script) {
    claude_ = corvane_testing::peer_binary("claude");
    if (claude_.empty()) return false;
    EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
    if (!corvane_testing::isolated_here()) return false;
    api_ = std::make_unique<corvane_testing::FakeModelApi>(script);
    api_->start();
    json agent = claude_agent(claude_, api_->base_url());
    before_start();
    return link(access, json::array({agent}));
  }

  // Called before the daemon starts, its environment complete.
  virtual void before_start() {}

  std::string online_id() { return online_machine(*server_); }

  // A request from the hub's page to this machine, past the session events it also gets.
  json from_hub(const std::string& method, json params) {
    return page_request(*page_, machine_, method, std::move(params), 10000);
  }

  corvane_testing::TempDir hub_home_{"hub-home"};
  std::unique_ptr<HubServer> server_;
  std::unique_ptr<WsClient> page_;
  std::unique_ptr<corvane_testing::FakeModelApi> api_;
  std::string url_, machine_, claude_;
};

inline std::string error_of(const json& response) {
  return response["error"].is_string() ? response["error"].get<std::string>() : response["error"].dump();
}

}  // namespace runner::hub::testing
