#pragma once
// The codex app server's side of a session as data: thread parameters for a
// launch record, what to do with each request the server sends its client,
// and its notifications mapped into driver messages over the session's
// `TurnState`. Pure functions (apart from the image file reads of tool ends);
// the caller holds whatever lock guards the state.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/drivers/driver.h"
#include "runner/protocol/records.h"

namespace runner::drivers::codex {

// Base64 text beyond this is left out of an image.
inline constexpr std::size_t kImageDataLimit = 4194304;

// What one session knows of its thread and the turn in progress.
struct TurnState {
  std::vector<std::string> final_texts;  // non-commentary messages since the last tool item
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> last_error;  // of the last "error" that will not be retried
  std::optional<nlohmann::json> usage;
  std::set<std::string> commentary_items;
  std::uint64_t output_limit = 0;
  bool streamed = false;
};

// One open permission ask and how its reply is shaped.
struct Approval {
  enum class Kind : std::uint8_t { Current, Legacy, Elicitation };
  Kind kind = Kind::Current;
  std::vector<std::string> persist;  // elicitation only: `_meta.persist`
  nlohmann::json request_id;
};

// The key of a request: the compact JSON text of its id (7 -> `7`, "7" -> `"7"`).
std::string request_key(const nlohmann::json& id);

// `{"cwd", "sandbox", "approvalPolicy", "config", "model"?, "developerInstructions"?}`.
nlohmann::json thread_params(const LaunchSpec& spec);

// The reply to an approval of `kind` with `decision`.
nlohmann::json approval_result(const Approval& a, Decision decision);
// `{"answers": {id: {"answers": [texts]}}}`.
nlohmann::json answers_result(const Answers& answers);

// What a request of the app server asks for.
struct PermissionAsk {
  std::string tool, title;
  Approval approval;  // request id not filled in
};
struct QuestionAsk {
  std::vector<protocol::QuestionItem> questions;  // empty: answer `{"answers": {}}` at once
};
struct DirectReply {
  nlohmann::json result;
};
struct ErrorReply {
  std::int64_t code;
  std::string message;
};
using ServerRequest = std::variant<PermissionAsk, QuestionAsk, DirectReply, ErrorReply>;
ServerRequest classify_request(std::string_view method, const nlohmann::json& params, std::int64_t now_seconds);

// The question items of "item/tool/requestUserInput".
std::vector<protocol::QuestionItem> question_items(const nlohmann::json& params);

// Whether `id` is one of `items`.
bool map_notification_item(const std::set<std::string>& items, std::string_view id);
// Empty text: none; "data:<mime>;base64,<data>"; anything else: png data as given.
std::optional<protocol::ToolImage> image_from_data_url(std::string_view text);
// `image`, else the image file at `path`, else none.
std::optional<protocol::ToolImage> image_item(std::optional<protocol::ToolImage> image,
                                              const std::optional<std::string>& path);

// One notification -> at most one message; updates `st`.
std::vector<DriverMsg> map_notification(std::string_view method, const nlohmann::json& params, TurnState& st);
// The same for the raw text of a message or reasoning delta, the bulk of a
// turn, read straight into a small typed record; nothing for any other line
// (or an unusual one), which the caller parses and maps the general way.
std::optional<std::vector<DriverMsg>> map_delta_text(std::string_view line, TurnState& st);

}  // namespace runner::drivers::codex
