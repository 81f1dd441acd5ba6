#include "tavik/agents/agent_line.h"

namespace tavik::agents {

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<nlohmann::json> parse_agent_line(std::string_view line, std::size_t limit) {
  if (nested_deeper_than(line, limit)) return std::nullopt;
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace tavik::agents
