// The carry-over through a started kernel: the session becomes the open account,
// its shell answer lands in the account's list cache.
#include "desktop-core/migration/kernel_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "desktop-core/kernel/scope.h"
#include "platform/device_facts.h"
#include "testing/desktop/drive.h"
#include "testing/desktop/fakes.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::migration {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Member order matters: `api` is built inside `dir`, and `kernel` comes last so that it is
// released first, while the fixture still holds the clock, pool and stores handed to it.
struct KernelHostTest : ::testing::Test {
  corvane_testing::TempDir dir;
  corvane_testing::FakeApi api{dir.path() / "fake"};
  asio::io_context io;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<base::async::BlockingPool> pool = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<desktop_fakes::StoreControls> store = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<desktop_fakes::MemoryAccounts> accounts = std::make_shared<desktop_fakes::MemoryAccounts>();
  std::shared_ptr<Kernel> kernel;

  template <class T>
  T drive(asio::awaitable<T> aw) {
    // The fixture starts no thread for `io`, so the test's coroutines go through here.
    return desktop_fakes::drive(io, std::move(aw), 30s);
  }

  void TearDown() override {
    store->release_closes();
    // Still null when the test stopped before the kernel started.
    if (kernel) drive(kernel->shutdown());
  }
};

// The legacy token sits in a file vault of its own and the kernel has a separate memory vault, so
// finding the token in `vault` at the end shows that it was carried across.
TEST_F(KernelHostTest, SessionBecomesTheOpenAccountWithItsShellCached) {
  KernelDeps d;
  d.ex = io.get_executor();
  d.clock = clock;
  d.pool = pool;
  d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store);
  d.secrets = vault;
  d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
  d.accounts = accounts;
  DesktopCoreOptions o;
  o.v2DataDir = (dir.path() / "v2").string();
  o.cacheDir = (dir.path() / "cache").string();
  kernel = drive(Kernel::start(o, "1.2.3", 7, ClientStage::kProd, d));

  auto legacy = std::make_shared<platform::FileVault>(dir.path() / "legacy-vault");
  // The fake issued this token, so the shell request answers 200 and the run takes the confirmed
  // branch.
  ASSERT_TRUE(legacy->write_legacy(api.origin(), platform::SecretText::from_view(api.issue_token())));
  net::http::ClientOptions co;
  // The client has to accept the fake's certificate, or the request would fail and leave a
  // provisional account.
  co.extra_ca_file = api.ca_file();
  KernelHostOptions ho;
  ho.kernel = kernel->shared();
  ho.legacy_vault = legacy;
  ho.client = net::http::Client::make(io.get_executor(), co);
  // Replaces the built-in origin, so the direct token lookup also asks for the fake's.
  ho.web_origin = api.origin();
  KernelMigrationHost host(ho);
  // With no legacy folder the file steps find nothing and settle as done, leaving sign-in as the
  // real work.
  auto marker = drive(run_startup_migration(host, legacy_paths("")));
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_TRUE(marker->auth_inherited);

  auto s = kernel->shared()->current_scope();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->identity().user_id, "u_1");
  EXPECT_FALSE(s->has_unverified_token());
  EXPECT_TRUE(vault->holds(api.origin(), "u_1"));
  EXPECT_EQ(accounts->index.active_account_key, desktop_core::account_key(api.origin(), "u_1"));
  auto cached = drive(s->store()->list_cache_get("", "/api/app/views/shell"));
  ASSERT_TRUE(cached);
  ASSERT_TRUE(cached->row);
  // The quotes are part of the search, so a longer id that merely contains u_1 does not match.
  EXPECT_NE(cached->row->body_json.find("\"u_1\""), std::string::npos);
  auto shell = api.requests_to("/api/app/views/shell");
  // Exactly one: the cached answer is the one the run fetched, not the product of a second
  // request.
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_TRUE(shell[0]["headers"].contains("x-request-id"));
  EXPECT_TRUE(shell[0]["headers"].contains("user-agent"));
}

}  // namespace
}  // namespace desktop_core::migration
