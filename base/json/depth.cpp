#include "base/json/depth.h"
#include "base/json/parse_within.h"

#include <cstring>
#include <vector>

namespace base::json {

bool nesting_within(std::string_view text, size_t levels) {
  size_t depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      // Skip the string: to its closing quote, past escaped characters.
      for (;;) {
        const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
        if (!q) return true;  // unterminated: not deep, and the parser will refuse it
        const char* quote = static_cast<const char*>(q);
        size_t slashes = 0;
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++slashes;
        p = quote + 1;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > levels) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool value_within(const nlohmann::json& v, size_t levels) {
  // Depth-first over the containers only, each with the level it sits at.
  struct Item {
    const nlohmann::json* v;
    size_t level;
  };
  if (!v.is_structured()) return true;
  std::vector<Item> todo{{&v, 1}};
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    if (it.level > levels) return false;
    if (it.v->is_array()) {
      for (const auto& e : it.v->get_ref<const nlohmann::json::array_t&>())
        if (e.is_structured()) todo.push_back({&e, it.level + 1});
    } else {
      for (const auto& [k, e] : it.v->get_ref<const nlohmann::json::object_t&>())
        if (e.is_structured()) todo.push_back({&e, it.level + 1});
    }
  }
  return true;
}

std::optional<nlohmann::json> parse_within(std::string_view text, size_t levels) {
  // nlohmann's parser has no depth bound, and copying or writing what it builds
  // recurses: measure first.
  if (!nesting_within(text, levels)) return std::nullopt;
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace base::json
