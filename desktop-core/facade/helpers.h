#pragma once
// Small pieces the handlers share: the coded errors of missing values and the
// way a handler reaches the store (parameters are read through `args`).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/conversation.h"
#include "desktop-core/storage/store.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::facade {

// Missing values turned into coded errors.
Result<StagedAttachment> staged_entry_or_error(std::optional<StagedAttachment> entry);
Result<nlohmann::json> topic_agent_or_error(std::optional<nlohmann::json> agent);
Result<nlohmann::json> direct_peer_or_error(std::optional<nlohmann::json> peer);
Result<bool> paused_or_error(std::optional<bool> paused);
template <class T>
Result<T> upload_result_or_error(std::optional<T> outcome) {
  if (!outcome) return Error::with_category(ErrorCategory::kInternal, "upload_failed", "no upload result", false);
  return std::move(*outcome);
}
Error download_write_error(std::string_view failure);

// The value when it has a string `id` (an empty one counts).
std::optional<nlohmann::json> agent_with_id(const nlohmann::json* value);
// The value when its `user_id` is a non-empty string.
std::optional<nlohmann::json> peer_with_user_id(const nlohmann::json* value);
// `direct_id` when it is a string.
std::optional<std::string> peer_direct_id(const nlohmann::json* value);
std::optional<std::string> opt_str_to_owned(std::optional<std::string_view> text);
// The open scope's origin, none without a scope.
std::optional<std::string> scope_origin(const std::shared_ptr<scope::AccountScope>& scope);
// The given origin, else the product's.
std::string origin_or_default(std::optional<std::string> origin);



// The handlers read their parameters with the kernel's one reader set.
using args::any_string;
using args::flag;
using args::optional_flag;
using args::param;
using args::plain_text;
using args::read_or_default;

// The scope's message store, or an error when the scope runs on another store.
Result<storage::Store> store_of(const scope::AccountScope& scope);

// A record as its reply value; a record that cannot be converted answers null.
template <class T>
nlohmann::json value_or_null(const T& record) {
  using base::json::to_value;
  try {
    return to_value(record);
  } catch (...) {
    return nullptr;
  }
}

// The error of a service that this build of the core does not have.
Error unavailable(std::string_view what);

}  // namespace desktop_core::facade
