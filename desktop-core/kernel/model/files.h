/*
 * Pairs each plain record with a `json_schema` overload that binds JSON keys to members, so one
 * table describes the record's JSON shape. The overloads take `std::type_identity<T>`, whose
 * template argument lets argument-dependent lookup find them in this namespace. Key texts stand
 * apart from member names: renaming a member leaves the stored format alone, changing a key text
 * alters it. Records nest by value, so the accounts index takes in each identity and, through it,
 * the invite relation. Where `operator==` is declared, it compares member by member and needs the
 * same of each nested type.
 */
#pragma once
// The records of the core's small state files and of the computer poll reply.
// Each file is read whole (any fault fails the read; the owner then uses its
// default) and written whole as indented JSON.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "desktop-core/kernel/model/shell.h"

namespace desktop_core {

struct AccountsIndexFile {
  // None means that no account is active. Nothing in the record ties the key to an entry of
  // `accounts`, so a lookup may find no match.
  std::optional<std::string> active_account_key;
  std::vector<ShellIdentity> accounts;
  bool operator==(const AccountsIndexFile&) const = default;
};
constexpr auto json_schema(std::type_identity<AccountsIndexFile>) {
  using namespace base::json;
  // `accounts` is required, so an index without accounts still has to carry an empty list; a file
  // that lacks the key fails the read.
  return record<AccountsIndexFile>("struct AccountsIndexFile",
                                   field("active_account_key", &AccountsIndexFile::active_account_key).needs_element(),
                                   field("accounts", &AccountsIndexFile::accounts).required());
}

struct LocalComputerPref {
  std::optional<std::string> computer_id;
  // A separate fact from `off`: nothing here clears one when the other is set, and a new entry
  // starts neither confirmed nor off.
  bool confirmed = false;
  bool off = false;
  bool computer_use_enabled = false;
  bool operator==(const LocalComputerPref&) const = default;
};
constexpr auto json_schema(std::type_identity<LocalComputerPref>) {
  using namespace base::json;
  using L = LocalComputerPref;
  return record<L>("struct LocalComputerPref", field("computer_id", &L::computer_id).needs_element(),
                   field("confirmed", &L::confirmed), field("off", &L::off),
                   field("computer_use_enabled", &L::computer_use_enabled));
}

struct HostPreferencesStore {
  // Holds one entry per key, and the map keeps its keys sorted, so the order of insertion does not
  // show when the entries are walked.
  std::map<std::string, LocalComputerPref> workspaces;
  bool operator==(const HostPreferencesStore&) const = default;
};
constexpr auto json_schema(std::type_identity<HostPreferencesStore>) {
  using namespace base::json;
  return record<HostPreferencesStore>("struct HostPreferencesStore",
                                      field("workspaces", &HostPreferencesStore::workspaces).required());
}

struct QueuedCall {
  std::string id;
  std::string tool;
  // Left unset this is JSON null, not an empty object, and the schema does not require the key, so
  // code that takes the arguments apart has to expect null.
  nlohmann::json args;
  bool operator==(const QueuedCall&) const = default;
};
constexpr auto json_schema(std::type_identity<QueuedCall>) {
  using namespace base::json;
  return record<QueuedCall>("struct QueuedCall", field("id", &QueuedCall::id).required(),
                            field("tool", &QueuedCall::tool).required(), field("args", &QueuedCall::args));
}

// Built by default, a reply grants nothing: the three flags are false and the list of calls is
// empty. Only `client_id` is required by the table below.
struct PollResponse {
  std::string client_id;
  bool auto_allow_read = false;
  bool auto_allow_all = false;
  bool screen_enabled = false;
  std::vector<QueuedCall> calls;
};
constexpr auto json_schema(std::type_identity<PollResponse>) {
  using namespace base::json;
  using P = PollResponse;
  return record<P>("struct PollResponse", field("client_id", &P::client_id).required(),
                   field("auto_allow_read", &P::auto_allow_read), field("auto_allow_all", &P::auto_allow_all),
                   field("screen_enabled", &P::screen_enabled), field("calls", &P::calls));
}

struct LastRun {
  std::string version;
  uint64_t build = 0;
  bool operator==(const LastRun&) const = default;
};
constexpr auto json_schema(std::type_identity<LastRun>) {
  using namespace base::json;
  // Both keys are required, so a file with a version and no build fails as a whole instead of
  // reading as build 0.
  return record<LastRun>("struct LastRun", field("version", &LastRun::version).required(),
                         field("build", &LastRun::build).required());
}

struct AppearancePrefs {
  // Free text, unlike `theme`, which is held to the words listed for `ThemeMode`; by default both
  // are written as "system".
  std::string locale = "system";
  ThemeMode theme = ThemeMode::kSystem;
  bool operator==(const AppearancePrefs&) const = default;
};
constexpr auto json_schema(std::type_identity<AppearancePrefs>) {
  using namespace base::json;
  return record<AppearancePrefs>("struct AppearancePrefs", field("locale", &AppearancePrefs::locale),
                                 field("theme", &AppearancePrefs::theme));
}

struct MigrationMarkerV2 {
  uint32_t version = 2;
  // Nothing here derives this from the step flags below, so the code that sets them has to keep it
  // in agreement.
  bool completed = false;
  std::vector<std::string> pending_offline_origins;
  bool auth_inherited = false;
  bool local_computer_imported = false;
  bool host_checked = false;
  bool legacy_webkit_cleaned = false;
  bool misc_settings_imported = false;
  // Absence has two levels: none means that no state is held, while a held JSON null is still a
  // value, so `omit_if_none` does not drop it.
  std::optional<nlohmann::json> imported_window_state;
  // Has three states: none, false and true. Testing the optional itself tells only whether a value
  // is held, so a held false passes such a test.
  std::optional<bool> imported_launch_at_login;
  // The steps that could not do their work, each with why; tried again at the next start.
  std::map<std::string, std::string> not_done;
  // How many starts tried each step in `not_done`; one tried too often is not tried again.
  std::map<std::string, uint32_t> tries;
  // Not comparable as it stands with `ShellIdentity::expires_at`, which counts milliseconds:
  // 1700000000 here is the moment 1700000000000 there.
  uint64_t updated_at = 0;  // whole seconds since the epoch
  bool operator==(const MigrationMarkerV2&) const = default;
};
constexpr auto json_schema(std::type_identity<MigrationMarkerV2>) {
  using namespace base::json;
  using M = MigrationMarkerV2;
  // A key that is left out when none or empty must not be required, or a marker written with an
  // empty `not_done` could not be read back. The remaining keys are all required, so a file
  // holding only `{"version":2}` fails the read.
  return record<M>("struct MigrationMarkerV2", field("version", &M::version).required(),
                   field("completed", &M::completed).required(),
                   field("pending_offline_origins", &M::pending_offline_origins).required(),
                   field("auth_inherited", &M::auth_inherited).required(),
                   field("local_computer_imported", &M::local_computer_imported).required(),
                   field("host_checked", &M::host_checked).required(),
                   field("legacy_webkit_cleaned", &M::legacy_webkit_cleaned).required(),
                   field("misc_settings_imported", &M::misc_settings_imported).required(),
                   field("imported_window_state", &M::imported_window_state).omit_if_none().needs_element(),
                   field("imported_launch_at_login", &M::imported_launch_at_login).omit_if_none().needs_element(),
                   field("not_done", &M::not_done).omit_if_empty(),
                   field("tries", &M::tries).omit_if_empty(),
                   field("updated_at", &M::updated_at).required());
}

// Has no `confirmed` and no `computer_use_enabled`, so code that makes a `LocalComputerPref` from
// it has to settle both; that type starts them as false.
struct LegacyComputerEntry {
  std::optional<std::string> computer_id;
  bool off = false;
  bool operator==(const LegacyComputerEntry&) const = default;
};
constexpr auto json_schema(std::type_identity<LegacyComputerEntry>) {
  using namespace base::json;
  return record<LegacyComputerEntry>("struct LegacyComputerEntry",
                                     field("computer_id", &LegacyComputerEntry::computer_id).needs_element(),
                                     field("off", &LegacyComputerEntry::off));
}

struct LegacyLocalComputerFile {
  std::map<std::string, LegacyComputerEntry> workspaces;
  bool operator==(const LegacyLocalComputerFile&) const = default;
};
constexpr auto json_schema(std::type_identity<LegacyLocalComputerFile>) {
  using namespace base::json;
  // `workspaces` is not required here, unlike in `HostPreferencesStore`, where an object without
  // the key fails the read.
  return record<LegacyLocalComputerFile>("struct LegacyLocalComputerFile",
                                         field("workspaces", &LegacyLocalComputerFile::workspaces));
}

// Command arguments with a structured shape: none for an absent or unreadable value.
std::optional<std::vector<std::string>> read_string_list(const nlohmann::json* value);
std::optional<InviteRelation> read_invite_relation(const nlohmann::json* value);
std::optional<ThemeMode> read_theme_mode(const nlohmann::json* value);

}  // namespace desktop_core
