#include "tavik/daemon/auth.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/query.h"

// Beast's own SHA-1, the one its WebSocket client checks this answer with:
// an accept key is no secret, and the local upgrade then needs no OpenSSL.
#include <boost/beast/core/detail/sha1.hpp>

namespace tavik::daemon {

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
  namespace sha1 = boost::beast::detail;
  constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha1::sha1_context ctx;
  sha1::init(ctx);
  sha1::update(ctx, client_key.data(), client_key.size());
  sha1::update(ctx, kGuid.data(), kGuid.size());
  char digest[sha1::sha1_context::digest_size];
  sha1::finish(ctx, digest);
  return base::base64::encode(std::string_view(digest, sizeof digest));
}

}  // namespace tavik::daemon
