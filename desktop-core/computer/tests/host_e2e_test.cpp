// Host control end to end against our real `corvane-host` and the fake API:
// the carried host installed from a package layout, its daemon started where
// no user service manager answers, the space registered and linked to the
// fake's hub paths, queued computer calls answered, and the space
// disconnected again. The registration replies the server may get wrong are
// refused with their exact texts.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.h"
#include "base/json/write.h"
#include "desktop-core/computer/host_port.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "product/origins.h"
#include "platform/device_facts.h"
#include "platform/secret_vault.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::computer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

fs::path build_dir() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return b ? fs::path(b) : fs::path(".");
}

void put(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

class HostEndToEnd : public ::testing::Test, public desktop_fakes::IoRuntime {
 protected:
  static void SetUpTestSuite() {
    auto brand = product::desktop_brand(product::kCurrentOrigin, "1.0.0", "/nonexistent");
    brand.hub_origins.reset();  // the fake's loopback hub paths, as in a development build
    (void)runner::brand::set(std::move(brand));
  }

  HostEndToEnd() : api_(root_.path() / "api") {
    fs::path home = root_.path() / "home";
    host_home_ = home / ".corvane" / "host";
    fs::create_directories(home);
    put(host_home_ / "config.json", "{\"port\": 0}\n");  // any free port, never the shared default
    env_.set("HOME", home.string());
    env_.set("TAVIK_HOME", host_home_.string());
    env_.set("XDG_CONFIG_HOME", nullptr);
    env_.set("SSL_CERT_FILE", api_.ca_file().string());
    fs::path bin = root_.path() / "bin";
    const auto exec = fs::perms::owner_all;
    put(bin / "systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n", exec);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

    // The package carries our host, with its checksum beside the module.
    fs::path carried = root_.path() / "pkg/usr/bin/corvane-host";
    fs::create_directories(carried.parent_path());
    std::error_code ec;  // a link where it can be: the host is large
    fs::create_hard_link(build_dir() / "corvane_host" / "corvane-host", carried, ec);
    if (ec) fs::copy_file(build_dir() / "corvane_host" / "corvane-host", carried);
    fs::path checksum = root_.path() / "pkg/usr/lib/corvane/corvane-host.sha256";
    put(checksum, base::crypto::sha256_hex(corvane_testing::read_file(carried)) + "  corvane-host\n");

    auto clock = std::make_shared<base::SystemClock>();
    net::http::ClientOptions co;
    co.extra_ca_file = api_.ca_file();
    net::request::Env requests{std::make_shared<net::request::ClientSlot>(io_.get_executor(), co), clock};
    auto controller = std::make_shared<host_control::HostController>(true, host_home_, root_.path() / "host_preferences.json",
                                                             clock, nullptr);
    host_control::PlatformTools tools;
    tools.packaged_host = carried;
    tools.packaged_checksum = checksum;
    controller->set_tools(tools);
    // The app's own data folder, protected as the bridge protects it.
    port_ = std::make_shared<HostControlPort>(controller, requests, MachineDispatch{},
                                              std::vector<fs::path>{root_.path() / "data"});

    KernelDeps d;
    d.ex = io_.get_executor();
    d.clock = clock;
    d.pool = pool_;
    d.stores = std::make_shared<storage::SqliteStoreOpener>(pool_, d.clock);
    d.secrets = std::make_shared<platform::MemoryVault>();
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.requests = std::make_shared<net::request::NetRequestLayer>(requests);
    d.host = port_;
    DesktopCoreOptions o;
    o.legacyDataDir = (root_.path() / "data").string();
    o.stage = ClientStage::kDev;
    kernel_ = run(Kernel::start(o, "1.0.0", 1, ClientStage::kDev, d));
    ShellIdentity id = desktop_fakes::test_identity(api_.origin());
    auto entered = run(desktop_fakes::enter_signed_in(kernel_->shared(), id, api_.issue_token("tok_host_e2e")));
    EXPECT_TRUE(entered.ok());
    if (entered.ok()) scope_ = entered->scope;
  }

  ~HostEndToEnd() override {
    scope_.reset();
    run(kernel_->shutdown());
    // Every daemon run from this home is gone before the home is removed:
    // `daemon.json` names only the newest one.
    std::string prefix = host_home_.string() + "/";
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (corvane_testing::read_file(entry.path() / "cmdline").rfind(prefix, 0) == 0) pids.push_back(std::stoi(name));
    }
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    for (pid_t pid : pids)
      if (!corvane_testing::eventually([&] { return ::kill(pid, 0) != 0; }, 10s, 20ms)) ::kill(pid, SIGKILL);
    stop();
  }

  // The host's own start and link can take longer than the default bound.
  template <typename T>
  T run(asio::awaitable<T> op, std::chrono::seconds bound = 90s) {
    return IoRuntime::run(std::move(op), bound);
  }
  void run(asio::awaitable<void> op) { IoRuntime::run(std::move(op)); }
  json state() { return api_.control(json{{"op", "computer_state"}}); }
  // Polls the fake until `pred` holds on its computer state, at most 15 s.
  bool until(const std::function<bool(const json&)>& pred) {
    return corvane_testing::eventually([&] { return pred(state()); }, 15s, 20ms);
  }
  host_control::HostController& controller() { return *port_->controller(); }
  json config() { return json::parse(corvane_testing::read_file(host_home_ / "config.json"), nullptr, false); }

  corvane_testing::TempDir root_{"host-e2e"};
  corvane_testing::EnvScope env_;
  fs::path host_home_;
  corvane_testing::FakeApi api_;
  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<HostControlPort> port_;
  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<scope::AccountScope> scope_;
};

TEST_F(HostEndToEnd, ConnectPollAndDisconnectASpace) {
  ASSERT_TRUE(scope_);
  // What the server may get wrong in its registration reply; each refusal
  // leaves the stored preference alone. The first run installs and starts the host.
  struct Reply {
    json reply;
    std::string code, message;
  };
  const std::string hub = api_.origin() + "/api/corvane-host/w/ws_1";
  const Reply replies[] = {
      {"not json", "invalid_computer_response", "the answer is not JSON"},
      {json{{"code", ""}, {"computer_id", "c1"}}, "missing_pairing_code", "server returned no pairing code"},
      {json{{"code", 7}, {"computer_id", "c1"}}, "missing_pairing_code", "server returned no pairing code"},
      {json{{"code", "p"}}, "missing_computer_id", "server returned no computer id"},
      {json{{"code", "p"}, {"computer_id", "a/b"}}, "missing_computer_id", "server returned no computer id"},
      {json{{"tavik_url", "https://evil.example/api/corvane-host/w/ws_1"}, {"code", "p"}, {"computer_id", "c1"}},
       "hub_url_mismatch", "server-supplied computer link URL does not match this origin and workspace"},
      {json{{"tavik_url", "::"}, {"code", "p"}, {"computer_id", "c1"}}, "invalid_hub_url", "malformed hub URL"},
  };
  for (const auto& r : replies) {
    api_.control(json{{"op", "computer_register_reply"}, {"reply", r.reply}});
    auto out = run(controller().connect_space(scope_, "ws_1", false, true));
    ASSERT_FALSE(out.ok()) << r.reply.dump();
    EXPECT_EQ(out.error().code, r.code) << r.reply.dump();
    EXPECT_EQ(out.error().message, r.message) << r.reply.dump();
    EXPECT_FALSE(controller().preferences().get(api_.origin(), "ws_1")) << r.reply.dump();
  }

  // The hub's pairing answer carries a token the fake accepts on the link's later requests.
  std::string hub_token = api_.issue_token("tok_hub_link");
  api_.control(json{{"op", "respond"},
                    {"match", {{"method", "POST"}, {"path", "/api/corvane-host/w/ws_1/machine/pair"}}},
                    {"status", 200},
                    {"body", {{"token", hub_token}}}});
  auto linked = run(controller().connect_space(scope_, "ws_1", false, true));
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  EXPECT_EQ(linked->install_state, "running");
  EXPECT_EQ(linked->workspace_link.state, "linked");
  EXPECT_EQ(linked->workspace_link.computer_id, "cmp_1");
  // A development desktop finds the host it installed under the name our host
  // build gave it, so the next connect installs nothing again.
  ASSERT_TRUE(controller().dev());
  auto again = run(controller().update_host(true));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, host_control::InstallOutcome::kUnchanged);
  auto cfg = config();
  ASSERT_TRUE(cfg.is_object() && cfg["hubs"].is_array()) << cfg.dump();
  ASSERT_EQ(cfg["hubs"].size(), 1u) << cfg.dump();
  EXPECT_EQ(cfg["hubs"][0]["url"], hub);
  EXPECT_EQ(cfg["hubs"][0]["transport"], "http");
  EXPECT_EQ(cfg["hubs"][0]["access"], "full");
  auto prompt = run(controller().connect_prompt(scope_, "ws_1"));
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ((*prompt)["kind"], "none");

  // Queued calls: a listing, a protected file, a screen tool with the screen off.
  fs::path home = root_.path() / "home";
  put(home / "proj" / "a.txt", "x");
  put(home / ".ssh" / "id_rsa", "secret");
  put(root_.path() / "data" / "vault" / "secrets.json", "{\"session\":\"token\"}");
  // With a daemon, the next poll offers the screen tools too.
  api_.control(json{{"op", "computer_release"}});
  ASSERT_TRUE(until([](const json& s) {
    return s["held"] == 1 && s["polls"].back()["capabilities"].size() == 17u;
  })) << state().dump();
  api_.control(json{{"op", "computer_queue"},
                    {"screen_enabled", false},
                    {"calls", json::array({json{{"id", "l1"}, {"tool", "list_dir"}, {"args", {{"path", "~/proj"}}}},
                                           json{{"id", "r1"}, {"tool", "read"}, {"args", {{"path", "~/.ssh/id_rsa"}}}},
                                           json{{"id", "r2"}, {"tool", "read"},
                                                {"args", {{"path", (root_.path() / "data" / "vault" / "secrets.json").string()}}}},
                                           json{{"id", "s1"}, {"tool", "computer_get_state"}, {"args", json::object()}}})}});
  ASSERT_TRUE(until([](const json& s) { return s["answers"].size() == 4; })) << state().dump();
  std::map<std::string, json> answers;
  json st = state();
  for (const auto& a : st["answers"]) answers[a["id"].get<std::string>()] = a["body"];
  EXPECT_NE(answers["l1"]["result"].dump().find("a.txt"), std::string::npos) << answers["l1"].dump();
  EXPECT_EQ(answers["r1"]["error"]["code"], "path_denied") << answers["r1"].dump();
  EXPECT_EQ(answers["r2"]["error"]["code"], "path_denied") << answers["r2"].dump();
  EXPECT_EQ(answers["s1"]["error"]["code"], "path_denied") << answers["s1"].dump();

  // Pausing abandons the open long-poll: the worker shows offline, polls no
  // more while paused, and polls again at once when resumed.
  ASSERT_TRUE(until([](const json& s) { return s["held"] == 1; }));
  auto worker = port_->state_of(scope_);
  auto paused = set_paused(scope_, *worker, true);
  EXPECT_TRUE(paused.paused);
  EXPECT_FALSE(paused.online || paused.connecting);
  std::size_t polls = state()["polls"].size();
  // The dropped poll closes at the server, well inside the fake's 30 s hold.
  ASSERT_TRUE(until([](const json& s) { return s["held"] == 0; })) << state().dump();
  EXPECT_FALSE(status(*worker).online);
  auto resumed = set_paused(scope_, *worker, false);
  EXPECT_TRUE(resumed.connecting);
  // Resuming polls at once (answered at once), then holds a poll again. The
  // worker sends one poll after the other, so once the new one is held every
  // poll made while paused is counted.
  ASSERT_TRUE(until([&](const json& s) { return s["polls"].size() > polls && s["held"] == 1; })) << state().dump();
  json since = json::array();
  json all = state()["polls"];
  for (std::size_t i = polls; i < all.size(); ++i) since.push_back(all[i]["immediate"]);
  EXPECT_EQ(since, json::array({true, false})) << "no poll while paused: " << all.dump();

  // The reconcile keeps the stored computer id in step with the server, and
  // leaves a connected link alone when the server no longer lists it.
  auto machine = host_control::read_machine_id(host_home_);
  ASSERT_TRUE(machine);
  api_.control(json{{"op", "computers_set"},
                    {"workspace", "ws_1"},
                    {"computers", json::array({json{{"id", "cmp_9"}, {"machine_id", *machine}, {"state", "online"}}})}});
  ASSERT_TRUE(run(controller().reconcile_space(scope_, api_.origin(), "ws_1")).ok());
  EXPECT_EQ(controller().preferences().get(api_.origin(), "ws_1"),
            (host_control::LocalComputerPref{"cmp_9", true, false, false}));
  api_.control(json{{"op", "computers_set"}, {"workspace", "ws_1"}, {"computers", json::array()}});
  ASSERT_TRUE(run(controller().reconcile_space(scope_, api_.origin(), "ws_1")).ok());
  EXPECT_EQ(controller().preferences().get(api_.origin(), "ws_1"),
            (host_control::LocalComputerPref{"cmp_9", true, false, false}));
  // A server that answers no list is the reconcile's error.
  api_.control(json{{"op", "respond"},
                    {"match", {{"method", "GET"}, {"path", "/api/app/computers"}}},
                    {"status", 200},
                    {"times", 1},
                    {"body", {{"computers", json::object()}}}});
  auto bad = run(controller().reconcile_space(scope_, api_.origin(), "ws_1"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "invalid_computers_response");
  EXPECT_EQ(bad.error().message, "no `computers`");
  api_.control(json{{"op", "computers_set"},
                    {"workspace", "ws_1"},
                    {"computers", json::array({json{{"id", "cmp_9"}, {"machine_id", *machine}}})}});

  auto gone = run(controller().disconnect_space(scope_, "ws_1"));
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  EXPECT_EQ(gone->workspace_link.state, "off");
  EXPECT_FALSE(api_.requests_to("/api/app/computers/cmp_9").empty());
  EXPECT_EQ(config()["hubs"].size(), 0u) << config().dump();
  EXPECT_EQ(controller().preferences().get(api_.origin(), "ws_1"),
            (host_control::LocalComputerPref{std::nullopt, false, true, false}));
}

}  // namespace
}  // namespace desktop_core::computer
