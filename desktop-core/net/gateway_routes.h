#pragma once
// The local API gateway's rules: which API paths `api.request` may reach and
// how (path rule, method, query pairs, body parse), which part of the core owns
// a path, per-route time limits, the lists a write makes stale, and the device
// handles that keep session tokens out of the windows. Pure apart from the
// listed-token state.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"

namespace desktop_core::net::gateway {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The trimmed path when it passes the rule, else "invalid_api_path".
Result<std::string> validate_api_path(std::string_view path);
// The part before the first `?` or `#`, percent-decoded, invalid UTF-8 replaced.
std::string decoded_path(std::string_view path);
// Members in name order; null skipped; strings as they are, other values as compact JSON.
QueryPairs query_pairs(const std::optional<nlohmann::json>& query);
// Empty: null; otherwise JSON or "invalid_json_response".
Result<nlohmann::json> parse_json_body(std::string_view body);
// The method token in upper case, or "invalid_http_method" quoting the text as given.
Result<std::string> http_method(std::string_view method);

namespace routes {

enum class RouteClass : uint8_t { kMessages = 0, kModule = 1, kCachedList = 2, kOther = 3 };

bool matches_pattern(std::string_view pattern, std::string_view path);
RouteClass route_class(std::string_view path);
// Seconds, for the few routes that may take longer than the default.
std::optional<uint32_t> route_timeout(std::string_view method, std::string_view path);
// The list paths a successful write to `path` makes stale, each once.
std::vector<std::string> affected_paths(std::string_view path);
bool is_workspaces_path(std::string_view path);

// Session tokens shown to windows as "device-{n}"; a token keeps its handle for
// the scope's life.
class ListedSessionTokens {
 public:
  // 1-based handle number of `token`, appending it when new.
  uint64_t handle_of(const std::string& token);
  std::optional<std::string> token_of(uint64_t n) const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> tokens_;
};

// `own_token`: the account's session token, when one is held.
nlohmann::json mask_session_tokens(ListedSessionTokens& listed, const std::optional<std::string>& own_token,
                                   nlohmann::json answer);
// The body naming the listed token, or "unknown_device".
Result<nlohmann::json> unmask_session_token(const ListedSessionTokens& listed, const std::optional<nlohmann::json>& body);

}  // namespace routes
}  // namespace desktop_core::net::gateway
