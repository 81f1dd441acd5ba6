#pragma once
// The shell view: GET /api/app/views/shell, its `me` taken into the account's
// record and the index, the answer kept in the list cache under the empty
// workspace, and the snapshot the windows show.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/net/request.h"

namespace desktop_core::auth {

inline constexpr std::string_view kShellPath = "/api/app/views/shell";

std::string auth_state_of(const scope::AccountScope& s);
// Takes `me` of a server answer into the scope's record and the index (an
// account no longer in the index stays out of it).
void apply_profile(scope::AccountScope& s, const nlohmann::json& answer, AccountsIndexStore& accounts);
// The snapshot built from the cached workspaces (choosing the active one), or
// none when the cache cannot be read.
boost::asio::awaitable<std::optional<ShellView>> cached_snapshot(std::shared_ptr<scope::AccountScope> s);

class NetShell final : public ShellRefresher {
 public:
  NetShell(net::request::Env env, std::shared_ptr<AccountsIndexStore> accounts)
      : env_(std::move(env)), accounts_(std::move(accounts)) {}
  boost::asio::awaitable<std::optional<ShellView>> rebuild_shell(std::shared_ptr<scope::AccountScope> s) override;
  boost::asio::awaitable<Result<void>> refresh_shell(std::shared_ptr<scope::AccountScope> s) override;
  // The full load; the snapshot it emitted.
  boost::asio::awaitable<Result<ShellView>> load(std::shared_ptr<scope::AccountScope> s);

 private:
  net::request::Env env_;
  std::shared_ptr<AccountsIndexStore> accounts_;
};

}  // namespace desktop_core::auth
