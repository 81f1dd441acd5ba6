/*
 * Defines the account records that other headers nest, and two enums that JSON shows as words. The
 * identity sits at the centre: the accounts index, the shell and the bootstrap snapshot hold it by
 * value, so each has its own copy and a change to one does not reach the others. Position matters
 * in the tables: enum words are matched by place, and moving a `field` call changes the order of
 * keys in the compact form.
 */
#pragma once
// Account-level records handed to the windows: the shell, the saved account and
// its invite state, the start-up snapshot, the language state and two word sets.
// Each is described once by its member table; replies take the value form
// (keys byte-sorted), UI event payloads the compact form (listed order).
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace desktop_core {

// `ClientStage{}` is `kDev`, the first enumerator, so a member that should start as `kProd` needs
// an explicit initializer.
enum class ClientStage : uint8_t { kDev, kBeta, kProd };
constexpr auto json_words(std::type_identity<ClientStage>) {
  // The words come without their enumerators, so each belongs to the one at the same place: value
  // 0 is "dev", value 2 is "prod". An enumerator added in the middle needs its word at the same
  // position.
  return base::json::words<ClientStage>("dev", "beta", "prod");
}

enum class ThemeMode : uint8_t { kLight, kDark, kSystem };
constexpr auto json_words(std::type_identity<ThemeMode>) {
  // Keep these in the order of the enumerators: exchanging the first two words would make `kLight`
  // read and write as "dark".
  return base::json::words<ThemeMode>("light", "dark", "system");
}

// A relation with both members none is still a relation: within an identity it is written as `{}`,
// while an identity without one has no `invite_relation` key at all.
struct InviteRelation {
  std::optional<std::string> invited_by_code;
  std::optional<int64_t> can_bind_until;
  bool operator==(const InviteRelation&) const = default;
};
constexpr auto json_schema(std::type_identity<InviteRelation>) {
  using namespace base::json;
  return record<InviteRelation>("struct InviteRelation",
                                field("invited_by_code", &InviteRelation::invited_by_code).omit_if_none(),
                                field("can_bind_until", &InviteRelation::can_bind_until).omit_if_none());
}

struct ShellIdentity {
  std::string account_key;
  std::string origin;
  std::string user_id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> avatar_url;
  std::optional<std::string> last_workspace_id;
  // Test the sign before comparing with the clock: 0 taken as a time is the start of 1970 and
  // would look long expired.
  int64_t expires_at = 0;  // ms since the epoch; 0 or less: no expiry
  std::optional<InviteRelation> invite_relation;
  bool operator==(const ShellIdentity&) const = default;
};
constexpr auto json_schema(std::type_identity<ShellIdentity>) {
  using namespace base::json;
  // The keys dropped when none are also not required, so an identity without an email can be read
  // back from its own output. `expires_at` is required, so a file that lacks it fails instead of
  // passing for an identity with no expiry.
  return record<ShellIdentity>("struct ShellIdentity",
                               field("account_key", &ShellIdentity::account_key).required(),
                               field("origin", &ShellIdentity::origin).required(),
                               field("user_id", &ShellIdentity::user_id).required(),
                               field("name", &ShellIdentity::name).required(),
                               field("email", &ShellIdentity::email).omit_if_none(),
                               field("avatar_url", &ShellIdentity::avatar_url).omit_if_none(),
                               field("last_workspace_id", &ShellIdentity::last_workspace_id).omit_if_none(),
                               field("expires_at", &ShellIdentity::expires_at).required(),
                               field("invite_relation", &ShellIdentity::invite_relation).omit_if_none());
}

struct ShellView {
  ShellIdentity identity;
  std::string auth_state;  // "confirmed", "unverified_offline", "reauth_required"
  bool online = false;
  // Raw JSON with no schema of its own, so code that reads a workspace has to test for the members
  // it needs.
  std::vector<nlohmann::json> workspaces;
  // None means that no workspace is active; a held id is not checked here against the entries of
  // `workspaces`.
  std::optional<std::string> active_workspace_id;
  bool operator==(const ShellView&) const = default;
};
constexpr auto json_schema(std::type_identity<ShellView>) {
  using namespace base::json;
  return record<ShellView>("struct ShellView", field("identity", &ShellView::identity),
                           field("auth_state", &ShellView::auth_state), field("online", &ShellView::online),
                           field("workspaces", &ShellView::workspaces),
                           field("active_workspace_id", &ShellView::active_workspace_id));
}

// The three texts start empty, unlike `AppearancePrefs::locale` with its default word, so whoever
// builds a state has to fill each one.
struct LanguageState {
  std::string preference;
  std::string locale;
  std::string launch_locale;
  bool operator==(const LanguageState&) const = default;
};
constexpr auto json_schema(std::type_identity<LanguageState>) {
  using namespace base::json;
  return record<LanguageState>("struct LanguageState", field("preference", &LanguageState::preference),
                               field("locale", &LanguageState::locale),
                               field("launch_locale", &LanguageState::launch_locale));
}

// The account's store was damaged and made anew at this start: what of the
// person's own rows it carried over, and how many did not read.
struct StoreCarriedOver {
  // Carried and lost rows are counted apart: 5 carried and 2 lost stand for 7 rows met. When
  // `complete` is false, the 2 is only a lower bound.
  uint64_t unsent_carried = 0;
  uint64_t unsent_lost = 0;
  uint64_t drafts_carried = 0;
  uint64_t drafts_lost = 0;
  bool complete = true;  // false: a table did not read to its end, more may be lost
};
constexpr auto json_schema(std::type_identity<StoreCarriedOver>) {
  using namespace base::json;
  using C = StoreCarriedOver;
  return record<C>("struct StoreCarriedOver", field("unsent_carried", &C::unsent_carried),
                   field("unsent_lost", &C::unsent_lost), field("drafts_carried", &C::drafts_carried),
                   field("drafts_lost", &C::drafts_lost), field("complete", &C::complete));
}

// Cannot be compared with `==`. A defaulted operator would be deleted as long as
// `StoreCarriedOver`, held in an optional here, has none.
struct AppBootstrapSnapshot {
  ClientStage stage = ClientStage::kProd;
  std::string version;
  uint64_t build = 0;
  std::string locale;
  ThemeMode theme = ThemeMode::kSystem;
  std::vector<ShellIdentity> accounts;
  std::optional<std::string> active_account_key;
  std::optional<ShellView> shell;
  std::optional<std::string> pending_invite_code;
  std::optional<StoreCarriedOver> store_rebuilt;
};
constexpr auto json_schema(std::type_identity<AppBootstrapSnapshot>) {
  using namespace base::json;
  using B = AppBootstrapSnapshot;
  // Among the optional members only `store_rebuilt` is left out when none; `shell` and the others
  // carry no such mark, so a window has to look at their values.
  return record<B>("struct AppBootstrapSnapshot", field("stage", &B::stage), field("version", &B::version),
                   field("build", &B::build), field("locale", &B::locale), field("theme", &B::theme),
                   field("accounts", &B::accounts), field("active_account_key", &B::active_account_key),
                   field("shell", &B::shell), field("pending_invite_code", &B::pending_invite_code),
                   field("store_rebuilt", &B::store_rebuilt).omit_if_none());
}

}  // namespace desktop_core
