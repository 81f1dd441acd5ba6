#pragma once
// What happened in an agent session (`AgentEvent`, 20 kinds tagged by "kind") and the
// envelope that numbers and stamps it (`EventEnvelope`). Plain values.
#include <cstdint>
#include <deque>
#include <optional>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/content.h"
#include "base/json/error.h"
#include "base/json/schema.h"
#include "runner/protocol/records.h"

namespace runner::protocol {

struct AgentEvent {
  struct Status { std::string status; bool operator==(const Status&) const = default; };
  struct UserMessage { std::string turn_id, text; bool operator==(const UserMessage&) const = default; };
  struct Queued { std::string turn_id; uint64_t position = 0; bool operator==(const Queued&) const = default; };
  struct TurnStarted { std::string turn_id; bool operator==(const TurnStarted&) const = default; };
  struct TextDelta {
    std::string text;
    std::optional<std::string> phase;
    bool operator==(const TextDelta&) const = default;
  };
  struct Reasoning { std::string text; bool operator==(const Reasoning&) const = default; };
  struct ToolStart {
    std::string call_id, name;
    nlohmann::json input;
    bool operator==(const ToolStart&) const = default;
  };
  struct ToolEnd {
    std::string call_id;
    bool ok = false;
    std::string output;
    std::vector<ToolImage> images;
    bool operator==(const ToolEnd&) const = default;
  };
  struct TurnEnded {
    std::string turn_id, outcome;  // "completed", "failed", "aborted"
    std::optional<std::string> error;
    std::optional<nlohmann::json> usage;
    std::optional<nlohmann::json> timing;
    std::optional<std::string> text;
    bool operator==(const TurnEnded&) const = default;
  };
  struct PermissionRequest {
    std::string request_id, tool, title;
    nlohmann::json input;
    std::vector<std::string> options;
    uint64_t expires_at = 0;
    std::optional<std::string> decided_by;  // "policy", "session"
    bool operator==(const PermissionRequest&) const = default;
  };
  struct PermissionResolved {
    std::string request_id, decision, by;
    bool operator==(const PermissionResolved&) const = default;
  };
  struct QuestionRequest {
    std::string request_id;
    std::vector<QuestionItem> questions;
    uint64_t expires_at = 0;
    bool operator==(const QuestionRequest&) const = default;
  };
  struct QuestionResolved {
    std::string request_id;
    nlohmann::json answers;
    std::string by;
    bool operator==(const QuestionResolved&) const = default;
  };
  struct Heartbeat {
    std::string turn_id;
    uint64_t elapsed_ms = 0, idle_ms = 0;
    bool stalled = false;
    bool operator==(const Heartbeat&) const = default;
  };
  struct Retrying { std::string message; bool operator==(const Retrying&) const = default; };
  struct Steered { std::string turn_id, into_turn_id; bool operator==(const Steered&) const = default; };
  struct Plan { nlohmann::json entries; bool operator==(const Plan&) const = default; };
  struct Tasks { std::vector<BackgroundTask> tasks; bool operator==(const Tasks&) const = default; };
  struct Info {
    std::optional<std::string> native_id, model;
    bool operator==(const Info&) const = default;
  };
  struct Error { std::string message; bool operator==(const Error&) const = default; };

  // Alternatives in kind order: the index is the kind number.
  using Variant = std::variant<Status, UserMessage, Queued, TurnStarted, TextDelta, Reasoning, ToolStart,
                               ToolEnd, TurnEnded, PermissionRequest, PermissionResolved, QuestionRequest,
                               QuestionResolved, Heartbeat, Retrying, Steered, Plan, Tasks, Info, Error>;
  Variant v;

  AgentEvent() = default;
  template <class K, class = std::enable_if_t<std::is_constructible_v<Variant, K&&> &&
                                              !std::is_same_v<std::decay_t<K>, AgentEvent>>>
  AgentEvent(K&& kind) : v(std::forward<K>(kind)) {}

  size_t kind() const { return v.index(); }
  std::string_view kind_name() const;
  // The kind number (0 to 19) of a kind text, compared exactly.
  static base::json::Result<size_t> variant_of_tag(std::string_view tag);
  template <class K> bool is() const { return std::holds_alternative<K>(v); }
  template <class K> const K* get() const { return std::get_if<K>(&v); }
  template <class K> K* get() { return std::get_if<K>(&v); }
  bool operator==(const AgentEvent&) const = default;
};

inline constexpr std::string_view kEventKinds[] = {
    "status", "user_message", "queued", "turn_started", "text_delta", "reasoning", "tool_start",
    "tool_end", "turn_ended", "permission_request", "permission_resolved", "question_request",
    "question_resolved", "heartbeat", "retrying", "steered", "plan", "tasks", "info", "error"};

struct EventEnvelope {
  std::string session_id;
  uint64_t seq = 0;
  uint64_t ts = 0;  // ms since the Unix epoch
  AgentEvent event;
  bool operator==(const EventEnvelope&) const = default;

  nlohmann::json to_value() const;
};

// --- writing ---
void serialize_event_envelope(const EventEnvelope& env, std::string& out);
void serialize_agent_event(const AgentEvent& ev, std::string& out);
std::string serialize_event_envelope(const EventEnvelope& env);
nlohmann::json event_envelope_to_value(const EventEnvelope& env);
nlohmann::json agent_event_to_value(const AgentEvent& ev);
// A history file: a JSON array of envelopes, compact, in one pass. For a vector
// or a deque of envelopes, or a slice of a deque (a page of a session's history).
// A plain pair of iterators rather than std::ranges::subrange, which clang 14 (the
// fuzzers' compiler) cannot instantiate over libstdc++ 12's deque iterators.
struct HistorySlice {
  using iterator = std::deque<EventEnvelope>::const_iterator;
  iterator first, last;
  iterator begin() const { return first; }
  iterator end() const { return last; }
  bool empty() const { return first == last; }
  const EventEnvelope& back() const { return *std::prev(last); }
};
template <class Envelopes = std::vector<EventEnvelope>>
void write_history(const Envelopes& events, std::string& out);
// The same text from envelope `from` on, appended to `out`, which ends with the
// list's text so far: the opening bracket and the first `from` envelopes (for
// `from` 0, nothing of the list yet). `ends` (if given) gets the offset in `out`
// just past each envelope written.
template <class Envelopes>
void write_history_from(const Envelopes& events, size_t from, std::string& out, std::vector<size_t>* ends);
// Whether the JSON values an event carries nest shallow enough that its envelope
// reads back from a history file (whose array, envelope and event are three
// more levels around them).
bool fits_history(const AgentEvent& ev);
// The `session.history` reply: an array of envelope values.
nlohmann::json event_envelopes_to_value(const std::vector<EventEnvelope>& events);

// --- reading ---
// From JSON text (history files, one line of machine output); the tag must be a string.
base::json::Result<AgentEvent> read_history_event(std::string_view text);
base::json::Result<AgentEvent> read_agent_event(std::string_view text);
// From a parsed value (the command line's twin); the tag must be a string.
base::json::Result<AgentEvent> read_agent_event_from_value(nlohmann::json value);
// From a buffered copy (an event frame's member): the tag may also be the kind number.
base::json::Result<AgentEvent> read_agent_event(base::json::Content content);
base::json::Result<EventEnvelope> read_event_envelope(std::string_view text);
base::json::Result<EventEnvelope> read_event_envelope_from_value(nlohmann::json value);
// The `session.history` reply: an array of envelopes (invalid type unless an array).
base::json::Result<std::vector<EventEnvelope>> read_event_envelope_list(nlohmann::json value);
// A history file's text.
base::json::Result<std::vector<EventEnvelope>> read_history(std::string_view text);

// The kind number of a kind text (exact, case-sensitive), or the unknown-kind error.
base::json::Result<size_t> lookup_event_kind(std::string_view tag);
// The kind of an event frame's buffered `kind` value: a kind text, or the kind number itself.
base::json::Result<size_t> read_event_kind(const base::json::Content& tag);
// "invalid type: {found}, expected {expectation}" for a buffered value.
base::json::JsonError content_invalid_type(const base::json::Content& value, std::string_view expectation);

// --- member tables ---

constexpr auto json_schema(std::type_identity<AgentEvent::Status>) {
  using namespace base::json;
  using K = AgentEvent::Status;
  return record<K>("struct variant AgentEvent::Status", field("status", &K::status).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::UserMessage>) {
  using namespace base::json;
  using K = AgentEvent::UserMessage;
  return record<K>("struct variant AgentEvent::UserMessage", field("turn_id", &K::turn_id).required(),
                   field("text", &K::text).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::Queued>) {
  using namespace base::json;
  using K = AgentEvent::Queued;
  return record<K>("struct variant AgentEvent::Queued", field("turn_id", &K::turn_id).required(),
                   field("position", &K::position).required().usize());
}
constexpr auto json_schema(std::type_identity<AgentEvent::TurnStarted>) {
  using namespace base::json;
  using K = AgentEvent::TurnStarted;
  return record<K>("struct variant AgentEvent::TurnStarted", field("turn_id", &K::turn_id).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::TextDelta>) {
  using namespace base::json;
  using K = AgentEvent::TextDelta;
  return record<K>("struct variant AgentEvent::TextDelta", field("text", &K::text).required(),
                   field("phase", &K::phase).omit_if_none());
}
constexpr auto json_schema(std::type_identity<AgentEvent::Reasoning>) {
  using namespace base::json;
  using K = AgentEvent::Reasoning;
  return record<K>("struct variant AgentEvent::Reasoning", field("text", &K::text).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::ToolStart>) {
  using namespace base::json;
  using K = AgentEvent::ToolStart;
  return record<K>("struct variant AgentEvent::ToolStart", field("call_id", &K::call_id).required(),
                   field("name", &K::name).required(), field("input", &K::input));
}
constexpr auto json_schema(std::type_identity<AgentEvent::ToolEnd>) {
  using namespace base::json;
  using K = AgentEvent::ToolEnd;
  return record<K>("struct variant AgentEvent::ToolEnd", field("call_id", &K::call_id).required(),
                   field("ok", &K::ok).required(), field("output", &K::output),
                   field("images", &K::images).omit_if_empty());
}
constexpr auto json_schema(std::type_identity<AgentEvent::TurnEnded>) {
  using namespace base::json;
  using K = AgentEvent::TurnEnded;
  return record<K>("struct variant AgentEvent::TurnEnded", field("turn_id", &K::turn_id).required(),
                   field("outcome", &K::outcome).required(), field("error", &K::error).omit_if_none(),
                   field("usage", &K::usage).omit_if_none(), field("timing", &K::timing).omit_if_none(),
                   field("text", &K::text).omit_if_none());
}
constexpr auto json_schema(std::type_identity<AgentEvent::PermissionRequest>) {
  using namespace base::json;
  using K = AgentEvent::PermissionRequest;
  return record<K>("struct variant AgentEvent::PermissionRequest",
                   field("request_id", &K::request_id).required(), field("tool", &K::tool).required(),
                   field("title", &K::title), field("input", &K::input),
                   field("options", &K::options).required(), field("expires_at", &K::expires_at).required(),
                   field("decided_by", &K::decided_by).omit_if_none());
}
constexpr auto json_schema(std::type_identity<AgentEvent::PermissionResolved>) {
  using namespace base::json;
  using K = AgentEvent::PermissionResolved;
  return record<K>("struct variant AgentEvent::PermissionResolved",
                   field("request_id", &K::request_id).required(), field("decision", &K::decision).required(),
                   field("by", &K::by).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::QuestionRequest>) {
  using namespace base::json;
  using K = AgentEvent::QuestionRequest;
  return record<K>("struct variant AgentEvent::QuestionRequest",
                   field("request_id", &K::request_id).required(), field("questions", &K::questions).required(),
                   field("expires_at", &K::expires_at).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::QuestionResolved>) {
  using namespace base::json;
  using K = AgentEvent::QuestionResolved;
  return record<K>("struct variant AgentEvent::QuestionResolved",
                   field("request_id", &K::request_id).required(), field("answers", &K::answers),
                   field("by", &K::by).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::Heartbeat>) {
  using namespace base::json;
  using K = AgentEvent::Heartbeat;
  return record<K>("struct variant AgentEvent::Heartbeat", field("turn_id", &K::turn_id).required(),
                   field("elapsed_ms", &K::elapsed_ms).required(), field("idle_ms", &K::idle_ms).required(),
                   field("stalled", &K::stalled).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::Retrying>) {
  using namespace base::json;
  using K = AgentEvent::Retrying;
  return record<K>("struct variant AgentEvent::Retrying", field("message", &K::message));
}
constexpr auto json_schema(std::type_identity<AgentEvent::Steered>) {
  using namespace base::json;
  using K = AgentEvent::Steered;
  return record<K>("struct variant AgentEvent::Steered", field("turn_id", &K::turn_id).required(),
                   field("into_turn_id", &K::into_turn_id).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::Plan>) {
  using namespace base::json;
  using K = AgentEvent::Plan;
  return record<K>("struct variant AgentEvent::Plan", field("entries", &K::entries).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::Tasks>) {
  using namespace base::json;
  using K = AgentEvent::Tasks;
  return record<K>("struct variant AgentEvent::Tasks", field("tasks", &K::tasks).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent::Info>) {
  using namespace base::json;
  using K = AgentEvent::Info;
  return record<K>("struct variant AgentEvent::Info", field("native_id", &K::native_id).omit_if_none(),
                   field("model", &K::model).omit_if_none());
}
constexpr auto json_schema(std::type_identity<AgentEvent::Error>) {
  using namespace base::json;
  using K = AgentEvent::Error;
  return record<K>("struct variant AgentEvent::Error", field("message", &K::message).required());
}
constexpr auto json_schema(std::type_identity<AgentEvent>) {
  using namespace base::json;
  return tagged<AgentEvent>("kind", "internally tagged enum AgentEvent", &AgentEvent::v,
                            "variant index 0 <= i < 20", "status", "user_message", "queued", "turn_started",
                            "text_delta", "reasoning", "tool_start", "tool_end", "turn_ended",
                            "permission_request", "permission_resolved", "question_request",
                            "question_resolved", "heartbeat", "retrying", "steered", "plan", "tasks", "info",
                            "error");
}

constexpr auto json_schema(std::type_identity<EventEnvelope>) {
  using namespace base::json;
  return record<EventEnvelope>("struct EventEnvelope", field("session_id", &EventEnvelope::session_id).required(),
                               field("seq", &EventEnvelope::seq).required(),
                               field("ts", &EventEnvelope::ts).required(),
                               field("event", &EventEnvelope::event).required());
}

}  // namespace runner::protocol
