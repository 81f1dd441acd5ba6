#include "tavik/daemon/auth.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/percent.h"

#include <openssl/sha.h>

namespace tavik::daemon {
namespace {

}  // namespace

bool parse_token_query(std::string_view query, TokenQuery& out, std::string& error) {
  out.token.reset();
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) {
      if (amp == query.size()) break;
      continue;
    }
    std::size_t eq = pair.find('=');
    std::string key = base::percent::decode(pair.substr(0, eq), base::percent::Plus::kSpace);
    std::string value = eq == std::string_view::npos ? std::string() : base::percent::decode(pair.substr(eq + 1), base::percent::Plus::kSpace);
    if (key == "token") {
      if (out.token) {
        error = "Failed to deserialize query string: duplicate field `token`";
        return false;
      }
      out.token = std::move(value);
    }
    if (amp == query.size()) break;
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
  std::string in(client_key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace tavik::daemon
