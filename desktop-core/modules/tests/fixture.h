#pragma once
// A signed-in account against the fake API with the real modules port: the
// kernel on its own thread and a virtual clock (the 250 ms fold and the 60 s
// age), requests over real HTTPS on the system clock, the list cache in memory
// stamped with the virtual time, and every UI event the account emits kept.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "platform/device_facts.h"
#include "platform/platform.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/modules/service.h"
#include "desktop-core/net/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_event.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::modules::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

using Lines = desktop_fakes::LogLines;

// Polls `done` until it holds, at most `bound` of real time.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ModuleAccount : public ::testing::Test, public desktop_fakes::IoRuntime {
 protected:
  explicit ModuleAccount(bool with_modules = true) {
    install_logger(std::make_shared<CoreLogger>(LogLevel::kDebug, sink_));
    store_->now_ms = [c = clock_] { return c->wall_ms(); };
    net::http::ClientOptions co;
    co.extra_ca_file = api_.ca_file();
    env_.slot = std::make_shared<net::request::ClientSlot>(io_.get_executor(), co);
    env_.clock = std::make_shared<base::SystemClock>();
    KernelDeps d;
    d.ex = io_.get_executor();
    d.clock = clock_;
    d.pool = pool_;
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store_);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.requests = std::make_shared<net::request::NetRequestLayer>(env_);
    if (with_modules) d.modules = std::make_shared<ModuleService>(env_);
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel_ = run(Kernel::start(o, "1.2.3", 7, ClientStage::kProd, d));
    collector_ = asio::co_spawn(io_, collect(kernel_->shared()->subscribe_ui()), asio::use_future);
    ShellIdentity id = desktop_fakes::test_identity(api_.origin());
    std::string token = api_.issue_token("tok_modules");
    auto entered = run(desktop_fakes::enter_with_stored_token(kernel_->shared(), id, token));
    EXPECT_TRUE(entered.ok());
    if (entered.ok()) scope_ = entered->scope;
  }
  ~ModuleAccount() override {
    scope_.reset();
    run(kernel_->shutdown());
    (void)collector_.wait_for(5s);
    stop();
  }


  asio::awaitable<void> collect(ui_events::UiReceiver rx) {
    while (true) {
      auto got = co_await rx.recv();
      if (got.closed()) co_return;
      if (!got) continue;
      std::lock_guard lk(items_m_);
      items_.push_back(**got.value);
    }
  }
  std::vector<ui_events::UiEventItem> items(ui_events::UiEventKind kind) {
    std::lock_guard lk(items_m_);
    std::vector<ui_events::UiEventItem> out;
    for (const auto& i : items_)
      if (i.event.kind == kind) out.push_back(i);
    return out;
  }
  std::vector<json> texts(ui_events::UiEventKind kind) {
    std::vector<json> out;
    for (const auto& i : items(kind)) out.push_back(json::parse(ui_events::item_text(i)));
    return out;
  }
  // Waits until the collector has every item sent so far: a marker sent now comes after them.
  void sync_items() {
    size_t before = items(ui_events::UiEventKind::kConnectivityChanged).size();
    kernel_->shared()->ui->send(ui_events::UiEventItem::connectivity_changed(0, true));
    ASSERT_TRUE(eventually([&] { return items(ui_events::UiEventKind::kConnectivityChanged).size() > before; }));
  }
  void forget_items() {
    std::lock_guard lk(items_m_);
    items_.clear();
  }

  void publish(bus::KernelEvent e, std::string trace = "trace-test") { scope_->bus().publish(std::move(trace), std::move(e)); }
  void set_answer(const std::string& path, json body, const std::string& workspace = "", int status = 200) {
    json op{{"op", "modules_set"}, {"path", path}, {"body", std::move(body)}, {"status", status}};
    if (!workspace.empty()) op["workspace"] = workspace;
    api_.control(op);
  }
  size_t requests_to(const std::string& path) { return api_.requests_to(path).size(); }

  // The list cache row, if any.
  std::optional<ports::AccountStore::CachedRow> row(const std::string& ws, const std::string& path_key) {
    std::lock_guard lk(store_->m);
    auto it = store_->list_cache.find({ws, path_key});
    if (it == store_->list_cache.end()) return std::nullopt;
    return it->second;
  }
  void put_row(const std::string& ws, const std::string& path_key, const std::string& body, int64_t fetched_at) {
    std::lock_guard lk(store_->m);
    store_->list_cache[{ws, path_key}] = ports::AccountStore::CachedRow{fetched_at, body};
  }
  bool stale(const std::string& ws, const std::string& path_key) {
    auto r = row(ws, path_key);
    return r && r->fetched_at == 0;
  }
  size_t pending_reloads() {
    auto& st = scope_->resources();
    std::lock_guard lk(st.pending_m);
    return st.pending_loads.size();
  }
  // Lets the folded reloads that are waiting run: their 250 ms pass. A reload
  // counts as waiting before its task sleeps, so time moves on in 250 ms steps
  // until every one of them has woken.
  void pass_fold(size_t expected) {
    ASSERT_TRUE(eventually([&] { return pending_reloads() >= expected; })) << pending_reloads();
    for (int round = 0; round < 40 && pending_reloads() > 0; ++round) {
      clock_->advance(250ms);
      (void)eventually([&] { return pending_reloads() == 0; }, 100ms);
    }
    ASSERT_EQ(pending_reloads(), 0u);
  }

  std::shared_ptr<Lines> sink_ = std::make_shared<Lines>();
  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<base::VirtualClock> clock_ = std::make_shared<base::VirtualClock>();
  std::shared_ptr<desktop_fakes::StoreControls> store_ = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  corvane_testing::TempDir dir_{"modules"};
  corvane_testing::FakeApi api_{dir_.path()};
  net::request::Env env_;
  std::shared_ptr<Kernel> kernel_;
  std::shared_ptr<scope::AccountScope> scope_;
  std::future<void> collector_;
  std::mutex items_m_;
  std::vector<ui_events::UiEventItem> items_;
};

}  // namespace desktop_core::modules::testing
