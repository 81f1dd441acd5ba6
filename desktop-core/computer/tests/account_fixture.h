#pragma once
// A signed-in account against the fake API on a virtual clock, for the
// computer poller and the host controller loop: the kernel and the controller
// on the virtual clock, requests over real HTTPS on the system clock, the
// host home in a temporary folder (a real daemon only when a test starts one).
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "base/clock.h"
#include "desktop-core/computer/host_port.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/modules/tests/fixture.h"
#include "product/origins.h"
#include "platform/device_facts.h"
#include "platform/secret_vault.h"
#include "runner/daemon/tests/support.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::computer::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The log lines the account writes, as the module tests keep them.
using modules::testing::Lines;

class VirtualAccount : public ::testing::Test, public desktop_fakes::IoRuntime {
 protected:
  static void SetUpTestSuite() {
    // The fake's loopback hub paths, as in a development build.
    auto brand = product::desktop_brand(product::kCurrentOrigin, "1.0.0", "/nonexistent");
    brand.hub_origins.reset();
    (void)runner::brand::set(std::move(brand));
  }

  VirtualAccount() {
    install_logger(std::make_shared<CoreLogger>(LogLevel::kDebug, sink_));
    env_.set("TAVIK_HOME", home_.home.string());
    env_.set("SSL_CERT_FILE", api_.ca_file().string());
    net::http::ClientOptions co;
    co.extra_ca_file = api_.ca_file();
    requests_.slot = std::make_shared<net::request::ClientSlot>(io_.get_executor(), co);
    requests_.clock = std::make_shared<base::SystemClock>();
    controller_ = std::make_shared<host_control::HostController>(true, home_.home, home_.root / "host_preferences.json",
                                                         clock_, nullptr);
    port_ = std::make_shared<HostControlPort>(controller_, requests_);
    KernelDeps d;
    d.ex = io_.get_executor();
    d.clock = clock_;
    d.pool = pool_;
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store_);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.requests = std::make_shared<net::request::NetRequestLayer>(requests_);
    d.host = port_;
    DesktopCoreOptions o;
    o.inMemory = true;  // the scope starts no worker of its own: each test runs the one it looks at
    kernel_ = run(Kernel::start(o, "1.2.3", 7, ClientStage::kDev, d));
    ShellIdentity id = desktop_fakes::test_identity(api_.origin());
    std::string token = api_.issue_token("tok_loops");
    auto entered = run(desktop_fakes::enter_with_stored_token(kernel_->shared(), id, token));
    EXPECT_TRUE(entered.ok());
    if (entered.ok()) scope_ = entered->scope;
  }
  ~VirtualAccount() override {
    scope_.reset();
    run(kernel_->shutdown());
    daemon_.reset();
    stop();
  }

  // A real daemon on the host home; false when it did not come up.
  bool start_daemon() {
    daemon_ = std::make_unique<runner::testing::DaemonProcess>(home_);
    return daemon_->wait_ready(10s);
  }
  void write_config(const json& cfg) { home_.write_config(cfg.dump()); }
  json config() { return json::parse(corvane_testing::read_file(home_.home / "config.json"), nullptr, false); }
  std::string hub_url(const std::string& ws) { return api_.origin() + "/api/corvane-host/w/" + ws; }

  size_t requests_to(const std::string& path) { return api_.requests_to(path).size(); }
  // Waits (real time, bounded) until `n` requests to `path` have arrived.
  bool requests_reach(const std::string& path, size_t n, std::chrono::milliseconds bound = 10s) {
    return corvane_testing::eventually([&] { return requests_to(path) >= n; }, bound, 2ms);
  }
  // The fake answers the next `times` requests (0: every one) with an error body.
  void fail(const std::string& method, const std::string& path, int status, const std::string& code, int times) {
    api_.respond(method, path, json{{"status", status}, {"body", {{"error", {{"code", code}, {"message", "no"}}}}}},
                 times);
  }

  std::shared_ptr<Lines> sink_ = std::make_shared<Lines>();
  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<base::VirtualClock> clock_ = std::make_shared<base::VirtualClock>();
  std::shared_ptr<desktop_fakes::StoreControls> store_ = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  runner::testing::TempHome home_;
  corvane_testing::EnvScope env_;
  corvane_testing::FakeApi api_{home_.root / "api"};
  net::request::Env requests_;
  std::shared_ptr<host_control::HostController> controller_;
  std::shared_ptr<HostControlPort> port_;
  std::unique_ptr<runner::testing::DaemonProcess> daemon_;
  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<scope::AccountScope> scope_;
};

}  // namespace desktop_core::computer::testing
