#pragma once
// Start operations of the account's write and transfer tasks: what each checks
// or claims before its task starts and which token ends it. The works (sending,
// marking, prefetching...) are later steps' and come in through `ports::AccountWork`.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/bus.h"
#include "desktop-core/kernel/ports/account_work.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::scope {

// What these start operations keep for the scope (its state of this type).
struct AccountTaskState {
  // Read-mark writes in flight; the account shell task holds a receiver.
  base::async::Watch<uint64_t> read_state{0};
  // The conversations whose outbox sender runs.
  std::shared_ptr<KeyClaim::Set> in_flight_sends = std::make_shared<KeyClaim::Set>();
  // The spaces whose history prefetch started: once per space and scope.
  std::mutex prefetched_m;
  std::set<std::string> prefetched;
};
AccountTaskState& task_state(const AccountScope& s);

void spawn_outbox_sender(const std::shared_ptr<AccountScope>& s, std::string workspace_id,
                         const std::string& stream_key);
void spawn_outbox_settle(const std::shared_ptr<AccountScope>& s, ports::OutboxSettle why,
                         std::optional<std::string> workspace_id = std::nullopt);
void spawn_history_load(const std::shared_ptr<AccountScope>& s, const std::string& workspace_id);
void spawn_mark_read(const std::shared_ptr<AccountScope>& s, std::vector<std::string> texts);
// The body of the preference change, or none for a row key of another kind.
std::optional<nlohmann::json> preference_body(std::string_view row_key, std::optional<bool> pinned,
                                              std::optional<bool> muted);
void spawn_set_preference(const std::shared_ptr<AccountScope>& s, std::string workspace_id,
                          std::string_view row_key, std::optional<bool> pinned, std::optional<bool> muted);
void spawn_account_shell(const std::shared_ptr<AccountScope>& s);
// Where a reaction was made: "chip" or "panel" when the command's source says so, else "bar".
std::string reaction_surface(const std::optional<std::string>& source);
void spawn_reaction(const std::shared_ptr<AccountScope>& s, std::array<std::string, 4> texts, std::string surface);
// Uploads the ids still staged in `area`, under the area's token; nothing when none is.
void spawn_upload(const std::shared_ptr<AccountScope>& s, const std::shared_ptr<StagedRegistry>& area,
                  std::string stream_key, std::string text, nlohmann::json value, const std::vector<std::string>& ids);
void spawn_eviction(const std::shared_ptr<AccountScope>& s);
void spawn_message_topics(const std::shared_ptr<AccountScope>& s);

}  // namespace desktop_core::scope
