// The script of the fake model API: the replies it gives, in order, to the model
// calls it receives (POST /v1/messages and POST /v1/responses share one list),
// and the rendering of one reply in either API's wire form.
//
// Script JSON: a list of replies, or {"replies": [...]}. A reply is an object:
//   "text": "..."                 shorthand for one text block
//   "blocks": [                   content, in order
//     {"type": "text", "text": "..."},
//     {"type": "tool_use", "name": "Bash", "input": {...}, "id": "toolu_x"},
//     {"type": "thinking", "thinking": "..."}      (Messages API only)
//   ]
//   "stop_reason": "end_turn"     default: "tool_use" when a tool block is present
//   "status": 401, "body": {...}  an HTTP error with that JSON body (default body
//                                 depends on the status and the API)
//   "headers": {"x-should-retry": "false"}   extra response headers
//   "delay_ms": 250               wait before answering
//   "hang": true                  never answer (until the server stops)
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane_testing {

struct ScriptBlock {
  enum class Kind { text, tool_use, thinking };
  Kind kind = Kind::text;
  std::string text;  // text or thinking
  std::string id;    // tool_use: the call id, empty for a generated one
  std::string name;  // tool_use
  nlohmann::json input = nlohmann::json::object();
};

struct ScriptReply {
  int status = 200;
  nlohmann::json error_body;  // null: the default body for the status
  std::vector<ScriptBlock> blocks;
  std::string stop_reason;  // empty: derived from the blocks
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool hang = false;
};

// Throws std::invalid_argument naming the reply and member at fault.
std::vector<ScriptReply> parse_model_script(const nlohmann::json& script);
// Throws std::runtime_error when the file cannot be read or parsed.
std::vector<ScriptReply> load_model_script(const std::string& path);

// One HTTP answer: for a stream, `events` are the server-sent events (each a
// complete "event: ...\ndata: ...\n\n" text); otherwise `body` is the JSON text.
struct RenderedReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stream = false;
  std::vector<std::string> events;
  std::string body;
};

// `number` is the 1-based count of model calls answered so far (ids derive from it).
RenderedReply render_messages_reply(const ScriptReply& reply, const nlohmann::json& request, int number);
RenderedReply render_responses_reply(const ScriptReply& reply, const nlohmann::json& request, int number);
// The answer when the script has no reply left.
RenderedReply render_script_exhausted(bool responses_api, int number);

// Splits text into word-sized deltas, each but the first keeping its leading space.
std::vector<std::string> split_deltas(const std::string& text);

}  // namespace corvane_testing
