#include "runner/config/decision.h"

namespace runner::config {

std::optional<Decision> parse_decision(std::string_view w) {
  if (w == "yes" || w == "allow" || w == "accept" || w == "allow_once") return Decision::Allow;
  if (w == "always" || w == "allow_always" || w == "allow_session") return Decision::AllowSession;
  if (w == "no" || w == "deny" || w == "reject" || w == "decline") return Decision::Deny;
  return std::nullopt;
}

std::string_view decision_word(Decision d) {
  switch (d) {
    case Decision::Allow: return "allow";
    case Decision::AllowSession: return "allow_session";
    case Decision::Deny: return "deny";
  }
  return "deny";
}

std::vector<std::string> decision_options(bool with_session) {
  std::vector<std::string> out{std::string(decision_word(Decision::Allow))};
  if (with_session) out.emplace_back(decision_word(Decision::AllowSession));
  out.emplace_back(decision_word(Decision::Deny));
  return out;
}

std::optional<Decision> parse_decision_word(std::string_view word) {
  auto d = parse_decision(word);
  if (d && decision_word(*d) == word) return d;
  return std::nullopt;
}

}  // namespace runner::config
