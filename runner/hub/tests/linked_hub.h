#pragma once
// Test fixture: the hub served in-process with the real daemon linked to it
// at a given access level, and the hub's page connected. The daemon's HOME is
// a folder of the test, so what a hub's call writes or reads there is the
// test's to arrange and to see.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "runner/daemon/tests/support.h"
#include "runner/hub/tests/hub_support.h"
#include "runner/hub_link/tests/fake_hub_process.h"

namespace runner::hub::testing {

class LinkedHub : public ::testing::Test {
 protected:
  // `env` adds to (or, with no value, removes from) the daemon's environment.
  explicit LinkedHub(std::string access, std::map<std::string, std::optional<std::string>> env = {})
      : access_(std::move(access)), env_(std::move(env)) {}

  void SetUp() override {
    user_home = machine_home.root / "user";
    std::filesystem::create_directories(user_home);
    port = runner::testing::free_port();
    url = "http://127.0.0.1:" + std::to_string(port);
    server = std::make_unique<HubServer>(hub_home.path(), real_time(), port);
    auto [code, exp] = server->hub->new_code();
    machine_home.write_config(
        json{{"port", 0}, {"hubs", json::array({json{{"url", url}, {"pair_code", code}, {"access", access_}}})}}
            .dump());
    std::map<std::string, std::optional<std::string>> env = {{"HTTP_PROXY", std::nullopt},
                                                             {"http_proxy", std::nullopt},
                                                             {"HOME", user_home.string()},
                                                             {"XDG_CONFIG_HOME", std::nullopt},
                                                             {"XDG_DATA_HOME", std::nullopt}};
    for (const auto& [k, v] : env_) env[k] = v;
    daemon = std::make_unique<runner::testing::DaemonProcess>(machine_home, std::vector<std::string>{}, env);
    ASSERT_TRUE(daemon->wait_ready(10s)) << daemon->err();
    ASSERT_TRUE(corvane_testing::eventually([&] { return !online_id().empty(); }, 20s)) << daemon->err();
    machine = online_id();
    page = std::make_unique<WsClient>(server->port, ui_target(*server));
    page->read_type("machines");
  }

  std::string online_id() { return online_machine(*server); }

  // One request from the page to the machine, and its response.
  json ask(const std::string& method, json params) { return page_request(*page, machine, method, std::move(params)); }

  // A built-in tool through `tools.call`, taking approvals, for `session` when given.
  json tool(const std::string& name, json arguments, const std::string& session = {}) {
    if (name == "exec") arguments["wait_ms"] = 20000;
    json params = {{"name", name}, {"arguments", std::move(arguments)}, {"approvals", true}};
    if (!session.empty()) params["session"] = session;
    return ask("tools.call", std::move(params));
  }

  // A command that runs at once, read to its end: the output of every read
  // joined, the last read's status and exit code.
  json run(json arguments) {
    json r = tool("exec", std::move(arguments));
    if (!r["error"].is_null() || held(r)) return r;
    json& res = r["result"];
    for (int reads = 0; res.value("status", "") == "running" && reads < 50; ++reads) {
      json more = tool("exec", {{"action", "read"},
                                {"execution_id", res["execution_id"]},
                                {"stdout_offset", res["stdout_offset"]},
                                {"stderr_offset", res["stderr_offset"]}});
      if (!more["error"].is_null()) return more;
      const json& m = more["result"];
      for (const char* stream : {"stdout", "stderr"}) res[stream] = res.value(stream, "") + m.value(stream, "");
      for (const char* key : {"status", "exit_code", "stdout_offset", "stderr_offset"}) res[key] = m[key];
    }
    return r;
  }

  static bool held(const json& reply) {
    return reply["error"].is_null() && reply["result"].is_object() &&
           reply["result"].value("status", "") == "approval_required";
  }

  // A file of the test's HOME with `text` in it.
  std::filesystem::path put(const std::string& relative, const std::string& text) {
    auto p = user_home / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }

  runner::testing::TempHome machine_home;
  corvane_testing::TempDir hub_home{"hub-home"};
  std::filesystem::path user_home;
  uint16_t port = 0;
  std::string url, machine;
  std::unique_ptr<HubServer> server;
  std::unique_ptr<runner::testing::DaemonProcess> daemon;
  std::unique_ptr<WsClient> page;

 private:
  std::string access_;
  std::map<std::string, std::optional<std::string>> env_;
};

// The fixture at each access level below full.
class AskLinked : public LinkedHub {
 protected:
  AskLinked() : LinkedHub("ask") {}
};

class EditLinked : public LinkedHub {
 protected:
  EditLinked() : LinkedHub("edit") {}
};

class ReadOnlyLinked : public LinkedHub {
 protected:
  ReadOnlyLinked() : LinkedHub("read_only") {}
};

}  // namespace runner::hub::testing
