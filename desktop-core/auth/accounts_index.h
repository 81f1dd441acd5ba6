#pragma once
// `accounts_index.json`: the accounts signed in on this machine and the active
// one. Read tolerantly (damage reads as an empty index), written whole and
// atomically (0600). Every read-modify-write runs under one mutex, so an
// update that only refreshes a known account cannot bring back one that a
// racing sign-out removed.
//
// Thread safety: every member may be called from any thread.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/shell.h"
#include "product/brand.h"
#include "desktop-core/kernel/ports/services.h"
#include "platform/secret_vault.h"

namespace desktop_core::auth {

using AccountsIndexFile = ports::AccountsIndex;

// The product's web origins: the current one, and the former one that entries
// are moved from. The host links to the same two, so both sides share one pair.
inline constexpr std::string_view kBuiltInOrigin = product::kCurrentOrigin;
inline constexpr std::string_view kFormerOrigin = product::kLegacyOrigin;

// Trimmed, trailing "/" removed, the former origin replaced by the current one.
std::string canonical_origin(std::string_view origin);
// The origin a sign-in talks to: the built-in one in release builds; else the
// given one, then CORVANE_ORIGIN, then the built-in one (canonical forms).
std::string resolve_origin(bool release, const std::optional<std::string>& given);

// The file's text: two-space layout, `active_account_key` first (null when none).
std::string index_text(const AccountsIndexFile& index);
// Never fails: a missing, unreadable or damaged file is an empty index.
AccountsIndexFile read_accounts_index(const std::filesystem::path& path);
// "accounts_index_{step}_failed" (internal) on failure; the old file stays whole.
Result<void> write_accounts_index(const std::filesystem::path& path, const AccountsIndexFile& index);

class AccountsIndexStore final : public ports::AccountsStore {
 public:
  AccountsIndexStore(std::filesystem::path path, std::shared_ptr<platform::SecretVault> vault)
      : path_(std::move(path)), vault_(std::move(vault)) {}

  AccountsIndexFile load() override;
  Result<void> save(const AccountsIndexFile& index) override;
  // Moves entries of the former origin with their tokens; true when one moved.
  bool migrate_origins(AccountsIndexFile& index) override;

  // Records the account in its place (or appended) and makes it active.
  Result<void> upsert(const ShellIdentity& record);
  // Refreshes a known entry in place (activating it when asked); an account
  // that is not in the index (signed out meanwhile) is left out. True when written.
  Result<bool> update_if_present(const ShellIdentity& record, bool activate);
  // Sign-out: removes the entry; the first remaining one becomes active when it was.
  Result<void> remove(const std::string& account_key);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<platform::SecretVault> vault_;
  std::mutex m_;
};

}  // namespace desktop_core::auth
