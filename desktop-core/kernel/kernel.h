#pragma once
// The desktop core's root object: one per `createCore`. It owns the folders,
// the UI channel every window reads, the account lock and the slot of the open
// account scope, and the app-wide language and window state. It makes no
// threads: everything runs on the executor and blocking pool it is given.
//
// `KernelShared` is the part background tasks hold. Thread safety: every member
// may be called from any thread; short locks are never held across a wait.
#include <atomic>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/blocking.h"
#include "base/async/cancel.h"
#include "base/async/sync.h"
#include "base/async/task.h"
#include "base/async/watch.h"
#include "base/clock.h"
#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/client_context.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/forwarder.h"
#include "desktop-core/kernel/model/shell.h"
#include "desktop-core/kernel/options.h"
#include "desktop-core/kernel/ports/services.h"
#include "desktop-core/kernel/ports/store_port.h"
#include "desktop-core/kernel/revisions.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_channel.h"
#include "platform/device_facts.h"
#include "platform/secret_vault.h"

namespace desktop_core {

struct Connectivity {
  uint64_t epoch = 0;
  bool online = true;
  bool awake = true;
  bool operator==(const Connectivity&) const = default;
};

class ShellRefresher;
namespace ports {
class SyncWork;
class AccountWork;
class ConversationWork;
}

// What the bridge (or a test) hands the kernel: the runtime and the ports.
struct KernelDeps {
  boost::asio::any_io_executor ex;
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<base::async::BlockingPool> pool;
  std::shared_ptr<ports::StoreOpener> stores;
  std::shared_ptr<platform::SecretVault> secrets;
  std::shared_ptr<platform::DeviceFacts> device;
  std::shared_ptr<ports::AccountsStore> accounts;  // may be null: nothing to restore
  std::shared_ptr<ports::Telemetry> telemetry;     // may be null
  std::shared_ptr<ports::HostController> host;     // may be null
  std::shared_ptr<ports::RequestLayer> requests;   // may be null: no server writes
  std::shared_ptr<ports::Modules> modules;         // may be null: no standing module tasks
  std::shared_ptr<ports::Speech> speech;           // may be null: no voice input
  std::shared_ptr<ShellRefresher> shell;           // may be null: no refresh after a network change
  std::shared_ptr<ports::SyncWork> sync;           // may be null: no hint stream or inbox refresh
  std::shared_ptr<ports::AccountWork> account_work;  // may be null: no write tasks
  std::shared_ptr<ports::ConversationWork> conversations;  // may be null: no follow-ups or publishes
  std::function<void(bool)> telemetry_online;      // may be empty
};

// Shell refresh and account check after a network change (the sign-in module's, later).
class ShellRefresher {
 public:
  virtual ~ShellRefresher() = default;
  virtual boost::asio::awaitable<std::optional<ShellView>> rebuild_shell(std::shared_ptr<scope::AccountScope> s) = 0;
  virtual boost::asio::awaitable<Result<void>> refresh_shell(std::shared_ptr<scope::AccountScope> s) = 0;
};

struct Preferences {
  std::string locale = "system";
  ThemeMode theme = ThemeMode::kSystem;
};

class KernelShared {
 public:
  KernelShared(KernelDeps deps, std::filesystem::path data_dir, std::filesystem::path v2_dir, std::string version,
               uint64_t build, ClientStage stage, bool in_memory);

  const KernelDeps deps;
  const std::filesystem::path data_dir;
  const std::filesystem::path v2_dir;
  const std::string version;
  const uint64_t build;
  const ClientStage stage;
  const bool in_memory;
  const base::async::CancellationToken root_token;
  const std::shared_ptr<ui_events::UiChannel> ui = std::make_shared<ui_events::UiChannel>();
  const std::shared_ptr<UiRevisions> revisions = std::make_shared<UiRevisions>();
  base::async::Watch<Connectivity> connectivity{Connectivity{}};
  base::async::Semaphore account_lock{1};

  std::shared_ptr<scope::AccountScope> current_scope() const;
  std::shared_ptr<scope::AccountScope> scope_for_account(const std::optional<std::string>& account_key) const;
  // The open scope for the caller's account, or "not_signed_in".
  Result<std::shared_ptr<scope::AccountScope>> require_scope(const CallerContext& caller) const;
  std::optional<std::string> current_account_key() const;
  std::vector<ShellIdentity> shell_snapshot() const;
  uint64_t current_rev() const { return revisions->current_rev(); }
  uint64_t next_rev() { return revisions->next_rev(); }
  // Takes the current counter's next revision and sends the kernel-level item
  // `make` builds with it (no scope, no generation check) as one step, see
  // `UiChannel::send_next`; dropped when nobody listens. The revision taken.
  uint64_t emit_next(const std::function<ui_events::UiEventItem(uint64_t rev)>& make) const;
  ui_events::UiReceiver subscribe_ui() const { return ui->subscribe(); }

  ClientContext client_context() const;
  void set_locale(const std::string& locale);
  void set_client_context(ClientContext c);
  std::optional<std::string> focused_window() const;
  void set_focused_window(std::optional<std::string> w);

  // Only the scope lifecycle changes the slot.
  void install_scope(std::shared_ptr<scope::AccountScope> s);
  std::shared_ptr<scope::AccountScope> take_scope();

 private:
  mutable std::mutex scope_m_;
  std::shared_ptr<scope::AccountScope> scope_;
  mutable std::mutex ctx_m_;
  ClientContext client_;
  mutable std::mutex focus_m_;
  std::optional<std::string> focused_;
};

// Which UI locales exist and how OS language tags map to one.
bool is_supported_language(std::string_view v);
std::string negotiate_locale(const std::vector<std::string>& tags);
std::string supported_locale(const Preferences& p, const std::vector<std::string>& system_languages);

// The account key: the first 8 bytes of SHA-256 over "origin|user id", as hex,
// the origin normalised as the vault names it (platform::normalize_origin).
std::string account_key(std::string_view origin, std::string_view user_id);

class Kernel {
 public:
  // Never fails: problems are logged, and at worst the kernel comes up signed out.
  static boost::asio::awaitable<std::shared_ptr<Kernel>> start(DesktopCoreOptions options, std::string version,
                                                               uint64_t build, ClientStage stage, KernelDeps deps);
  // Closes the open scope, cancels the root token and closes the UI channel after
  // the last announcements, so forwarders deliver them and end.
  boost::asio::awaitable<void> shutdown();
  // A core dropped without a shutdown (its environment torn down) still removes its in-memory folder.
  ~Kernel();

  const std::shared_ptr<KernelShared>& shared() const { return shared_; }
  const std::filesystem::path& previews_dir() const { return previews_dir_; }
  const std::string& launch_locale() const { return launch_locale_; }
  // The base folder of an in-memory kernel (none otherwise); shutdown removes it.
  const std::optional<std::filesystem::path>& memory_base() const { return memory_base_; }

  LanguageState language_state() const;
  void set_system_languages(std::vector<std::string> tags);
  void sync_language(bool write_to_server);
  Preferences preferences() const;
  // Sets what is given (a locale already checked as supported) and returns both as they now stand.
  Preferences update_preferences(std::optional<std::string> locale, std::optional<ThemeMode> theme);

  void power_changed(bool awake);
  // The app's network notice: client rebuilt, connectivity raised, windows told on a
  // change, and the account brought up to date when it comes back online.
  void network_changed(bool online);
  void publish_resumed();
  void window_closed(const std::string& window_id);
  void window_focused(std::optional<std::string> window_id);
  // Audio for a running recording of the open account; dropped when none is open.
  void push_audio(std::string_view stream_id, std::string_view bytes);
  void notification_opened(const std::optional<std::string>& payload);

  // One forwarder per window listener; the task ends with the channel or the listener.
  base::async::Task add_listener(std::shared_ptr<ui_events::UiListener> listener,
                                 ui_events::ForwarderLimits limits = {});

  // Removes the in-memory core's base folder now (once; any thread). Shutdown
  // and the destructor do it; a host tearing its environment down calls it
  // too, since tasks still winding down may keep the kernel alive past it.
  void remove_memory_base();

 private:
  explicit Kernel(std::shared_ptr<KernelShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<KernelShared> shared_;
  std::filesystem::path previews_dir_;
  std::optional<std::filesystem::path> memory_base_;
  std::atomic<bool> memory_base_made_{false};  // ours to remove at shutdown (not the current-folder fallback)
  std::string launch_locale_;
  std::shared_ptr<base::async::Mutex> language_lock_ = std::make_shared<base::async::Mutex>();
  mutable std::mutex prefs_m_;
  Preferences preferences_;
  mutable std::mutex langs_m_;
  std::vector<std::string> system_languages_;
};

// Restores the last signed-in account (step of `Kernel::start`).
boost::asio::awaitable<void> restore_account(std::shared_ptr<KernelShared> kernel);

// The in-memory kernel's base folder, made exclusively (0700) and checked as ours,
// under $XDG_RUNTIME_DIR when set, else the temporary folder.
Result<std::filesystem::path> make_memory_base(uint64_t pid);

}  // namespace desktop_core
