#pragma once
// Inbox row keys ("agent:<id>", "group:<id>", "direct:<id>") and the inbox row
// a conversation stream key names.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop-core/error.h"

namespace desktop_core::inbox {

// The column ("session_id" or "row_key", constants) and value that find the
// inbox row of a stream key; none for a thread's key, another prefix or no ":".
std::optional<std::pair<std::string_view, std::string>> stream_key_for_row(std::string_view conv_stream_id);

// "invalid_row_key" unless the key is agent:/group:/direct: with a non-blank rest.
Result<void> parse_row_key(std::string_view row_key);

}  // namespace desktop_core::inbox
