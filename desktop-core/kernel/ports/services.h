#pragma once
// Ports for the services later steps fill in: the request layer, the accounts
// index, sign-in, telemetry, the host controller and the feature modules. Each
// is the small surface the runtime calls; in-memory doubles live in
// `testing/desktop`.
//
// Thread safety: implementations accept calls from any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/cancel.h"
#include "desktop-core/kernel/bus.h"
#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/client_context.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/shell.h"

namespace desktop_core {
struct ApiRequest;
class KernelShared;
}

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::ports {

// One API request for the account of a scope, with its token and the client headers.
class RequestLayer {
 public:
  virtual ~RequestLayer() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> send(std::shared_ptr<scope::AccountScope> scope,
                                                              const ApiRequest& request) = 0;
};

// `accounts_index.json`: the saved accounts and the active one.
struct AccountsIndex {
  std::vector<ShellIdentity> accounts;
  std::optional<std::string> active_account_key;
};
class AccountsStore {
 public:
  virtual ~AccountsStore() = default;
  // A missing, unreadable or damaged index reads as empty.
  virtual AccountsIndex load() = 0;
  virtual Result<void> save(const AccountsIndex& index) = 0;
  // Moves saved origins to their canonical form; true when something changed.
  virtual bool migrate_origins(AccountsIndex& index) = 0;
};

// Sign-in state that the kernel keeps empty at start.
class SignIn {
 public:
  virtual ~SignIn() = default;
  virtual std::optional<std::string> pending_invite_code() const = 0;
};

class Telemetry {
 public:
  virtual ~Telemetry() = default;
  // Remembers the analytics user; identifies it the first time one is set.
  virtual void set_user(const std::string& user_id) = 0;
  virtual void capture(const std::string& event, nlohmann::json properties) = 0;
  virtual void forget_window(const std::string& window_id) = 0;
  // Switches analytics on for this run: the identity, a fresh session id and the
  // kernel's client context (read through `context` whenever it is needed).
  virtual void enable(const std::string& identity, std::function<ClientContext()> context) = 0;
  // Sends the queued batches until `token` is cancelled.
  virtual boost::asio::awaitable<void> send_loop(base::async::CancellationToken token) = 0;
};

class HostController {
 public:
  virtual ~HostController() = default;
  virtual void request_check() = 0;
  // The start-up check: starts the controller loop (once per core) and asks for a check.
  virtual void startup_check(std::shared_ptr<KernelShared>) { request_check(); }
  // The computer poller's two works; they share the one bus listener given.
  virtual std::array<boost::asio::awaitable<void>, 2> computer_poller(std::shared_ptr<scope::AccountScope> scope,
                                                                      bus::Receiver listener) = 0;
};

// The feature modules that keep a standing task per account scope.
enum class StandingModule : uint8_t { kBilling, kAgents, kMembers, kComputers, kConnectors, kNotifications };
std::string_view module_name(StandingModule m);

// The notifications module's private state, fresh for each scope.
struct NotificationsState {
  std::mutex m;
  std::unordered_map<std::string, nlohmann::json> preferences;
  std::unordered_map<std::string, nlohmann::json> groups;
  std::unordered_map<std::string, nlohmann::json> due;
  uint64_t counter = 0;
};

// The module methods of the catalog whose handlers box an operation.
enum class ModuleMethod : uint8_t {
  kSpeechGetCapabilities,
  kSpeechTranscribeFile,
  kSpeechStart,
  kSpeechCancel,
  kSpeechFinish,
  kBillingGet,
  kMembersGet,
  kAgentsGet,
};

// What a catalog handler kept of its call: the whole caller context, only its
// trace id, or neither, as its method needs.
struct ModuleCall {
  std::shared_ptr<scope::AccountScope> scope;
  std::optional<CallerContext> context;
  std::optional<std::string> trace_id;
  nlohmann::json params;
};

// Voice input: the speech commands, the audio intake and the account's
// recordings. The scope-level calls never wait and never fail towards the caller.
class Speech {
 public:
  virtual ~Speech() = default;
  // `speech.getCapabilities`, `.start`, `.finish`, `.cancel`, `.transcribeFile`.
  virtual boost::asio::awaitable<Result<nlohmann::json>> run_operation(ModuleMethod method, ModuleCall call) = 0;
  // `speech.report`.
  virtual boost::asio::awaitable<Result<nlohmann::json>> report(std::shared_ptr<scope::AccountScope> scope,
                                                                CallerContext caller, nlohmann::json params) = 0;
  // `pushAudio`: bytes for a running recording of the scope; dropped otherwise.
  virtual void push_audio(scope::AccountScope& scope, std::string_view stream_id, std::string_view bytes) = 0;
  // The window closed: its recordings end.
  virtual void window_closed(scope::AccountScope& scope, const std::string& window_id) = 0;
};

class Modules {
 public:
  virtual ~Modules() = default;
  // The module's loop: reads `listener` until `token` is cancelled or the bus closes.
  // `state` is set for the notifications module only.
  virtual boost::asio::awaitable<void> run_loop(StandingModule module, std::shared_ptr<scope::AccountScope> scope,
                                                bus::Receiver listener, base::async::CancellationToken token,
                                                std::shared_ptr<NotificationsState> state) = 0;
  // One boxed catalog operation, run when first polled.
  virtual boost::asio::awaitable<Result<nlohmann::json>> run_operation(ModuleMethod method, ModuleCall call) = 0;
};

}  // namespace desktop_core::ports
