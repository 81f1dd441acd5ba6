#pragma once
// Small pure operations on server JSON and on records, for the dispatcher, the
// messages module and request building. A member of a non-object, or a missing
// one, reads as null; a "string of a text" matches byte for byte.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-core/model/conversation.h"

namespace desktop_core::json_helpers {

bool any_has_id(const std::vector<nlohmann::json>& items, std::string_view id);
const nlohmann::json* find_direct_row(const std::vector<nlohmann::json>& rows, std::string_view user_id);
// The first record with `local_id`; the records before it are dropped from `list`.
std::optional<StagedAttachment> find_staged_attachment(std::vector<StagedAttachment>& list, std::string_view local_id);
std::vector<std::string> staged_attachment_ids(const std::vector<StagedAttachment>& list);
bool reacted_by(const std::vector<nlohmann::json>& reactions, std::string_view emoji, std::string_view user_id);
// (name, text) pairs of an object's members in key order; nulls skipped, strings bare,
// everything else in its compact JSON form.
std::vector<std::pair<std::string, std::string>> json_query_pairs(const nlohmann::json& object);

}  // namespace desktop_core::json_helpers
