#pragma once
// The live preview of an agent's reply, built from the events of its turn
// stream one at a time. Text deltas of a message are published at most once
// per 100 ms; the rest waits for the flush after the chunk.
//
// Thread safety: a state belongs to one turn stream and is used under its lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-core/kernel/model/conversation.h"

namespace desktop_core::sync {

inline constexpr std::chrono::milliseconds kDeltaEvery{100};
inline constexpr size_t kScreenSteps = 4;
// A turn's text arrives in pieces over a stream that may never end: bounded per
// message, and in how many messages one turn keeps.
inline constexpr size_t kMaxTurnText = 4u << 20;
inline constexpr size_t kMaxTurnMessages = 64;

using Instant = std::chrono::steady_clock::time_point;

struct TurnState {
  std::optional<uint64_t> last_seq;  // the highest event id seen
  std::string sender_id;
  std::string sender_name;
  std::string stage = "working";
  std::vector<nlohmann::json> screen;
  std::optional<std::string> pending_message_id;
  std::optional<StreamingPreview> last_preview;
  std::optional<Instant> last_flush;
  std::map<std::string, std::string> contents;
};

namespace turn_update {
struct Stage {
  std::string stage;
  bool operator==(const Stage&) const = default;
};
struct Preview {
  StreamingPreview preview;
  bool operator==(const Preview&) const = default;
};
struct Buffered {
  bool operator==(const Buffered&) const = default;
};
struct Request {
  std::string kind;
  std::string id;
  nlohmann::json data;
  bool operator==(const Request&) const = default;
};
struct Done {
  bool waiting = false;
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
}  // namespace turn_update

using TurnUpdate = std::variant<turn_update::Stage, turn_update::Preview, turn_update::Buffered, turn_update::Request,
                                turn_update::Done, turn_update::Error, turn_update::Ignored>;

// An event id as a sequence number: unsigned decimal, one leading "+" allowed, 64 bits.
std::optional<uint64_t> parse_event_seq(std::string_view id);

TurnUpdate apply_turn_event(TurnState& state, const std::optional<std::string>& event,
                            const std::optional<std::string>& id, std::string_view data, Instant now);
// The text of a message whose deltas were held back, once.
std::optional<StreamingPreview> flush_turn_preview(TurnState& state, Instant now);
// A preview from the state's sender, stage and screen; kept as the last preview.
StreamingPreview build_preview(TurnState& state, std::string message_id, std::string content,
                               std::optional<nlohmann::json> ui);

}  // namespace desktop_core::sync
