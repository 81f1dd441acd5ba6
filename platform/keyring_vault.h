#pragma once
// Session tokens in the Secret Service (GNOME Keyring, KWallet) through
// libsecret, under a schema of our own (service, account, origin), with the
// file vault as the fallback where no Secret Service answers or its default
// collection is locked. The fallback is said once through `note`.
//
// At first use the file vault's per-account tokens move into the Secret
// Service, once; a token is removed from the file only after the service has
// stored it, so a failing service loses nothing. A token written while the
// service was away moves at the next start.
//
// Every call to the service is bounded (`kServiceLimit`); a service that does
// not answer in time counts as absent for that call.
//
// Thread safety: any thread; one mutex serialises the calls.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file_vault.h"

namespace platform {

inline constexpr std::chrono::milliseconds kServiceLimit{5000};

class KeyringVault final : public SecretVault {
 public:
  // `service`: the desktop app's id, the items' "service" attribute.
  KeyringVault(std::string service, std::shared_ptr<FileVault> fallback,
               std::function<void(std::string_view)> note = {});

  base::Result<std::optional<SecretText>> read_token(const std::string& origin, const std::string& user_id) override;
  base::Result<void> write_token(const std::string& origin, const std::string& user_id,
                                 const SecretText& token) override;
  // A deletion the service was not reached for is kept in the file and done
  // at the next call that reaches it; until then this answers an error saying so.
  base::Result<void> delete_token(const std::string& origin, const std::string& user_id) override;
  bool deletions_pending() override;
  void retry_pending_deletions() override;

 private:
  void migrate_once();
  // Under `m_`: the owed deletions done while the service answers.
  void settle_pending();
  void fell_back(const std::string& why);

  std::string service_;
  std::shared_ptr<FileVault> file_;
  std::function<void(std::string_view)> note_;
  std::mutex m_;
  bool migrated_ = false, told_ = false;
  std::optional<bool> pending_;  // none until the file was read
};

}  // namespace platform
