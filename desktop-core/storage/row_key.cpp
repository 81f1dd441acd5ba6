/*
 * Splits a key at its first colon to get the column and value that select an inbox row, and
 * separately checks row keys against the three accepted prefixes.
 */
#include "desktop-core/storage/row_key.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace desktop_core::inbox {

std::optional<std::pair<std::string_view, std::string>> stream_key_for_row(std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto prefix = key.substr(0, colon);
  // Later colons stay in the value: "session:a:b" looks up session_id "a:b", while "direct:u1"
  // gets its prefix back and looks up row_key "direct:u1".
  auto rest = std::string(key.substr(colon + 1));
  if (prefix == "session") return std::pair<std::string_view, std::string>{"session_id", rest};
  if (prefix == "direct") return std::pair<std::string_view, std::string>{"row_key", "direct:" + rest};
  if (prefix == "group") return std::pair<std::string_view, std::string>{"row_key", "group:" + rest};
  return std::nullopt;
}

Result<void> parse_row_key(std::string_view key) {
  for (std::string_view prefix : {"agent:", "group:", "direct:"}) {
    if (key.substr(0, prefix.size()) != prefix) continue;
    if (!base::utf8::trim(key.substr(prefix.size())).empty()) return ok();
    break;
  }
  return Error::validation("invalid_row_key",
                           fmt::format("inbox row_key must be agent:<id> | group:<id> | direct:<id>, got `{}`", key));
}

}  // namespace desktop_core::inbox
