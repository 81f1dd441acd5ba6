#pragma once
// Carries the older desktop app's state over once: its sessions become
// accounts, its computer settings, window state and launch-at-login default are
// imported, its web view data is removed. Progress lives in the marker; only
// the sign-in step runs again, and then only for the origins still pending.
//
// Rules that keep a rerun harmless: a token the vault already holds is never
// overwritten; a confirmed current account is never switched away from; a
// session confirmed later replaces its provisional account; tokens go only to
// https origins (plain http to loopback in dev builds); an empty legacy folder
// means there are no legacy files; one run at a time.
//
// Thread safety: `run_startup_migration` may be called from any task; runs are
// serialised and a caller that waited for another run gets that run's result.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/files.h"
#include "desktop-core/kernel/model/shell.h"
#include "platform/file_vault.h"

namespace desktop_core::migration {

struct LegacyPaths {
  std::filesystem::path home;
  std::string legacy_data_dir;  // empty: no legacy files
};

// Set by the build (the top CMakeLists.txt).
inline constexpr std::string_view kReleaseBundleId = CORVANE_DESKTOP_BUNDLE_ID;
inline constexpr std::string_view kDevBundleId = CORVANE_DESKTOP_DEV_BUNDLE_ID;
inline constexpr std::string_view kPendingUser = "legacy_offline_pending";
inline constexpr std::string_view kMigratedUser = "migrated_user";
inline constexpr std::string_view kDefaultName = "Corvane User";
inline constexpr int64_t kCarriedLifetimeMs = 2'592'000'000;
inline constexpr size_t kShellBodyLimit = 4 << 20;

LegacyPaths legacy_paths(const std::string& legacy_data_dir);

// Processing order: sessions already in canonical form first, then one per canonical origin.
std::vector<platform::LegacySession> dedupe_legacy_sessions(std::vector<platform::LegacySession> sessions);

// What a shell request came back with: a status and body, or no usable answer.
struct ShellAnswer {
  std::optional<uint16_t> status;  // none: transport failure or time-out
  std::string body;
};

// The core services a run uses; the bridge fills it from the kernel.
class MigrationHost {
 public:
  virtual ~MigrationHost() = default;
  // The core's clock: account stamps and the marker's time.
  virtual base::Clock& clock() = 0;
  virtual std::filesystem::path data_dir() const = 0;
  virtual bool dev_build() const = 0;
  virtual std::string web_origin() const = 0;
  virtual std::string former_web_origin() const = 0;

  virtual base::Result<std::vector<platform::LegacySession>> legacy_sessions() = 0;
  virtual base::Result<std::optional<platform::SecretText>> legacy_token(const std::string& origin) = 0;
  virtual base::Result<std::optional<platform::SecretText>> stored_token(const std::string& origin,
                                                                       const std::string& user_id) = 0;
  virtual base::Result<void> save_session(const std::string& origin, const std::string& user_id,
                                          const platform::SecretText& token) = 0;
  virtual base::Result<void> delete_session(const std::string& origin, const std::string& user_id) = 0;

  // GET {url} with the standard headers, the token as bearer, a 12 s limit.
  virtual boost::asio::awaitable<ShellAnswer> fetch_shell(const std::string& url, const std::string& request_id,
                                                          const std::string& token) = 0;

  // The account index: record (activating or not) and forget.
  virtual Result<void> store_account(const ShellIdentity& identity, bool activate) = 0;
  virtual void forget_account(const std::string& account_key) = 0;
  // Whether the current account (if any) is a confirmed one.
  virtual bool current_account_confirmed() = 0;
  // Under the account-switch lock: enter the account; a confirmed one also
  // keeps the shell answer in its list cache.
  virtual boost::asio::awaitable<Result<void>> enter_account(const ShellIdentity& identity, std::string token,
                                                             bool confirmed, std::optional<std::string> shell_body) = 0;

  // Each says why it could not do its work; the marker records the step as not done.
  virtual base::Result<void> import_legacy_computers(const LegacyLocalComputerFile& file) = 0;
  virtual base::Result<void> set_launch_at_login(bool enabled) = 0;
};

ShellIdentity confirmed_identity(const std::string& origin, const nlohmann::json& body, int64_t now_ms);
ShellIdentity provisional_identity(const std::string& origin, int64_t now_ms);
// "" or "1" or "true" (trimmed, any case) is on; anything else off.
bool launch_at_login_value(std::string_view text);

boost::asio::awaitable<Result<MigrationMarkerV2>> run_startup_migration(MigrationHost& host, LegacyPaths paths);

}  // namespace desktop_core::migration
