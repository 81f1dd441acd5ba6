/*
 * Describes the state of this computer as JSON-ready values: one snapshot gathers the link, the
 * permissions and a running session if there is one, and a separate flat record describes the
 * worker. No key is marked required in these tables and the state words are plain strings, so
 * correct spelling rests with the code that fills them. Optional members fall into two groups,
 * those left out of the output when none and those that keep their key. Comparison reaches through
 * nested records, so a change to one permission makes two snapshots unequal.
 */
#pragma once
// This computer as a worker: the host program's status and the built-in computer worker.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace desktop_core {

struct WorkspaceLink {
  std::string workspace_id;
  // Has no default: a link that was built but not filled holds an empty text, which is none of
  // these words.
  std::string state;  // "off", "connecting", "linked", "error"
  std::optional<std::string> computer_id;
  bool confirmed = false;
  bool computer_use_enabled = false;
  std::optional<std::string> error_message;
  bool operator==(const WorkspaceLink&) const = default;
};
constexpr auto json_schema(std::type_identity<WorkspaceLink>) {
  using namespace base::json;
  using W = WorkspaceLink;
  // Only `error_message` is left out when none. `computer_id` has no such mark, so a consumer has
  // to judge it by its value, not by whether the key is there.
  return record<W>("struct WorkspaceLink", field("workspace_id", &W::workspace_id), field("state", &W::state),
                   field("computer_id", &W::computer_id), field("confirmed", &W::confirmed),
                   field("computer_use_enabled", &W::computer_use_enabled),
                   field("error_message", &W::error_message).omit_if_none());
}

struct HostPermissions {
  // Starts as a word of its own, so a permission nobody has looked up yet differs from one with an
  // answer.
  std::string accessibility = "unknown";
  std::string screen_recording = "unknown";
  bool operator==(const HostPermissions&) const = default;
};
constexpr auto json_schema(std::type_identity<HostPermissions>) {
  using namespace base::json;
  return record<HostPermissions>("struct HostPermissions",
                                 field("accessibility", &HostPermissions::accessibility),
                                 field("screen_recording", &HostPermissions::screen_recording));
}

// The optional around this record tells whether a session runs. The members are plain, so a record
// with empty names still counts as one.
struct ActiveComputerUse {
  std::string operator_name;
  std::string target_app;
  int64_t started_at = 0;
  bool operator==(const ActiveComputerUse&) const = default;
};
constexpr auto json_schema(std::type_identity<ActiveComputerUse>) {
  using namespace base::json;
  return record<ActiveComputerUse>("struct ActiveComputerUse",
                                   field("operator_name", &ActiveComputerUse::operator_name),
                                   field("target_app", &ActiveComputerUse::target_app),
                                   field("started_at", &ActiveComputerUse::started_at));
}

struct HostStatusSnapshot {
  std::string install_state;  // "running", "stopped", "not_installed"
  std::optional<std::string> host_version;
  std::optional<std::string> machine_id;
  // Held by value, so a snapshot has a link even when there is none to report; its `state` then
  // has to say so.
  WorkspaceLink workspace_link;
  HostPermissions permissions;
  bool keep_awake_on_ac = false;
  std::optional<ActiveComputerUse> active_computer_use;
  bool operator==(const HostStatusSnapshot&) const = default;
};
constexpr auto json_schema(std::type_identity<HostStatusSnapshot>) {
  using namespace base::json;
  using H = HostStatusSnapshot;
  return record<H>("struct HostStatusSnapshot", field("install_state", &H::install_state),
                   field("host_version", &H::host_version), field("machine_id", &H::machine_id),
                   field("workspace_link", &H::workspace_link), field("permissions", &H::permissions),
                   field("keep_awake_on_ac", &H::keep_awake_on_ac),
                   field("active_computer_use", &H::active_computer_use).omit_if_none());
}

struct MyComputerStatus {
  // This flag and the next two are independent, and the type lets them be true together, so code
  // that shows a single state must choose which one wins.
  bool online = false;
  bool connecting = false;
  bool paused = false;
  // Optional here but required in `PollResponse`: a status can exist without an id, a poll reply
  // cannot.
  std::optional<std::string> client_id;
  std::string install_id;
  std::optional<std::string> machine_id;
  std::string name;
  // This and the next two flags share their names and false defaults with `PollResponse`. A flag
  // added there appears here only once it is added to both this struct and its table.
  bool auto_allow_read = false;
  bool auto_allow_all = false;
  bool screen_enabled = false;
  bool operator==(const MyComputerStatus&) const = default;
};
constexpr auto json_schema(std::type_identity<MyComputerStatus>) {
  using namespace base::json;
  using M = MyComputerStatus;
  return record<M>("struct MyComputerStatus", field("online", &M::online), field("connecting", &M::connecting),
                   field("paused", &M::paused), field("client_id", &M::client_id),
                   field("install_id", &M::install_id), field("machine_id", &M::machine_id),
                   field("name", &M::name), field("auto_allow_read", &M::auto_allow_read),
                   field("auto_allow_all", &M::auto_allow_all), field("screen_enabled", &M::screen_enabled));
}

}  // namespace desktop_core
