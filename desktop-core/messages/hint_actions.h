#pragma once
// What a batch of server hints does to an account: inbox refreshes, touched
// conversations, unread checks, turn streams and agents seen writing; and the
// conversation starts behind them (touch, session sync, turn stream). The works
// themselves come in through the sync and conversation ports.
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace desktop_core::conversations {
class ConversationEntry;
}

namespace desktop_core {
namespace scope {
class AccountScope;
}
}  // namespace desktop_core

namespace desktop_core::messages {

struct RefreshInbox {
  std::optional<std::string> workspace_id;  // none: every space whose inbox is loaded
  auto operator<=>(const RefreshInbox&) const = default;
};
struct TouchStream {
  std::string stream_key;
  uint8_t level = 0;  // 0 or 1
  auto operator<=>(const TouchStream&) const = default;
};
struct ReadChanged {
  std::string stream_key;
  auto operator<=>(const ReadChanged&) const = default;
};
struct TurnStarted {
  std::string session_id;
  auto operator<=>(const TurnStarted&) const = default;
};
struct Writing {
  std::string group_id;
  std::string agent_id;
  auto operator<=>(const Writing&) const = default;
};
// Ordered by variant, then by members: a batch collected in a std::set holds each action once.
using HintAction = std::variant<RefreshInbox, TouchStream, ReadChanged, TurnStarted, Writing>;

// Applies one batch, in its order.
void apply_hint_actions(const std::shared_ptr<scope::AccountScope>& scope, std::vector<HintAction> actions);

// Stamps the conversation's refresh and asks its follow-up (level 0, 1 or 2).
void touch_conversation(const std::shared_ptr<scope::AccountScope>& scope, const std::string& workspace_id,
                        const std::string& stream_key, uint8_t level);
// The conversation tasks of an entry on its entered workspace; nothing when the space is not entered.
void start_conversation_tasks(const std::shared_ptr<scope::AccountScope>& scope,
                              std::shared_ptr<conversations::ConversationEntry> entry, uint8_t level, bool immediate);
void note_writing(const std::shared_ptr<scope::AccountScope>& scope, const std::string& group_id, const std::string& agent_id);
// "session:<id>" keys only (the id may be empty).
void spawn_session_sync(const std::shared_ptr<scope::AccountScope>& scope, const std::string& workspace_id,
                        const std::string& stream_key);
// At most one turn stream per session and entered workspace.
void spawn_turn_stream(const std::shared_ptr<scope::AccountScope>& scope, const std::string& workspace_id,
                       std::string session_id, std::optional<std::chrono::steady_clock::time_point> sent_at);

}  // namespace desktop_core::messages
