#pragma once
// Replies of JavaScript calls: {"data":…,"ok":true,"rev":N} or
// {"error":{…},"ok":false}, built as value trees (keys byte-sorted) and written
// compact. The `conv.open` reply, the largest one, is also written straight to
// text with the same bytes.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/conversation.h"

namespace desktop_core {

nlohmann::json ok_reply(uint64_t rev, nlohmann::json data);
nlohmann::json error_reply(Error error);
// The compact text of a reply value; the fixed serialize_error text if it cannot be written.
std::string reply_text(const nlohmann::json& reply);
// What a call answers when its reply cannot be written (`ok` before `error`).
inline constexpr std::string_view kSerializeErrorReply =
    R"({"ok":false,"error":{"category":"internal","code":"serialize_error","message":"serialization failed","retryable":false}})";

// The ok reply of `conv.open`, straight to text (same bytes as reply_text(ok_reply(rev, to_value(s)))).
void write_conversation_reply(std::string& out, uint64_t rev, const ConversationState& s);

}  // namespace desktop_core
