#include "runner/daemon/auth.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/query.h"

namespace runner::daemon {

bool parse_token_query(std::string_view query, TokenQuery& out, std::string& error) {
  out.token.reset();
  auto pairs = base::query::parse_text(query);
  if (!pairs) {
    error = "Failed to deserialize query string: invalid UTF-8";
    return false;
  }
  for (auto& [key, value] : *pairs) {
    if (key != "token") continue;
    if (out.token) {
      error = "Failed to deserialize query string: duplicate field `token`";
      return false;
    }
    out.token = std::move(value);
  }
  return true;
}

std::optional<std::string> bearer_token(std::string_view v) {
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  }
  constexpr std::string_view kPrefix = "Bearer ";
  if (v.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(v.substr(kPrefix.size()));
}

std::optional<std::string> presented_token(const TokenQuery& q, std::optional<std::string_view> authorization) {
  if (q.token) return q.token;
  if (authorization) return bearer_token(*authorization);
  return std::nullopt;
}

bool token_matches(std::string_view expected, std::string_view presented) {
  if (expected.empty()) return false;
  return base::crypto::constant_time_equal(expected, presented);
}

std::string websocket_accept_key(std::string_view client_key) {
  constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(client_key);
  text += kGuid;
  auto digest = base::crypto::sha1(text);
  return base::base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace runner::daemon
