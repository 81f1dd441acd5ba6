#include "bridge/core_start.h"

#include <cstdlib>

#include "base/clock.h"
#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/auth/shell.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/modules/service.h"
#include "desktop-core/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/telemetry/app_events.h"
#include "platform/device_facts.h"
#include "platform/file_vault.h"
#include "platform/platform.h"
#include "platform/secret_vault.h"

// The sync streams and the message and outbox tasks fill the kernel's ports
// where they are part of the build.
#if __has_include("desktop-core/sync/sync_work.h") && __has_include("desktop-core/sync/inbox_refresh.h")
#include "desktop-core/sync/inbox_refresh.h"
#include "desktop-core/sync/sync_work.h"
#define CORVANE_BRIDGE_SYNC 1
#endif
#if __has_include("desktop-core/messages/tasks.h") && __has_include("desktop-core/messages/outbox_settlement.h") && \
    __has_include("desktop-core/outbox/work.h")
#include "desktop-core/messages/outbox_settlement.h"
#include "desktop-core/messages/tasks.h"
#include "desktop-core/outbox/work.h"
#define CORVANE_BRIDGE_MESSAGES 1
#endif

namespace corvane_bridge {

namespace dc = desktop_core;
using namespace std::chrono_literals;

namespace {

#ifdef CORVANE_BRIDGE_SYNC
boost::asio::awaitable<void> refresh_inbox(dc::net::request::Env env, std::shared_ptr<dc::scope::AccountScope> scope,
                                           std::string workspace_id) {
  dc::messages::Messages m{std::move(scope), std::move(env)};
  co_await dc::sync::refresh_inbox(std::move(m), std::move(workspace_id));
}
#endif

std::string bundle_id(dc::ClientStage stage) {
  std::string id = "app.corvane.desktop";
  return stage == dc::ClientStage::kDev ? id + ".dev" : id;
}

std::filesystem::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return ".";
}

// $XDG_x when it is an absolute path, else HOME joined with `fallback`.
std::filesystem::path xdg(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return v;
  return home() / fallback;
}

std::optional<std::filesystem::path> test_ca_file() {
#ifdef CORVANE_BRIDGE_TEST_HOOKS
  if (const char* f = std::getenv("CORVANE_TEST_CA_FILE"); f && *f) return std::filesystem::path(f);
#endif
  return std::nullopt;
}

// Tests play the browser themselves: their opener does nothing.
std::vector<std::string> url_opener() {
#ifdef CORVANE_BRIDGE_TEST_HOOKS
  if (const char* o = std::getenv("CORVANE_TEST_URL_OPENER"); o && *o) return {o};
#endif
  return {"xdg-open"};
}

}  // namespace

dc::DesktopCoreOptions with_default_folders(dc::DesktopCoreOptions o) {
  if (o.inMemory) return o;
  std::string bundle = bundle_id(dc::resolved_stage(o));
  if (!o.legacyDataDir) o.legacyDataDir = (xdg("XDG_DATA_HOME", ".local/share") / bundle).string();
  if (!o.cacheDir) o.cacheDir = (xdg("XDG_CACHE_HOME", ".cache") / bundle).string();
  return o;
}

boost::asio::awaitable<std::shared_ptr<CoreHandle>> start_core(dc::DesktopCoreOptions options,
                                                               boost::asio::any_io_executor ex,
                                                               std::shared_ptr<base::async::BlockingPool> pool) {
  options = with_default_folders(std::move(options));
  auto h = std::make_shared<CoreHandle>();
  h->stage = dc::resolved_stage(options);
  auto clock = std::make_shared<base::SystemClock>();

  std::shared_ptr<platform::SecretVault> vault;
  std::optional<std::filesystem::path> data_dir;
  if (options.inMemory) {
    vault = std::make_shared<platform::MemoryVault>();
  } else {
    data_dir = std::filesystem::path(*options.legacyDataDir);
    h->file_vault = std::make_shared<platform::FileVault>(*data_dir / "vault");
    vault = h->file_vault;
  }
  std::filesystem::path v2 = options.v2DataDir ? std::filesystem::path(*options.v2DataDir)
                             : data_dir          ? *data_dir / "v2"
                                                 : std::filesystem::path();

  dc::net::http::ClientOptions co;
  co.extra_ca_file = test_ca_file();
  h->requests.slot = std::make_shared<dc::net::request::ClientSlot>(ex, co);
  h->requests.clock = clock;
  h->request_layer = std::make_shared<dc::net::request::NetRequestLayer>(h->requests);

  auto media = std::make_shared<dc::net::media_gateway::RequestContext>();
  dc::net::http::ClientOptions mo = co;
  mo.https_only = true;
  mo.max_redirects = 3;
  media->media_client = dc::net::http::Client::make(ex, mo);
  media->pool = pool;
  h->media = media;

  dc::KernelDeps d;
  d.ex = ex;
  d.clock = clock;
  d.pool = pool;
  d.stores = std::make_shared<dc::storage::SqliteStoreOpener>(pool);
  d.secrets = vault;
  d.device = std::make_shared<platform::LinuxDeviceFacts>();
  std::shared_ptr<dc::auth::AccountsIndexStore> accounts;
  if (!v2.empty()) {
    accounts = std::make_shared<dc::auth::AccountsIndexStore>(dc::scope::accounts_index_path(v2), vault);
    d.accounts = accounts;
    d.shell = std::make_shared<dc::auth::NetShell>(h->requests, accounts);
  }
  d.requests = h->request_layer;
  d.modules = std::make_shared<dc::modules::ModuleService>(h->requests);
#ifdef CORVANE_BRIDGE_SYNC
  dc::sync::InboxRefreshHook refresh = [env = h->requests](std::shared_ptr<dc::scope::AccountScope> scope,
                                                          const std::string& workspace_id) {
    return refresh_inbox(env, std::move(scope), workspace_id);
  };
  d.sync = std::make_shared<dc::sync::StreamSyncWork>(dc::realtime::StreamEnv{h->requests, clock}, std::move(refresh));
#endif
#ifdef CORVANE_BRIDGE_MESSAGES
  auto message_work = std::make_shared<dc::messages::MessageWork>(h->requests, dc::messages::account_outbox_settlement(),
                                                                  std::make_shared<dc::outbox::OutboxWork>());
  d.account_work = message_work;
  d.conversations = message_work;
#endif
  dc::net::http::ClientOptions ao = co;
  ao.total_timeout = 30s;
  h->telemetry = std::make_shared<dc::telemetry::TelemetryService>(ex, dc::net::http::Client::make(ex, ao), clock);
  d.telemetry = h->telemetry;
  d.telemetry_online = [t = std::weak_ptr(h->telemetry)](bool online) {
    if (auto s = t.lock()) s->set_online(online);
  };

  // The in-memory core's folders are only known once it has started: the
  // services that name a folder are filled in after the start.
  auto services = std::make_shared<dc::facade::Services>();
  services->requests = h->requests;
  services->sign_in = std::make_shared<dc::auth::SignInState>();
  dc::net::http::ClientOptions sc = co;
  sc.total_timeout = 30s;
  services->http = dc::net::http::Client::make(ex, sc);
  services->media = media;
  auto uploads = std::make_shared<dc::net::transfer::UploadContext>();
  dc::net::http::ClientOptions uo = co;
  uo.https_only = true;
  uploads->client = dc::net::http::Client::make(ex, uo);
  uploads->pool = pool;
  services->uploads = uploads;
  services->release = h->stage != dc::ClientStage::kDev;
  services->accounts = accounts;
  std::weak_ptr<dc::telemetry::TelemetryService> weak_telemetry = h->telemetry;
  services->reset_analytics_identity = [weak_telemetry] {
    if (auto t = weak_telemetry.lock()) t->reset_identity();
  };
  services->record_screen = [weak_telemetry](const std::string& window, std::optional<std::string> page) {
    if (auto t = weak_telemetry.lock()) dc::telemetry::app_events::record_screen(*t->analytics(), window, std::move(page));
  };
  services->record_window_event = [weak_telemetry](const std::string& event,
                                                   const nlohmann::json& properties) -> dc::Result<void> {
    auto t = weak_telemetry.lock();
    if (!t) return dc::Result<void>();
    return dc::telemetry::app_events::record_window_event(*t->analytics(), event, properties);
  };
  if (data_dir) services->platform = std::make_shared<platform::LinuxPlatform>(*data_dir / "vault", url_opener());

  h->services = services;
  h->core = co_await dc::Core::start(std::move(options), std::nullopt, std::move(d), services);
  h->kernel = h->core->kernel();
  auto shared = h->kernel->shared();
  if (!accounts) {
    accounts = std::make_shared<dc::auth::AccountsIndexStore>(dc::scope::accounts_index_path(shared->v2_dir), vault);
    services->accounts = accounts;
  }
  if (!services->platform) services->platform = std::make_shared<platform::MemoryPlatform>();

  h->sign_in.kernel = shared;
  h->sign_in.state = services->sign_in;
  h->sign_in.accounts = accounts;
  h->sign_in.core_client = services->http;
  h->sign_in.requests = h->requests;
  h->sign_in.release = services->release;
  co_return h;
}

}  // namespace corvane_bridge
