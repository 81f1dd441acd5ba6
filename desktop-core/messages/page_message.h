#pragma once
// One message object of a history answer as the store's merge takes it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-core/storage/timeline.h"

namespace desktop_core::messages {

// The readable pieces of a timeline-shape message: text blocks without a
// billing notice and "scheduled_run" notices by their text, attachments by name.
// The texts are taken as written (markup is not stripped here).
std::vector<std::string> readable_pieces(const nlohmann::json& message);

// None without a text `id`; seq and createdAt only when they fit 64 bits.
std::optional<storage::timeline::PageMessage> page_message_from_json(const nlohmann::json& message);

}  // namespace desktop_core::messages
