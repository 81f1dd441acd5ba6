/*
 * Decides whether an analytics event may be recorded and builds the properties that describe the
 * client. check_event looks at the name, then at each top-level key, and hands the value to
 * check_value, which recurses through arrays and objects. The first breach ends the check and
 * comes back as a ContractError; nullopt means the event passed. Keys are lower-cased before
 * lookup, so the key tables must stay in lower case. The list behind is_sent_event is separate:
 * check_event does not consult it.
 */
#include "desktop-core/telemetry/contract.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/utf8.h"
#include "desktop-core/net/request.h"

namespace desktop_core::telemetry::posthog {

namespace {

// The keys that hold personal data, content or credentials. The last five are
// credentials no event of the product uses; they are refused outright.
constexpr std::array<std::string_view, 47> kForbidden = {
    "content", "text", "body", "message", "plain_text", "transcript", "audio", "prompt", "filename", "file_name",
    "suggested_name", "url", "href", "uri", "deep_link", "callback_url", "upload_url", "file_url", "path",
    "file_path", "local_path", "query", "query_string", "email", "name", "user_name", "username", "display_name",
    "sender_name", "actor_name", "title", "install_id", "x_client_install_id", "token", "access_token",
    "authorization", "cookie", "idfa", "gaid", "android_id", "mac_address", "$network_carrier",
    "refresh_token", "session_token", "password", "secret", "api_key"};

constexpr std::array<std::string_view, 3> kRequestIdKeys = {"request_id", "x-request-id", "x_request_id"};

constexpr std::array<std::string_view, 8> kUrlPrefixes = {"http://", "https://", "ws://", "wss://", "file://",
                                                          "app://", "corvane-desktop://", "corvane-desktop-dev://"};

constexpr std::array<std::string_view, 25> kSent = {
    "Application Installed", "Application Updated", "Application Opened", "Application Backgrounded", "$screen",
    "file_preview_opened", "file_preview_loaded", "file_preview_failed", "agent_marketplace_added", "api_request",
    "voice_input_completed", "voice_input_cancelled", "voice_input_failed", "push_opened", "message_sent",
    "message_send_failed", "message_send_discarded", "sign_in_started", "sign_in_completed", "sign_in_failed",
    "reaction_added", "reaction_removed", "reaction_failed", "realtime_connected", "agent_reply_observed"};

// Exact match. The declared size of each table must equal its number of entries: a larger one
// would pad the array with empty views, and an empty string would then be found.
template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string_view stage_word(ClientStage s) {
  switch (s) {
    case ClientStage::kDev: return "dev";
    case ClientStage::kBeta: return "beta";
    default: return "prod";
  }
}

}  // namespace

// Quotes the key and the kind of breach but not the offending value, so the text itself does not
// repeat the data that was refused.
std::string ContractError::text() const {
  switch (kind) {
    case Kind::kInvalidName:
      return "event name must be non-empty snake_case or lifecycle event";
    case Kind::kForbiddenProperty:
      return "forbidden PII property `" + key + "` in analytics event";
    case Kind::kRequestIdNotAllowed:
      return "`request_id` is only permitted on failed `api_request` events (`outcome != \"ok\"`) and voice input "
             "events";
    case Kind::kForbiddenValue:
      return "property `" + key + "` contains forbidden PII value (" + what + ")";
    case Kind::kEmptyString:
      // The literal is split before the 2 because a hex escape takes in every hex digit that
      // follows it.
      return "empty string property `" + key + "` is disallowed by analytics contract \xC2\xA7" "2";
  }
  return {};
}

// The caller lowers the key first; "Email" passed as it stands is not found.
bool is_forbidden_key(std::string_view lowered) { return in(kForbidden, lowered); }
bool is_sent_event(std::string_view name) { return in(kSent, name); }

bool looks_like_email(std::string_view text) {
  size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (base::utf8::has_white_space(local)) return false;
  if (domain.find('.') == std::string_view::npos || domain.find('/') != std::string_view::npos) return false;
  return !base::utf8::has_white_space(domain);
}

// Judges only the value; testing `key` itself is the caller's part, and here it serves to label
// the error. Numbers, booleans and null pass.
std::optional<ContractError> check_value(std::string_view key, const nlohmann::json& value) {
  using K = ContractError::Kind;
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty()) return ContractError{K::kEmptyString, std::string(key), {}};
    std::string low = base::ascii::lower(s);
    for (auto p : kUrlPrefixes)
      if (low.rfind(p, 0) == 0) return ContractError{K::kForbiddenValue, std::string(key), "URL"};
    if (low.rfind("bearer ", 0) == 0) return ContractError{K::kForbiddenValue, std::string(key), "bearer token"};
    if (looks_like_email(s)) return ContractError{K::kForbiddenValue, std::string(key), "email address"};
    return std::nullopt;
  }
  // Elements are reported under the array's own key, and an empty array passes.
  if (value.is_array()) {
    for (const auto& e : value)
      if (auto r = check_value(key, e)) return r;
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // The error names only the nearest parent, since the recursion passes on `k` alone:
      // {"a":{"b":{"email":1}}} checked under key "p" reports "b.email".
      if (is_forbidden_key(base::ascii::lower(k)))
        return ContractError{K::kForbiddenProperty, std::string(key) + "." + k, {}};
      if (auto r = check_value(k, v)) return r;
    }
  }
  return std::nullopt;
}

std::optional<ContractError> check_event(std::string_view name, const nlohmann::json& properties) {
  using K = ContractError::Kind;
  if (base::utf8::trim(name).empty()) return ContractError{K::kInvalidName, {}, {}};
  bool request_id_ok = name == "voice_input_completed" || name == "voice_input_cancelled" ||
                       name == "voice_input_failed";
  // An outcome that is absent or not a string leaves the request id refused; "timeout" permits it,
  // "ok" does not.
  if (name == "api_request" && properties.is_object()) {
    auto it = properties.find("outcome");
    if (it != properties.end() && it->is_string() && it->get_ref<const std::string&>() != "ok") request_id_ok = true;
  }
  if (!properties.is_object() || properties.empty()) return std::nullopt;
  for (const auto& [k, v] : properties.items()) {
    std::string low = base::ascii::lower(k);
    // Tested before the other rules, so a permitted id skips the value checks as well.
    if (in(kRequestIdKeys, low)) {
      if (request_id_ok) continue;
      return ContractError{K::kRequestIdNotAllowed, {}, {}};
    }
    if (is_forbidden_key(low)) return ContractError{K::kForbiddenProperty, k, {}};
    if (auto r = check_value(k, v)) return r;
  }
  return std::nullopt;
}

nlohmann::json super_properties(const ClientContext& c, std::string_view environment) {
  nlohmann::json p = nlohmann::json::object();
  p["client_platform"] = c.platform;
  p["client_stage"] = stage_word(c.stage);
  p["client_channel"] = c.channel;
  p["environment"] = environment;
  // Set only outside production; in production the key is absent rather than false.
  if (environment != "production") p["$internal_or_test_user"] = true;
  p["app_locale"] = net::request::accept_language(c.locale);
  // Unknown or empty optional fields leave their key out, since an empty string is itself a breach
  // of the contract in check_value.
  if (c.region && !c.region->empty()) p["client_region"] = *c.region;
  if (c.os_version && !c.os_version->empty()) p["$os_version"] = *c.os_version;
  if (c.device_model && !c.device_model->empty()) p["$device_model"] = *c.device_model;
  if (c.time_zone && !c.time_zone->empty()) p["$timezone"] = *c.time_zone;
  p["$app_version"] = c.version;
  p["$app_build"] = c.build;
#if defined(__APPLE__)
  p["$os_name"] = "macOS";
  p["$device_manufacturer"] = "Apple";
#else
  // The distribution by name; the maker only where the firmware names it.
  p["$os_name"] = c.os_name && !c.os_name->empty() ? *c.os_name : std::string("Linux");
  if (c.manufacturer && !c.manufacturer->empty()) p["$device_manufacturer"] = *c.manufacturer;
#endif
  p["$device_type"] = "Desktop";
  p["$lib"] = "corvane-desktop";
  p["$lib_version"] = c.version;
  return p;
}

}  // namespace desktop_core::telemetry::posthog
