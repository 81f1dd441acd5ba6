#pragma once
// Permission decisions and their words: one set, one parser, one printer.
//
// People and agents answer with several words per decision; events, offered
// options and the held-tool table carry only the printed word of each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner::config {

// The answer to a permission request.
enum class Decision : std::uint8_t { Allow, AllowSession, Deny };

// "yes"/"allow"/"accept"/"allow_once" -> Allow; "always"/"allow_always"/
// "allow_session" -> AllowSession; "no"/"deny"/"reject"/"decline" -> Deny;
// anything else (case matters) -> nothing.
std::optional<Decision> parse_decision(std::string_view word);
// "allow", "allow_session", "deny".
std::string_view decision_word(Decision d);
// Only the printed words, byte for byte: held tool calls take nothing else.
std::optional<Decision> parse_decision_word(std::string_view word);

// The options offered to a person, in order: "allow", "allow_session" (only
// `with_session`), "deny".
std::vector<std::string> decision_options(bool with_session = true);

// The refusal of a word outside the set.
inline constexpr const char* kDecisionRefusal = "decision must be allow, allow_session or deny";

}  // namespace runner::config
