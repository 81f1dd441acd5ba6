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
#include "base/crypto.h"
#include "platform/secret_text.h"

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

// Whether `path` lists or revokes the account's sessions by their tokens.
bool names_session_tokens(std::string_view path);

// Session tokens shown to windows as "device-{n}"; a token keeps its handle for
// the scope's life. Tokens are known by their digest; other sessions' tokens
// are kept in wiping buffers to be named back, the account's own is not kept
// at all (it has its one home in the account) and is named back from there.
class ListedSessionTokens {
 public:
  // 1-based handle number of `token`, appending it when new; `own`: it is the
  // account's own session.
  uint64_t handle_of(std::string_view token, bool own);
  // The token of handle `n`; `own_token` (the account's, as listed) names an
  // own handle back.
  std::optional<platform::SecretText> token_of(uint64_t n, std::optional<std::string_view> own_token) const;

 private:
  struct Entry {
    base::crypto::Digest digest;
    platform::SecretText token;  // empty for the account's own
    bool own = false;
  };
  mutable std::mutex m_;
  std::vector<Entry> tokens_;
};

// `own_token`: the account's session token, when one is held. The answer's
// token texts are wiped as they are replaced.
nlohmann::json mask_session_tokens(ListedSessionTokens& listed, std::optional<std::string_view> own_token,
                                   nlohmann::json answer);
// The body naming the listed token, or "unknown_device"; `own_token` as for the mask.
Result<nlohmann::json> unmask_session_token(const ListedSessionTokens& listed, const std::optional<nlohmann::json>& body,
                                            std::optional<std::string_view> own_token);

}  // namespace routes
}  // namespace desktop_core::net::gateway
