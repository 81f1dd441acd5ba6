#pragma once
// The session tokens of a Linux desktop core, in one JSON file (0600) inside a
// folder of its own (0700), replaced atomically on every change. Items are
// keyed by the account names stored tokens have always had:
// "v2:session:{origin}:{id}" for an account, "session@{origin}/" for the
// entries of earlier versions.
//
// A damaged file reads as an error; the next write keeps its bytes aside
// ("secrets.json.damaged") before it starts a new file, so nothing is lost.
//
// Thread safety: every member may be called from any thread; one mutex
// serialises each read-modify-write of the file.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/secret_vault.h"

namespace platform {

// Scheme, "://", lower-case host and a non-default port; for text that is not
// such a URL, the trimmed text without trailing "/".
std::string normalize_origin(std::string_view origin);
std::string session_account_name(std::string_view origin, std::string_view account_id);
std::string legacy_account_name(std::string_view origin);

struct LegacySession {
  std::string origin;
  std::string account;
  SecretText token;
};

class FileVault final : public SecretVault {
 public:
  explicit FileVault(std::filesystem::path dir);

  base::Result<std::optional<SecretText>> read_token(const std::string& origin, const std::string& user_id) override;
  base::Result<void> write_token(const std::string& origin, const std::string& user_id,
                                 const SecretText& token) override;
  base::Result<void> delete_token(const std::string& origin, const std::string& user_id) override;

  base::Result<std::optional<SecretText>> read_legacy(const std::string& origin);
  base::Result<void> write_legacy(const std::string& origin, const SecretText& token);
  base::Result<void> delete_legacy(const std::string& origin);
  // Every legacy item, in account-name order.
  base::Result<std::vector<LegacySession>> legacy_sessions();
  // Every per-account item ("v2:session:..."), by account name, for moving
  // them into another store; and the removal of one of them.
  base::Result<std::vector<std::pair<std::string, SecretText>>> session_items();
  base::Result<void> delete_item(const std::string& account);
  // Account names whose deletion elsewhere is still owed, kept across restarts.
  base::Result<void> note_pending_deletion(const std::string& account);
  base::Result<std::vector<std::string>> pending_deletions();

  const std::filesystem::path& file() const { return file_; }

 private:
  base::Result<std::optional<SecretText>> read_item(const std::string& account);
  // Sets (`token`) or removes (none) one item.
  base::Result<void> change_item(const std::string& account, const SecretText* token);

  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::mutex m_;
};

}  // namespace platform
