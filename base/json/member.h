#pragma once
// Looking up one member of a parsed value without exceptions.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

// The member `key` of an object, or nullptr when it is absent or `v` is not an object.
inline const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The same member when it is a string, else nullptr.
inline const std::string* text_member(const nlohmann::json& v, const char* key) {
  const nlohmann::json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A copy of the member `key` when it is a string, else none.
inline std::optional<std::string> text_copy(const nlohmann::json& v, const char* key) {
  const std::string* t = text_member(v, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// The member `key` when it is a string, else `fallback`.
inline std::string text_or(const nlohmann::json& v, const char* key, std::string fallback) {
  const std::string* t = text_member(v, key);
  return t ? *t : std::move(fallback);
}

// A copy of the member `key`, or null when it is absent.
inline nlohmann::json copy_or_null(const nlohmann::json& v, const char* key) {
  const nlohmann::json* m = member(v, key);
  return m ? *m : nlohmann::json(nullptr);
}

}  // namespace base::json
