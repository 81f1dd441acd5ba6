#pragma once
// What the account does about the server's hints, the stream's (re)connections
// and its own successful writes: batches of kernel events (64, or 300 ms after
// the first) become one ordered set of actions for the scope, so a burst about
// one conversation starts one refresh. A hint about a conversation no window
// shows refreshes no conversation (the inbox refresh covers it).
//
// Malformed hints give fewer actions, never an error.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/bus.h"
#include "desktop-core/messages/hint_actions.h"

namespace desktop_core::sync {

using SyncTarget = messages::HintAction;
using TargetSet = std::set<SyncTarget>;

inline constexpr size_t kBatchEvents = 64;
inline constexpr std::chrono::milliseconds kBatchWindow{300};

// The hint's kind: "type" when present (empty unless a string), else "kind".
std::string hint_kind(const nlohmann::json& hint);
void hint_targets(TargetSet& out, const nlohmann::json& hint, const std::set<std::string>& shown);
void group_write_targets(TargetSet& out, const std::string& path, const std::optional<std::string>& workspace_id,
                         const std::set<std::string>& shown);
// A finished turn named by a "turn_done" hint (under "type" only) with a workspace.
std::optional<bus::TurnFinished> turn_finished_from_hint(const nlohmann::json& hint);

// Reads `listener` batch by batch until the bus closes.
boost::asio::awaitable<void> run_hint_dispatch(std::shared_ptr<scope::AccountScope> scope, bus::Receiver listener);

}  // namespace desktop_core::sync
