/*
 * Wires a core to its doubles and turns its coroutines into plain calls that return a result, so a
 * test reads from top to bottom. SetUp only makes a temporary folder; start() must come next,
 * because sign_in() and the call helpers dereference the core it creates. The doubles are shared
 * between the fixture and the kernel's dependencies, which lets a test script or inspect them
 * while the core runs.
 */
#pragma once
// A started core on a test io_context with in-memory doubles, an account to sign
// in, and helpers that run calls to their reply text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.h"
#include "desktop-core/facade/core.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "testing/desktop/shell_fixture.h"
#include "testing/desktop/fakes.h"

namespace desktop_core::facade::tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

using Listener = desktop_fakes::RecordingListener;
using desktop_fakes::shell_account;

// A derived fixture changes the wiring by overriding deps(), or by filling services in SetUp
// before it calls start(). The core pointer stays null until then.
struct CoreFixture : ::testing::Test, desktop_fakes::DrivenIo {
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<base::async::BlockingPool> pool = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<desktop_fakes::StoreControls> store = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<desktop_fakes::MemoryAccounts> accounts = std::make_shared<desktop_fakes::MemoryAccounts>();
  std::shared_ptr<desktop_fakes::RecordingModules> modules = std::make_shared<desktop_fakes::RecordingModules>();
  std::shared_ptr<desktop_fakes::RecordingRequests> requests = std::make_shared<desktop_fakes::RecordingRequests>();
  std::shared_ptr<facade::Services> services = std::make_shared<facade::Services>();
  std::shared_ptr<Core> core;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  base::async::Task forwarder;
  std::filesystem::path tmp;

  void SetUp() override {
    // The random suffix keeps test runs that share the system's temporary directory apart.
    tmp = std::filesystem::temp_directory_path() / ("dc-facade-" + base::crypto::random_hex(6));
    std::filesystem::create_directories(tmp);
  }
  // The order matters: held store closes are released before the core is stopped, since stopping
  // could otherwise wait on them. The forwarder is joined after the stop, and the folder goes
  // last, once the core that used it is down.
  void TearDown() override {
    store->release_closes();
    if (core) drive(core->stop());
    if (forwarder) drive(forwarder.join());
    {
      // The double keeps each call with its scope, and the scope's kernel keeps
      // the double: let the calls go so the two do not keep each other.
      std::lock_guard lk(modules->m);
      modules->operations.clear();
    }
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }

  // start() calls this, so an override can still add to the set before the core exists. Begin an
  // override from this result, to keep the doubles that the fixture's members point to.
  virtual KernelDeps deps() {
    KernelDeps d;
    d.ex = io.get_executor();
    d.clock = clock;
    d.pool = pool;
    d.stores = std::make_shared<storage::SqliteStoreOpener>(pool, d.clock);
    d.secrets = vault;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.accounts = accounts;
    d.modules = modules;
    d.requests = requests;
    return d;
  }


  // Both directories lie under tmp, so TearDown removes them along with everything the core wrote
  // there.
  void start() {
    DesktopCoreOptions o;
    o.v2DataDir = (tmp / "v2").string();
    o.cacheDir = (tmp / "cache").string();
    core = drive(Core::start(o, std::nullopt, deps(), services));
    forwarder = core->kernel()->add_listener(listener);
    poll();
  }
  std::shared_ptr<KernelShared> k() { return core->shared(); }

  std::shared_ptr<scope::AccountScope> sign_in(const std::string& user = "ada") { return sign_in_as(shell_account(user)); }
  // Returns null after a non-fatal failure, so callers assert on the pointer before using it.
  std::shared_ptr<scope::AccountScope> sign_in_as(ShellIdentity who) {
    // The lambda captures nothing and takes its inputs by value: coroutine parameters are kept in
    // the coroutine's frame, while captures would live only as long as the lambda object.
    auto body = [](std::shared_ptr<KernelShared> kk, ShellIdentity id) -> asio::awaitable<Result<scope::EnterResult>> {
      // The guard is a local of the coroutine, so the account switch stays locked until
      // enter_account has finished.
      auto guard = co_await scope::lock_account_switch(kk);
      scope::TokenState t = scope::TokenHeld{platform::SecretText::from_view("tok"), true};
      auto r = co_await scope::enter_account(kk, std::move(id), std::move(t), 0, guard);
      co_return r;
    };
    auto r = drive(body(k(), std::move(who)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->scope : nullptr;
  }

  // Starts a call without waiting for it.
  std::future<std::optional<CallOutcome>> start_call(
      MethodKind kind, const std::string& method, json params = json::object(),
      CallerContext caller = CallerContext{"main", std::nullopt, std::nullopt, ""}) {
    // The future becomes ready only as the loop runs, which finish() sees to. Waiting on it
    // without running io would make no progress.
    return asio::co_spawn(io, wrapped(core->run_call(std::move(caller), method, std::move(params), kind)),
                          asio::use_future);
  }
  // Runs the loop (moving the clock a second at a time) until the future is ready.
  template <class T>
  T finish(std::future<std::optional<T>>& f) {
    // At most 200 rounds of 2 ms on the loop and 1 s on the virtual clock: a call may sit through
    // about 200 virtual seconds of timers, while a stuck one is given up after roughly 0.4 real
    // seconds.
    for (int i = 0; i < 200 && f.wait_for(0ms) != std::future_status::ready; ++i) {
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // this.
      io.restart();
      io.run_for(2ms);
      clock->advance(1s);
    }
    if (f.wait_for(0ms) != std::future_status::ready) {
      ADD_FAILURE() << "call did not finish";
      // There is no T to return here, and going on to get() would block on a future that is not
      // ready.
      std::abort();
    }
    return std::move(*f.get());
  }
  // Stores the account's cached shell answer with these spaces.
  void cache_spaces(const std::shared_ptr<scope::AccountScope>& s, json spaces) {
    // The spaces are wrapped in the shape of a shell answer and stored as text; workspace.getShell
    // and workspace.activate then find them.
    json body{{"workspaces", std::move(spaces)}};
    auto put = s->store()->list_cache_put("", "/api/app/views/shell", body.dump());
    auto r = drive(std::move(put));
    ASSERT_TRUE(r.ok());
  }

  // The default caller is the window "main", which matters to methods such as workspace.activate.
  // This returns the typed outcome, while query() and command() return the reply text.
  CallOutcome call(MethodKind kind, const std::string& method, json params = json::object(),
                   CallerContext caller = CallerContext{"main", std::nullopt, std::nullopt, ""}) {
    return drive(core->run_call(std::move(caller), method, std::move(params), kind));
  }
  std::string query(const std::string& method, json params = json::object()) {
    return call_reply_text(call(MethodKind::kQuery, method, std::move(params)));
  }
  std::string command(const std::string& method, json params = json::object()) {
    return call_reply_text(call(MethodKind::kCommand, method, std::move(params)));
  }
};

}  // namespace desktop_core::facade::tests
