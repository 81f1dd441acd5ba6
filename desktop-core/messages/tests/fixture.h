/*
 * Gives gtest cases an in-memory LocalFacts, whose answers a test sets in plain maps and whose
 * reads it can count, and a fixture that has already entered an account scope when the test body
 * starts. The fixture's constructor starts the kernel, enters the account through it, and only
 * then builds the upload client. Both HTTP clients take the fake's CA file. Requests are timed by
 * clock_ while the kernel keeps the system clock, so moving clock_ leaves kernel time alone.
 */
#pragma once
// A signed-in account against the fake API, for the send and upload tests: a
// kernel on its own thread, the account's scope, the request environment on a
// virtual clock and the core's upload context.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/local_facts.h"
#include "desktop-core/net/request.h"
#include "desktop-core/net/uploads.h"
#include "desktop-core/kernel/scope.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::messages::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Lines = desktop_fakes::LogLines;

// What the store would hold, counted per read.
class MemoryFacts final : public LocalFacts {
 public:
  std::map<std::string, nlohmann::json> meta;         // by stream id
  std::map<std::string, nlohmann::json> rows_by_conv;  // the space's row of a stream id
  // Starts as a present but empty list, so inbox_rows answers an inbox without rows. Set it to
  // nullopt to make the read answer nothing, which a caller can tell from an empty inbox.
  std::optional<std::vector<nlohmann::json>> rows = std::vector<nlohmann::json>{};
  std::map<std::string, nlohmann::json> lists;  // by path key
  // Keyed by "meta", "row", "rows" and "list"; a read that finds nothing is counted too.
  std::map<std::string, int> reads;

  asio::awaitable<std::optional<nlohmann::json>> conversation_meta(std::string id) override {
    ++reads["meta"];
    auto it = meta.find(id);
    if (it == meta.end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<std::optional<nlohmann::json>> inbox_row(std::string, std::string id) override {
    ++reads["row"];
    auto it = rows_by_conv.find(id);
    if (it == rows_by_conv.end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<std::optional<std::vector<nlohmann::json>>> inbox_rows(std::string) override {
    ++reads["rows"];
    co_return rows;
  }
  asio::awaitable<std::optional<nlohmann::json>> cached_list(std::string, std::string path) override {
    ++reads["list"];
    auto it = lists.find(path);
    if (it == lists.end()) co_return std::nullopt;
    co_return it->second;
  }
};

class Account : public ::testing::Test, protected desktop_fakes::IoRuntime {
 protected:
  Account() {
    install_logger(std::make_shared<CoreLogger>(LogLevel::kDebug, sink_));
    KernelDeps d;
    d.ex = io_.get_executor();
    d.clock = std::make_shared<base::SystemClock>();
    d.pool = pool_;
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store_);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel_ = run(Kernel::start(o, "1.2.3", 7, ClientStage::kProd, d));
    net::http::ClientOptions co;
    co.extra_ca_file = api_.ca_file();
    env_.slot = std::make_shared<net::request::ClientSlot>(io_.get_executor(), co);
    env_.clock = clock_;
    ShellIdentity id = desktop_fakes::test_identity(api_.origin());
    // Needs the running kernel and the fake's token. The check is an EXPECT because gtest's ASSERT
    // macros return from the function, which a constructor does not allow.
    auto entered = run(desktop_fakes::enter_with_stored_token(kernel_->shared(), id, token_));
    EXPECT_TRUE(entered.ok());
    scope_ = entered->scope;
    uploads_ = std::make_shared<net::transfer::UploadContext>();
    net::http::ClientOptions up;
    up.extra_ca_file = api_.ca_file();
    up.https_only = true;
    uploads_->client = net::http::Client::make(io_.get_executor(), up);
    uploads_->pool = pool_;
  }
  // The order matters: the fixture lets go of its scope before the kernel shuts down, and stop()
  // comes last because run() still needs the io runtime to carry the shutdown.
  ~Account() override {
    scope_.reset();
    run(kernel_->shutdown());
    stop();
  }


  std::shared_ptr<Lines> sink_ = std::make_shared<Lines>();
  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<desktop_fakes::StoreControls> store_ = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<base::VirtualClock> clock_ = std::make_shared<base::VirtualClock>();
  // Members are initialised in the order they are declared: api_ takes dir_'s path and token_ is
  // issued by api_, so these three must stay in this order.
  corvane_testing::TempDir dir_{"send-prep"};
  corvane_testing::FakeApi api_{dir_.path()};
  std::string token_ = api_.issue_token("tok_send_prep");
  std::shared_ptr<Kernel> kernel_;
  net::request::Env env_;
  std::shared_ptr<scope::AccountScope> scope_;
  std::shared_ptr<net::transfer::UploadContext> uploads_;
};

}  // namespace desktop_core::messages::testing
