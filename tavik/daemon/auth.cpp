#include "tavik/daemon/auth.h"

#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tavik::daemon {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: '+' is a space, %XX a byte; a broken
// escape stays as written.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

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
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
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
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

}  // namespace tavik::daemon
