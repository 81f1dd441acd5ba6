#pragma once
// End-to-end tests of agents through the real `corvane-host daemon`: every
// event of a subscribed connection collected in the background, waited for
// with a bound, and a fixture that starts the daemon on a temporary home with
// one custom agent.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"
#include "testing/fakes/peers.h"

namespace runner::agents::e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

class Events {
 public:
  void push(protocol::EventEnvelope e) {
    std::lock_guard lk(m_);
    all_.push_back(protocol::event_envelope_to_value(e));
    cv_.notify_all();
  }
  // The first event from index `from` on whose `event` `pred` holds; its index goes to `at`.
  std::optional<json> wait(const std::function<bool(const json&)>& pred, std::chrono::milliseconds bound = 60s,
                           size_t* at = nullptr, size_t from = 0) {
    std::unique_lock lk(m_);
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (size_t i = from;;) {
      for (; i < all_.size(); ++i) {
        if (pred(all_[i]["event"])) {
          if (at) *at = i;
          return all_[i]["event"];
        }
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && i == all_.size()) return std::nullopt;
    }
  }
  std::vector<json> kinds(const std::string& kind) {
    std::lock_guard lk(m_);
    std::vector<json> out;
    for (const auto& e : all_)
      if (e["event"]["kind"] == kind) out.push_back(e["event"]);
    return out;
  }
  size_t size() {
    std::lock_guard lk(m_);
    return all_.size();
  }
  std::string dump() {
    std::lock_guard lk(m_);
    std::string s;
    for (const auto& e : all_) s += e["event"].dump().substr(0, 300) + "\n";
    return s;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> all_;
};

inline auto kind_is(const std::string& k) {
  return [k](const json& e) { return e["kind"] == k; };
}

// The daemon on a temporary home whose configuration holds `custom_agents`.
class DaemonFixture : public ::testing::Test {
 protected:
  // Ended the way its service manager ends it, so the daemon ends its agents' process
  // groups too; a killed daemon leaves an agent's own children to finish (and write
  // into the peer's folders) after the test has removed them.
  void TearDown() override {
    client_.reset();
    if (daemon_ && !daemon_->poll_exit()) (void)stop_daemon();
  }
  // `extra_config` adds members to the configuration (hub links, say).
  bool start_daemon(const json& custom_agents, const json& extra_config = json::object()) {
    json cfg = {{"port", 0}, {"custom_agents", custom_agents}};
    cfg.update(extra_config);
    home_.write_config(cfg.dump());
    daemon_env_["TAVIK_NO_LOGIN_SHELL"] = "1";
    return restart_daemon();
  }
  bool restart_daemon() {
    client_.reset();
    daemon_.reset();
    events_ = std::make_shared<Events>();
    daemon_ = std::make_unique<testing::DaemonProcess>(home_, std::vector<std::string>{}, daemon_env_);
    EXPECT_TRUE(daemon_->wait_ready(15s)) << daemon_->err();
    auto d = json::parse(testing::read_file(home_.home / "daemon.json"));
    auto c = rt_.run(client::Client::connect(d["port"].get<std::uint16_t>(), d["token"].get<std::string>()));
    EXPECT_TRUE(c) << c.error();
    if (!c) return false;
    client_ = std::make_shared<client::Client>(std::move(*c));
    auto sub = request("subscribe", {{"all", true}});
    EXPECT_TRUE(sub) << sub.error();
    boost::asio::co_spawn(
        rt_.io(),
        [c = client_, ev = events_]() -> boost::asio::awaitable<void> {
          while (auto e = co_await c->next_event()) ev->push(std::move(*e));
        },
        boost::asio::detached);
    return true;
  }
  bool stop_daemon() {
    daemon_->signal(SIGTERM);
    return daemon_->wait_exit(20s).has_value();
  }

  // The real `claude` as the custom agent "claude", talking to `base_url`. The
  // daemon withholds its own CLAUDE_CODE_* variables from agents; the switches
  // that keep claude quiet go in the agent's definition. The key and the base
  // URL stay in the daemon's environment, where the credentials policy looks.
  json claude_agent(const std::string& command, const std::string& base_url,
                    const std::map<std::string, std::string>& extra_env = {}) {
    json env = json::object();
    for (const auto& kv : corvane_testing::claude_env(dirs_, base_url)) {
      auto eq = kv.find('=');
      auto k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (k.rfind("ANTHROPIC_", 0) == 0 || k == "PATH" || k == "HOME" || k == "TMPDIR") daemon_env_[k] = v;
      else env[k] = v;
    }
    env["IS_SANDBOX"] = "1";
    for (auto& [k, v] : extra_env) env[k] = v;
    return {{"id", "claude"}, {"name", "Claude Code"}, {"command", command}, {"protocol", "claude"}, {"env", env}};
  }

  // The real `codex` as the custom agent "codex", talking to `base_url` with a
  // configuration of the test's; its plain variables go to the daemon.
  json codex_agent(const std::string& command, const std::string& base_url) {
    corvane_testing::write_codex_config(dirs_, base_url);
    json env = json::object();
    for (const auto& kv : corvane_testing::codex_env(dirs_)) {
      auto eq = kv.find('=');
      auto k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (k == "PATH" || k == "HOME" || k == "TMPDIR" || k == "LANG") daemon_env_[k] = v;
      else env[k] = v;
    }
    return {{"id", "codex"}, {"name", "Codex"}, {"command", command}, {"protocol", "codex"}, {"env", env}};
  }

  base::Result<json> request(const std::string& m, json params) { return rt_.run(client_->request(m, std::move(params))); }

  std::string create(const std::string& agent, const std::string& access, json extra = json::object()) {
    json p = {{"agent", agent}, {"cwd", dirs_.work()}, {"access", access}};
    p.update(extra);
    auto r = request("session.create", p);
    EXPECT_TRUE(r) << r.error() << "\n" << daemon_->err();
    return r ? (*r)["id"].get<std::string>() : std::string();
  }
  base::Result<json> prompt(const std::string& sid, const std::string& text, json extra = json::object()) {
    json p = {{"session_id", sid}, {"text", text}};
    p.update(extra);
    return request("session.prompt", p);
  }
  base::Result<json> approve(const std::string& sid, const json& ask, const std::string& decision) {
    return request("session.approve", {{"session_id", sid}, {"request_id", ask["request_id"]}, {"decision", decision}});
  }
  std::string diag() { return events_->dump() + "\ndaemon stderr:\n" + daemon_->err(); }

  testing::TempHome home_;
  corvane_testing::PeerDirs dirs_;
  std::map<std::string, std::optional<std::string>> daemon_env_;
  testing::Runtime rt_;
  std::unique_ptr<testing::DaemonProcess> daemon_;
  std::shared_ptr<client::Client> client_;
  std::shared_ptr<Events> events_;
};

}  // namespace runner::agents::e2e
