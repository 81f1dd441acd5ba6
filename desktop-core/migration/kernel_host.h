#pragma once
// The kernel's side of the legacy carry-over: the kernel's vault and account
// index, its account switch, the account's list cache, and the shell request
// on the shared HTTP client with the standard headers. The legacy token
// items come from the file vault that holds them (none when it is absent).
//
// Thread safety: as the kernel's; one run at a time uses it.
#include <functional>
#include <memory>

#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/migration/legacy.h"
#include "desktop-core/net/http_client.h"

namespace desktop_core::migration {

struct KernelHostOptions {
  std::shared_ptr<KernelShared> kernel;
  std::shared_ptr<platform::FileVault> legacy_vault;  // may be null
  std::shared_ptr<net::http::Client> client;
  std::function<base::Result<void>(const LegacyLocalComputerFile&)> import_computers;  // may be empty
  std::function<base::Result<void>(bool)> set_launch_at_login;                         // may be empty
  std::string web_origin = std::string(auth::kBuiltInOrigin);
};

class KernelMigrationHost final : public MigrationHost {
 public:
  explicit KernelMigrationHost(KernelHostOptions o) : o_(std::move(o)) {}

  base::Clock& clock() override { return *o_.kernel->deps.clock; }
  std::filesystem::path data_dir() const override { return o_.kernel->v2_dir; }
  bool dev_build() const override { return o_.kernel->stage == ClientStage::kDev; }
  std::string web_origin() const override;
  std::string former_web_origin() const override;
  base::Result<std::vector<platform::LegacySession>> legacy_sessions() override;
  base::Result<std::optional<platform::SecretText>> legacy_token(const std::string& origin) override;
  base::Result<std::optional<platform::SecretText>> stored_token(const std::string& origin,
                                                               const std::string& user_id) override;
  base::Result<void> save_session(const std::string& origin, const std::string& user_id,
                                  const platform::SecretText& token) override;
  base::Result<void> delete_session(const std::string& origin, const std::string& user_id) override;
  boost::asio::awaitable<ShellAnswer> fetch_shell(const std::string& url, const std::string& request_id,
                                                  const std::string& token) override;
  Result<void> store_account(const ShellIdentity& identity, bool activate) override;
  void forget_account(const std::string& account_key) override;
  bool current_account_confirmed() override;
  boost::asio::awaitable<Result<void>> enter_account(const ShellIdentity& identity, std::string token, bool confirmed,
                                                     std::optional<std::string> shell_body) override;
  base::Result<void> import_legacy_computers(const LegacyLocalComputerFile& file) override;
  base::Result<void> set_launch_at_login(bool enabled) override;

 private:
  KernelHostOptions o_;
};

}  // namespace desktop_core::migration
