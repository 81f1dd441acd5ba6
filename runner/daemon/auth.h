#pragma once
// Who may open `/ws`: the token in the query or the Authorization header, checked
// against the daemon's token in constant time.
#include <optional>
#include <string>
#include <string_view>

namespace runner::daemon {

// The query string of `/ws`, read as a URL-encoded form. Only `token` matters.
struct TokenQuery {
  std::optional<std::string> token;
};

// Reads the query (without the leading '?'). Fails with a short text when `token`
// occurs more than once or the query is not UTF-8 once decoded.
bool parse_token_query(std::string_view query, TokenQuery& out, std::string& error);

// The token carried by an `authorization` header value: the rest after exactly
// "Bearer ", when the whole value is visible ASCII or tab.
std::optional<std::string> bearer_token(std::string_view header_value);

// The token presented by a request: the query's `token` when present (even empty),
// else the bearer token.
std::optional<std::string> presented_token(const TokenQuery& q, std::optional<std::string_view> authorization);

// True when `presented` equals `expected` byte for byte. An empty expected token
// never authenticates. Time depends only on the lengths.
bool token_matches(std::string_view expected, std::string_view presented);

// Sec-WebSocket-Accept for a client key (RFC 6455, section 4.2.2).
std::string websocket_accept_key(std::string_view client_key);

}  // namespace runner::daemon
