#pragma once
// A session's turn stream: while the agent works, GET
// /api/app/sessions/{id}/events is followed and its events become the
// streaming preview the windows show; when the turn ends the preview goes, the
// reply's timing is recorded and the conversation is refreshed. A reconnect
// resumes after the highest event id seen; the sixth failed attempt gives up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.h"
#include "desktop-core/sync/event_stream.h"
#include "desktop-core/sync/turn_event.h"
#include "desktop-core/kernel/turn_streams.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::sync {

inline constexpr const char* kSyncTarget = "desktop_core::sync";
inline constexpr uint32_t kTurnAttemptsBeforeGivingUp = 5;

// The time from the queued message to the turn's end and to its first preview.
struct ReplyTiming {
  std::mutex m;
  std::optional<Instant> start;
  std::optional<std::string> outcome;  // "done" or "error"
  std::optional<base::Clock::Duration> done_after;
  std::optional<base::Clock::Duration> first_after;
};

// Records the first preview's time, keeps the preview in the registry and tells the windows.
void publish_preview(ReplyTiming& timing, TurnStreams& table, scope::AccountScope& scope,
                     const std::string& session_id, StreamingPreview preview, Instant now);

struct TurnStreamArgs {
  std::string workspace_id;
  std::string session_id;
  std::optional<Instant> start;  // when the message that started the turn was queued
  base::async::CancellationToken token;
};

boost::asio::awaitable<void> run_turn_stream(sync::StreamEnv env, std::shared_ptr<scope::AccountScope> scope,
                                             TurnStreamArgs args);

}  // namespace desktop_core::sync
