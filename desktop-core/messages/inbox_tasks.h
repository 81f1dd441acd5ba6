#pragma once
// When the inbox and hint tasks of an account run: the hint stream (one per
// scope) and its one-time warm-up, the 10-second due rule, one live refresh
// task per space (woken, never doubled), and the catch-up after a reconnection.
// The stream and the refresh pass themselves are passed in (`ports::SyncWork`).
//
// What these tasks keep between passes is the scope's `InboxState`
// (`inbox_state.h`); the inbox row key rules and the row record of a server row
// are the store's (`storage/inbox_row.h`).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/cancel.h"
#include "base/async/watch.h"
#include "desktop-core/kernel/bus.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/storage/inbox_row.h"
#include "desktop-core/kernel/ports/sync_work.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::messages {

inline constexpr std::chrono::seconds kDueEvery{10};

// True (and stamped now) when `key` was last let through 10 whole seconds ago or never.
bool inbox_refresh_due(scope::AccountScope& scope, const std::string& key);
void spawn_inbox_refresh(const std::shared_ptr<scope::AccountScope>& scope, const std::string& workspace_id);
// True when this call started the hint stream.
bool spawn_hint_stream(const std::shared_ptr<scope::AccountScope>& scope);
void open_inbox(const std::shared_ptr<scope::AccountScope>& scope, const std::string& workspace_id);
void catch_up(const std::shared_ptr<scope::AccountScope>& scope);

}  // namespace desktop_core::messages
