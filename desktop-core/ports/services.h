#pragma once
// Ports for the services later steps fill in: the request layer, the accounts
// index, sign-in, telemetry, the host controller and the feature modules. Each
// is the small surface the runtime calls; in-memory doubles live in
// `testing/desktop`.
//
// Thread safety: implementations accept calls from any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/error.h"
#include "desktop-core/model/shell.h"

namespace desktop_core {
struct ApiRequest;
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
};

class HostController {
 public:
  virtual ~HostController() = default;
  virtual void request_check() = 0;
};

// The standing tasks of the feature modules an account scope starts.
class Modules {
 public:
  virtual ~Modules() = default;
  virtual void start_standing_tasks(std::shared_ptr<scope::AccountScope> scope) = 0;
};

}  // namespace desktop_core::ports
