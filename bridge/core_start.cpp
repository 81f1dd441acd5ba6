#include "bridge/core_start.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/files/env.h"
#include "base/files/lock_file.h"
#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/auth/shell.h"
#include "desktop-core/auth/shell_task.h"
#include "desktop-core/computer/host_port.h"
#include "desktop-core/computer/machine.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/inbox_refresh.h"
#include "desktop-core/messages/tasks.h"
#include "desktop-core/modules/service.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/outbox/outbox_settlement.h"
#include "desktop-core/outbox/work.h"
#include "desktop-core/speech/service.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/sync/sync_work.h"
#include "desktop-core/telemetry/app_events.h"
#include "desktop-core/telemetry/request_telemetry.h"
#include "product/brand.h"
#include "product/origins.h"
#include "platform/app_folders.h"
#include "platform/device_facts.h"
#include "platform/file_vault.h"
#include "platform/keyring_vault.h"
#include "platform/platform.h"
#include "platform/secret_vault.h"
#include "runner/config/home.h"

namespace corvane_bridge {

namespace dc = desktop_core;
using namespace std::chrono_literals;

namespace {

boost::asio::awaitable<void> refresh_inbox(dc::net::request::Env env, std::shared_ptr<dc::scope::AccountScope> scope,
                                           std::string workspace_id) {
  dc::messages::Messages m{std::move(scope), std::move(env)};
  co_await dc::messages::refresh_inbox(std::move(m), std::move(workspace_id));
}

// The account's works that neither the messages module nor the outbox owns:
// the account shell task and the conversation preference write. Without them
// the shell was never kept current and a pin or mute never left the machine.
class AccountRest final : public dc::ports::AccountWork {
 public:
  AccountRest(dc::net::request::Env env, std::shared_ptr<dc::auth::AccountsIndexStore> accounts)
      : env_(std::move(env)), accounts_(std::move(accounts)) {}

  boost::asio::awaitable<void> account_shell(std::shared_ptr<dc::scope::AccountScope> s, dc::bus::Receiver listener,
                                             base::async::WatchReceiver<uint64_t> read_state) override {
    auto accounts = this->accounts();
    if (!accounts) co_return;
    dc::auth::shell::TaskDeps deps{env_, std::move(accounts)};
    co_await dc::auth::shell::run(std::move(deps), std::move(s), std::move(listener), std::move(read_state));
  }

  boost::asio::awaitable<void> set_preference(std::shared_ptr<dc::scope::AccountScope> s, std::string workspace_id,
                                              nlohmann::json body) override {
    dc::net::gateway::GatewayCall call;
    call.scope = s;
    call.trace_id = std::string();
    call.method = "PATCH";
    call.path = "/api/app/conversation-preferences";
    call.workspace_id = workspace_id;
    call.body = std::move(body);
    auto sent = co_await dc::net::gateway::request_json(env_, std::move(call));
    if (sent) co_return;
    dc::warn("desktop_core::sync", "{} {} failed: {}", "PATCH",
             dc::telemetry::route_template("/api/app/conversation-preferences"), sent.error().to_string());
    // The space's inbox brings the row back to what the server holds.
    dc::messages::apply_hint_actions(s, {dc::messages::RefreshInbox{std::move(workspace_id)}});
  }

  // The others belong to the messages module and the outbox.
  boost::asio::awaitable<void> send_outbox(std::shared_ptr<dc::scope::AccountScope>, std::string, std::string) override {
    co_return;
  }
  boost::asio::awaitable<void> prefetch_history(std::shared_ptr<dc::scope::AccountScope>, std::string) override {
    co_return;
  }
  boost::asio::awaitable<void> mark_read(std::shared_ptr<dc::scope::AccountScope>, std::vector<std::string>) override {
    co_return;
  }
  boost::asio::awaitable<void> react(std::shared_ptr<dc::scope::AccountScope>, std::array<std::string, 4>,
                                     std::string) override {
    co_return;
  }
  boost::asio::awaitable<void> upload(std::shared_ptr<dc::KernelShared>, std::shared_ptr<dc::scope::AccountScope>,
                                      std::shared_ptr<dc::scope::StagedRegistry>, std::string, std::string,
                                      nlohmann::json, std::vector<std::pair<std::string, dc::StagedAttachment>>) override {
    co_return;
  }
  boost::asio::awaitable<void> evict_messages(std::shared_ptr<dc::scope::AccountScope>) override { co_return; }
  boost::asio::awaitable<void> message_topics(std::shared_ptr<dc::scope::AccountScope>, dc::bus::Receiver) override {
    co_return;
  }

 // The in-memory core's index is only made once the core has started.
  void set_accounts(std::shared_ptr<dc::auth::AccountsIndexStore> a) {
    std::lock_guard lk(m_);
    accounts_ = std::move(a);
  }

 private:
  std::shared_ptr<dc::auth::AccountsIndexStore> accounts() const {
    std::lock_guard lk(m_);
    return accounts_;
  }

  dc::net::request::Env env_;
  mutable std::mutex m_;
  std::shared_ptr<dc::auth::AccountsIndexStore> accounts_;
};

std::string bundle_id(dc::ClientStage stage) {
  return product::desktop_bundle_id(stage == dc::ClientStage::kDev);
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

// This module's own file, as the loader found it.
std::filesystem::path module_file() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&module_file), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

// The host as the package lays it out beside this module: the executable in
// the package's bin directory, its checksum beside the module.
void packaged_host(dc::host_control::PlatformTools& tools) {
  std::filesystem::path module = module_file();
  if (module.empty() || !module.has_parent_path()) return;
  std::filesystem::path dir = module.parent_path();
  tools.packaged_host = (dir / CORVANE_MODULE_TO_BINDIR / "corvane-host").lexically_normal();
  tools.packaged_checksum = dir / "corvane-host.sha256";
}

// The running desktop app's executable.
std::filesystem::path app_executable() {
  auto exe = base::files::read_link("/proc/self/exe");
  return exe.ok() ? *exe : std::filesystem::path();
}

// The host controller of this core: the desktop brand installed first (the
// host home and the hubs it may link to come from it), then the controller
// on that home.

std::shared_ptr<dc::ports::HostController> host_control(const dc::DesktopCoreOptions& o, const std::filesystem::path& v2,
                                                         dc::net::request::Env requests,
                                                         std::shared_ptr<base::Clock> clock,
                                                         boost::asio::any_io_executor ex,
                                                         std::shared_ptr<dc::host_control::HostController>& made) {
  bool dev = dc::resolved_stage(o) == dc::ClientStage::kDev;
  std::string version = dc::resolved_version(o);
  // The host home is the one the carried host names itself by, whatever this desktop's stage.
  auto brand = product::desktop_brand(product::kCurrentOrigin, version,
                                           product::corvane_root(product::own_host_is_dev()) / "host");
  if (dev) brand.hub_origins.reset();
  (void)runner::brand::set(std::move(brand));  // a second core in this process keeps the first brand
  std::filesystem::path home = runner::config::home();
  std::filesystem::path prefs = v2.empty() ? std::filesystem::path() : dc::scope::host_preferences_path(v2);
  auto controller = std::make_shared<dc::host_control::HostController>(dev, home, prefs, clock, nullptr);
  made = controller;
  dc::host_control::PlatformTools tools;
  packaged_host(tools);
  controller->set_tools(std::move(tools));
  // The computer calls' file and command tools run in this process.
  dc::computer::MachineDispatch dispatch = dc::computer::local_machine_dispatch(ex, clock);
  // Our own data, vault and cache folders (of both stages) and every home of ours
  // are as closed to the computer tools as ~/.ssh.
  std::vector<std::filesystem::path> own = product::private_folders();
  if (o.legacyDataDir) own.emplace_back(*o.legacyDataDir);
  if (o.cacheDir) own.emplace_back(*o.cacheDir);
  if (!v2.empty()) own.push_back(v2);
  own.push_back(home);
  return std::make_shared<dc::computer::HostControlPort>(std::move(controller), std::move(requests),
                                                         std::move(dispatch), std::move(own));
}

}  // namespace

dc::DesktopCoreOptions with_default_folders(dc::DesktopCoreOptions o) {
  if (o.inMemory) return o;
  std::string bundle = bundle_id(dc::resolved_stage(o));
  auto folders = platform::app_folders(bundle);
  if (!o.legacyDataDir) o.legacyDataDir = folders.data.string();
  if (!o.cacheDir) o.cacheDir = folders.cache.string();
  return o;
}

std::filesystem::path v2_folder(const dc::DesktopCoreOptions& o) {
  if (o.v2DataDir) return *o.v2DataDir;
  if (o.legacyDataDir) return std::filesystem::path(*o.legacyDataDir) / "v2";
  return {};
}

boost::asio::awaitable<dc::Result<base::files::UniqueFd>> lock_data_folder(const dc::DesktopCoreOptions& options,
                                                                         base::Clock& clock) {
  if (options.inMemory) co_return base::files::UniqueFd();
  std::filesystem::path dir = v2_folder(options);
  if (auto made = base::files::make_dirs(dir); !made.ok())
    co_return dc::Error::with_category(
        dc::ErrorCategory::kInternal, "data_folder_unusable",
        "create " + dir.string() + ": " + std::generic_category().message(made.error().os_error()), false);
  std::filesystem::path path = dir / "core.lock";
  auto fd = base::files::open_lock_file(path);
  if (!fd) co_return dc::Error::with_category(dc::ErrorCategory::kInternal, "data_folder_unusable",
                                              fmt::format("{:#}", fd.error()), false);
  const auto deadline = clock.now() + kFolderLockWait;
  for (;;) {
    auto got = base::files::try_lock(*fd, path);
    if (!got) co_return dc::Error::with_category(dc::ErrorCategory::kInternal, "data_folder_unusable",
                                                 fmt::format("{:#}", got.error()), false);
    if (*got) co_return std::move(*fd);
    if (clock.now() >= deadline)
      co_return dc::Error::with_category(dc::ErrorCategory::kConflict, "data_folder_in_use",
                                         "the data folder " + dir.string() + " is in use by another core", false);
    co_await clock.sleep(std::chrono::milliseconds(50));
  }
}

namespace {

using Clock = std::shared_ptr<base::SystemClock>;

// The token vault: in memory, or the Secret Service with the data folder's
// file behind it. `data_dir` is set for a core on disk.
std::shared_ptr<platform::SecretVault> open_vault(const dc::DesktopCoreOptions& options, CoreHandle& h,
                                                  std::optional<std::filesystem::path>& data_dir) {
  if (options.inMemory) return std::make_shared<platform::MemoryVault>();
  data_dir = std::filesystem::path(*options.legacyDataDir);
  h.file_vault = std::make_shared<platform::FileVault>(*data_dir / "vault");
  // The Secret Service where one answers; the file keeps the tokens otherwise.
  return std::make_shared<platform::KeyringVault>(bundle_id(h.stage), h.file_vault, [](std::string_view note) {
    dc::warn("desktop_core::vault", "{}", note);
  });
}

// The request client every call of this core goes through.
void start_requests(CoreHandle& h, const boost::asio::any_io_executor& ex, const Clock& clock,
                    const dc::net::http::ClientOptions& co) {
  h.requests.slot = std::make_shared<dc::net::request::ClientSlot>(ex, co);
  h.requests.clock = clock;
  h.request_layer = std::make_shared<dc::net::request::NetRequestLayer>(h.requests);
}

// Media comes over HTTPS only, through a client of its own.
std::shared_ptr<dc::net::media_gateway::RequestContext> media_context(
    const boost::asio::any_io_executor& ex, const std::shared_ptr<base::async::BlockingPool>& pool,
    const dc::net::http::ClientOptions& co) {
  auto media = std::make_shared<dc::net::media_gateway::RequestContext>();
  dc::net::http::ClientOptions mo = co;
  mo.https_only = true;
  mo.max_redirects = 3;
  media->media_client = dc::net::http::Client::make(ex, mo);
  media->pool = pool;
  return media;
}

// What the kernel is made of, and what the steps after its start fill in.
struct KernelParts {
  dc::KernelDeps d;
  std::shared_ptr<dc::auth::AccountsIndexStore> accounts;  // none in memory until the start
  std::shared_ptr<AccountRest> rest;
  std::shared_ptr<dc::host_control::HostController> controller;
};

KernelParts kernel_parts(const dc::DesktopCoreOptions& options, const std::filesystem::path& v2, CoreHandle& h,
                         const boost::asio::any_io_executor& ex, const std::shared_ptr<base::async::BlockingPool>& pool,
                         const Clock& clock, const std::shared_ptr<platform::SecretVault>& vault) {
  KernelParts k;
  dc::KernelDeps& d = k.d;
  d.ex = ex;
  d.clock = clock;
  d.pool = pool;
  d.stores = std::make_shared<dc::storage::SqliteStoreOpener>(pool, d.clock);
  d.secrets = vault;
  d.device = std::make_shared<platform::LinuxDeviceFacts>();
  if (!v2.empty()) {
    k.accounts = std::make_shared<dc::auth::AccountsIndexStore>(dc::scope::accounts_index_path(v2), vault);
    d.accounts = k.accounts;
    d.shell = std::make_shared<dc::auth::NetShell>(h.requests, k.accounts);
  }
  d.requests = h.request_layer;
  d.host = host_control(options, v2, h.requests, clock, ex, k.controller);
  h.host_log = runner::config::log_path();  // of the host home the brand just named
  d.modules = std::make_shared<dc::modules::ModuleService>(h.requests);
  dc::sync::InboxRefreshHook refresh = [env = h.requests](std::shared_ptr<dc::scope::AccountScope> scope,
                                                         const std::string& workspace_id) {
    return refresh_inbox(env, std::move(scope), workspace_id);
  };
  d.sync = std::make_shared<dc::sync::StreamSyncWork>(dc::sync::StreamEnv{h.requests, clock}, std::move(refresh));
  k.rest = std::make_shared<AccountRest>(h.requests, k.accounts);
  auto message_work = std::make_shared<dc::messages::MessageWork>(h.requests, dc::outbox::account_outbox_settlement(),
                                                                  std::make_shared<dc::outbox::OutboxWork>(k.rest));
  d.account_work = message_work;
  d.conversations = message_work;
  return k;
}

// Analytics, with a client of its own, and the request outcomes it records.
void start_telemetry(const dc::DesktopCoreOptions& options, CoreHandle& h, dc::KernelDeps& d,
                     const boost::asio::any_io_executor& ex, const Clock& clock,
                     const dc::net::http::ClientOptions& co) {
  dc::net::http::ClientOptions ao = co;
  ao.total_timeout = 30s;
  h.telemetry = std::make_shared<dc::telemetry::TelemetryService>(
      ex, dc::net::http::Client::make(ex, ao), clock,
      dc::telemetry::posthog::SenderConfig{options.analyticsHost.value_or(""), options.analyticsKey.value_or("")});
  d.telemetry = h.telemetry;
  h.requests.hooks->set_outcome_recorder(dc::telemetry::app_events::request_recorder(h.telemetry->analytics()));
  d.telemetry_online = [t = std::weak_ptr(h.telemetry)](bool online) {
    if (auto s = t.lock()) s->set_online(online);
  };
}

// The facade's services. The in-memory core's folders are only known once it
// has started: the services that name a folder are filled in after the start.
std::shared_ptr<dc::facade::Services> facade_services(CoreHandle& h, KernelParts& k,
                                                      const boost::asio::any_io_executor& ex,
                                                      const std::shared_ptr<base::async::BlockingPool>& pool,
                                                      const dc::net::http::ClientOptions& co,
                                                      const std::optional<std::filesystem::path>& data_dir) {
  auto services = std::make_shared<dc::facade::Services>();
  services->requests = h.requests;
  services->sign_in = std::make_shared<dc::auth::SignInState>();
  dc::net::http::ClientOptions sc = co;
  sc.total_timeout = 30s;
  services->http = dc::net::http::Client::make(ex, sc);
  services->media = h.media;
  auto uploads = std::make_shared<dc::net::transfer::UploadContext>();
  dc::net::http::ClientOptions uo = co;
  uo.https_only = true;
  k.d.speech = std::make_shared<dc::speech::SpeechService>(dc::speech::SpeechEnv{h.requests, uo, co.extra_ca_file});
  uploads->client = dc::net::http::Client::make(ex, uo);
  uploads->pool = pool;
  services->uploads = uploads;
  services->release = h.stage != dc::ClientStage::kDev;
  services->accounts = k.accounts;
  std::weak_ptr<dc::telemetry::TelemetryService> weak_telemetry = h.telemetry;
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
  return services;
}

// What the app's legacy carry-over and the login item need of this core.
void legacy_hooks(const dc::DesktopCoreOptions& options, CoreHandle& h) {
  h.web_origin = dc::auth::resolve_origin(h.services->release, options.webOrigin);
  // The login item of Linux desktops: the XDG autostart entry starting this app.
  h.set_launch_at_login = [bundle = bundle_id(h.stage), exe = app_executable()](bool on) {
    return platform::set_login_item(platform::autostart_dir(), bundle, "Corvane", exe, on);
  };
}

// What names a folder, now that the started kernel knows them all.
void after_start(CoreHandle& h, KernelParts& k, bool in_memory, const std::shared_ptr<platform::SecretVault>& vault) {
  auto& controller = k.controller;
  auto& services = h.services;
  // An in-memory core keeps its host home in its own folder (config, link
  // records, daemon discovery, lock): the person's host home stays untouched.
  if (in_memory && controller && h.kernel->memory_base()) controller->use_home(*h.kernel->memory_base() / "host");
  if (controller) {
    h.import_computers = [weak = std::weak_ptr<dc::host_control::HostController>(controller)](
                             const dc::LegacyLocalComputerFile& file) -> base::Result<void> {
      auto c = weak.lock();
      if (!c) return base::Error("the core has ended");
      std::map<std::string, dc::LocalComputerPref> entries;
      for (const auto& [key, e] : file.workspaces) entries[key] = dc::LocalComputerPref{e.computer_id, false, e.off, false};
      auto saved = c->preferences().import_legacy(std::move(entries));
      if (!saved) return base::Error(saved.error().message);
      return {};
    };
  }
  auto shared = h.kernel->shared();
  if (!k.accounts) {
    k.accounts = std::make_shared<dc::auth::AccountsIndexStore>(dc::scope::accounts_index_path(shared->v2_dir), vault);
    services->accounts = k.accounts;
    k.rest->set_accounts(k.accounts);
  }
  if (!services->platform) services->platform = std::make_shared<platform::MemoryPlatform>();

  h.sign_in.kernel = shared;
  h.sign_in.state = services->sign_in;
  h.sign_in.accounts = k.accounts;
  h.sign_in.core_client = services->http;
  h.sign_in.requests = h.requests;
  h.sign_in.release = services->release;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<CoreHandle>> start_core(dc::DesktopCoreOptions options,
                                                               boost::asio::any_io_executor ex,
                                                               std::shared_ptr<base::async::BlockingPool> pool) {
  options = with_default_folders(std::move(options));
  auto h = std::make_shared<CoreHandle>();
  h->stage = dc::resolved_stage(options);
  auto clock = std::make_shared<base::SystemClock>();
  std::optional<std::filesystem::path> data_dir;
  auto vault = open_vault(options, *h, data_dir);
  std::filesystem::path v2 = options.v2DataDir ? std::filesystem::path(*options.v2DataDir)
                             : data_dir          ? *data_dir / "v2"
                                                 : std::filesystem::path();
  dc::net::http::ClientOptions co;
  co.extra_ca_file = test_ca_file();
  start_requests(*h, ex, clock, co);
  h->media = media_context(ex, pool, co);
  KernelParts k = kernel_parts(options, v2, *h, ex, pool, clock, vault);
  start_telemetry(options, *h, k.d, ex, clock, co);
  h->services = facade_services(*h, k, ex, pool, co, data_dir);
  legacy_hooks(options, *h);
  bool in_memory = options.inMemory;
  h->core = co_await dc::facade::Core::start(std::move(options), std::nullopt, std::move(k.d), h->services);
  h->kernel = h->core->kernel();
  after_start(*h, k, in_memory, vault);
  co_return h;
}

}  // namespace corvane_bridge
