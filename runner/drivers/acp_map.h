#pragma once
// Agent Client Protocol sessions as data: the session setup's choices (mode,
// model, effort) read from a session reply, `session/update`s mapped into
// driver messages over the shared `State`, permission options and the end of
// a prompt. Pure functions; the caller holds the state's lock where noted.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/drivers/driver.h"

namespace runner::drivers::acp {

// A tool call announced without its input, waiting for the repeat or the
// first update that brings it.
struct HeldToolStart {
  std::string name;
  nlohmann::json fallback_input;  // what to show when no input ever comes
};

struct State {
  std::optional<std::pair<std::string, std::string>> held_error;  // (chunk, banner message)
  std::optional<nlohmann::json> last_usage;
  std::set<std::string> seen_tool_calls;
  std::map<std::string, HeldToolStart> held_starts;
  std::uint64_t tool_output_limit = 0;
  bool ready = false;
  bool antigravity = false;
  bool text_emitted = false;
};

// ---- setup
// The mode ids tried for an access level, in order.
std::vector<std::string> mode_candidates(std::string_view access);
// The first candidate the reply's `modes` offers, unless it is already current.
std::optional<std::string> mode_to_set(const nlohmann::json& reply, std::string_view access);
std::optional<std::string> current_model(const nlohmann::json& reply);
std::optional<std::string> preferred_model_setter(const nlohmann::json& reply);
// (value, name) of every entry of a config option, groups flattened.
std::vector<std::pair<nlohmann::json, nlohmann::json>> option_values(const nlohmann::json& option);
struct ThoughtLevel {
  std::string config_id, value;
  bool current = false;
};
std::optional<ThoughtLevel> thought_level(const nlohmann::json& reply, std::string_view effort);
std::vector<nlohmann::json> models_of(const nlohmann::json& reply);
nlohmann::json with_meta(nlohmann::json params, const std::optional<nlohmann::json>& meta);

// ---- turns
std::string content_text(const nlohmann::json& v);
bool has_code_marker(std::string_view text);
// The banner's message when `chunk` is an error banner.
std::optional<std::string> error_banner(std::string_view chunk);
std::string clean_error(std::string_view text);

// One `update` of "session/update" (the caller holds the state's lock).
std::vector<DriverMsg> map_update(const nlohmann::json& update, State& st);
// The same for the raw text of a "session/update" line carrying a message or
// thought chunk of plain text; nothing for any other line, which the caller
// parses and maps the general way.
std::optional<std::vector<DriverMsg>> map_chunk_text(std::string_view line, State& st);
// Tool starts still held, released with what they have (at the end of a turn).
std::vector<DriverMsg> release_held(State& st);

// Decision words of a permission request's options, in the fixed order.
std::vector<std::string> decision_words(const nlohmann::json& options);
// The reply to a permission request for `decision`: the selected option, or an
// error when the only way to allow is a standing grant the person did not give
// (`standing_ok` lifts that, for a session whose policy allows everything).
base::Result<nlohmann::json> permission_reply(const nlohmann::json& options, Decision decision, bool standing_ok);
nlohmann::json cancelled_reply();

// The end of a `session/prompt`: its result or failure, and what the turn held.
std::optional<DriverMsg::TurnDone> finish_prompt(const base::Result<nlohmann::json>& outcome,
                                                 std::optional<std::string> held_message,
                                                 std::optional<nlohmann::json> last_usage);

}  // namespace runner::drivers::acp
