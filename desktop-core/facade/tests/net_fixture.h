/*
 * Brings up a whole core for a test: the fake API server, in-memory vault and platform, a worker
 * pool and one signed-in account, all built before the test body runs. Calls go through `run`,
 * which blocks the test thread while the runtime's own thread does the work. `command` changes
 * state, and `staged` and `settled` read the composer of `group:g1` back. `count` checks what
 * actually reached the server. The calls made by these helpers use workspace `w1`.
 */
#pragma once
// A signed-in core against the fake API, for the handlers that reach the server.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/base64.h"
#include "platform/platform.h"
#include "desktop-core/facade/core.h"
#include "testing/desktop/fakes.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::facade::tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// A signed-in core against the fake API, its runtime on a thread of its own.
class NetCore : public ::testing::Test, public desktop_fakes::IoRuntime {
 protected:
  NetCore() {
    KernelDeps d;
    d.ex = io_.get_executor();
    d.clock = std::make_shared<base::SystemClock>();
    d.pool = pool_;
    d.stores = std::make_shared<storage::SqliteStoreOpener>(pool_, d.clock);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    net::http::ClientOptions co;
    // Set before `co` is copied for uploads and media below, so that all three clients accept the
    // fake server's certificate.
    co.extra_ca_file = api_.ca_file();
    auto services = std::make_shared<facade::Services>();
    services->requests = net::request::Env{std::make_shared<net::request::ClientSlot>(io_.get_executor(), co),
                                           std::make_shared<base::SystemClock>()};
    auto uploads = std::make_shared<net::transfer::UploadContext>();
    net::http::ClientOptions up = co;
    up.https_only = true;
    uploads->client = net::http::Client::make(io_.get_executor(), up);
    uploads->pool = pool_;
    services->uploads = uploads;
    auto media = std::make_shared<net::media_gateway::RequestContext>();
    net::http::ClientOptions mo = co;
    mo.https_only = true;
    mo.max_redirects = 3;
    media->media_client = net::http::Client::make(io_.get_executor(), mo);
    media->pool = pool_;
    services->media = media;
    services->platform = platform_;
    // Dereferences `services->requests`, so that must be filled in first. The core's request layer
    // is built from the same environment as the handlers'.
    d.requests = std::make_shared<net::request::NetRequestLayer>(*services->requests);
    DesktopCoreOptions o;
    o.inMemory = true;
    core_ = run(Core::start(o, std::nullopt, d, services));
    ShellIdentity id;
    id.origin = api_.origin();
    id.user_id = "u_1";
    id.name = "Ada";
    // Derived from origin and user id, so both must be set before this line.
    id.account_key = desktop_core::account_key(id.origin, id.user_id);
    std::string token = api_.issue_token("tok_facade");
    auto entered = run(desktop_fakes::enter_with_stored_token(core_->shared(), id, token));
    // A constructor cannot use the ASSERT macros, which return. A failed sign-in is therefore
    // recorded, and the test body still runs.
    EXPECT_TRUE(entered.ok());
  }
  ~NetCore() override {
    // `run` needs the runtime still turning, so the core stops before the runtime does.
    run(core_->stop());
    stop();
  }

  CallOutcome command(const std::string& method, json params) {
    // Overwrites any `workspaceId` the caller passed; `params` must be an object or null.
    params["workspaceId"] = "w1";
    return run(core_->run_call(CallerContext{"main", std::nullopt, std::nullopt, ""}, method, params,
                               MethodKind::kCommand));
  }
  json staged() {
    auto r = run(core_->run_call(CallerContext{"main", std::nullopt, std::nullopt, ""}, "conv.getDraft",
                                 json{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}}, MethodKind::kQuery));
    EXPECT_TRUE(r.ok());
    // A failed query gives null, which `settled` takes as nothing in flight, so it returns at once
    // with the failure already recorded.
    return r.ok() ? r->data : json();
  }
  // Polls until every staged file has left "uploading", at most 20 s.
  json settled() {
    auto end = std::chrono::steady_clock::now() + 20s;
    json now;
    while (std::chrono::steady_clock::now() < end) {
      now = staged();
      bool busy = false;
      // Only "uploading" counts as busy: a failed file or an empty list is settled too, so tests
      // check the status themselves.
      for (const auto& s : now["staged"]) busy = busy || s["status"] == "uploading";
      if (!busy) return now;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "uploads did not finish: " << now.dump();
    return now;
  }
  size_t count(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : api_.requests())
      if (r.value("method", "") == method && r.value("path", "") == path) ++n;
    return n;
  }

  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<platform::MemoryPlatform> platform_ = std::make_shared<platform::MemoryPlatform>();
  corvane_testing::TempDir dir_{"facade-net"};
  // Takes its folder from `dir_`, which must stay declared above it.
  corvane_testing::FakeApi api_{dir_.path()};
  std::shared_ptr<Core> core_;
};

// An upload file description holding its bytes.
inline json file(const std::string& name, const std::string& text) {
  // The bytes travel as base64: "alpha" becomes "YWxwaGE=".
  return json{{"name", name}, {"mimeType", "text/plain"}, {"data", base::base64::encode(text)}};
}

}  // namespace desktop_core::facade::tests
