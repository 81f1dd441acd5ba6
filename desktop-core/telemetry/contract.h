#pragma once
// What analytics may carry: no personal data, no free text, no credentials.
// `check_event` refuses an event whose name is blank, whose keys usually hold
// such data, or whose string values look like an address, a bearer credential
// or an e-mail address; a request id travels only on failed requests and voice
// input events. Also the sent-event list and the super properties.
//
// Thread safety: pure functions.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop-core/kernel/client_context.h"

namespace desktop_core::telemetry::posthog {

struct ContractError {
  enum class Kind { kInvalidName, kForbiddenProperty, kRequestIdNotAllowed, kForbiddenValue, kEmptyString };
  Kind kind = Kind::kInvalidName;
  std::string key;   // ForbiddenProperty, ForbiddenValue, EmptyString
  std::string what;  // ForbiddenValue: "URL", "bearer token", "email address"
  std::string text() const;
  bool operator==(const ContractError&) const = default;
};

std::optional<ContractError> check_event(std::string_view name, const nlohmann::json& properties);
std::optional<ContractError> check_value(std::string_view key, const nlohmann::json& value);
bool looks_like_email(std::string_view text);
bool is_sent_event(std::string_view name);
bool is_forbidden_key(std::string_view lowered);
nlohmann::json super_properties(const ClientContext& client, std::string_view environment);

}  // namespace desktop_core::telemetry::posthog
