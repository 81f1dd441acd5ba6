#include "desktop-core/telemetry/redact.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

#include <cstdlib>

#include "base/crypto.h"

namespace desktop_core::telemetry::logging {

namespace {

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline char lower(char c) { return is_upper(c) ? static_cast<char>(c + 32) : c; }
inline bool is_b64url(char c) { return is_alnum(c) || c == '_' || c == '-'; }

// Whether `in` holds `key` (lower case) at `i`, ignoring ASCII case.
inline bool at_ci(std::string_view in, size_t i, std::string_view key) {
  if (in.size() - i < key.size()) return false;
  for (size_t k = 0; k < key.size(); ++k)
    if (lower(in[i + k]) != key[k]) return false;
  return true;
}

struct Key {
  std::string_view word;
  bool line_valued;
};
// The pre-scan (`key_ends_before`) lists these again by last letter.
// The first eight in the order they have always been tried; the rest cover the
// other names credentials go by.
constexpr std::array<Key, 12> kKeys = {{{"token", false},
                                        {"authorization", true},
                                        {"cookie", true},
                                        {"password", false},
                                        {"secret", false},
                                        {"signature", false},
                                        {"verifier", false},
                                        {"ticket", false},
                                        {"api_key", false},
                                        {"apikey", false},
                                        {"private_key", false},
                                        {"credential", false}}};

inline bool is_delimiter(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\f': case '\r':
    case '&': case '"': case '\'': case ',': case ';': case ')': case ']': case '}': case '<': case '>':
      return true;
    default:
      return false;
  }
}

inline bool word_start(std::string_view in, size_t i) {
  if (i == 0) return true;
  char p = in[i - 1];
  if (!is_alnum(p)) return true;
  return is_lower(p) && is_upper(in[i]);
}

// A run of base64url characters at `i`; its end.
inline size_t b64_run(std::string_view in, size_t i) {
  while (i < in.size() && is_b64url(in[i])) ++i;
  return i;
}

// A bare JSON web token at `i` (header and payload both base64 JSON objects,
// so both begin "eyJ"); its end, or 0.
size_t jwt_at(std::string_view in, size_t i) {
  if (in.substr(i, 3) != "eyJ") return 0;
  size_t a = b64_run(in, i);
  if (a - i < 10 || a >= in.size() || in[a] != '.') return 0;
  if (in.substr(a + 1, 3) != "eyJ") return 0;
  size_t b = b64_run(in, a + 1);
  if (b - (a + 1) < 4 || b >= in.size() || in[b] != '.') return 0;
  size_t c = b64_run(in, b + 1);
  if (c == b + 1) return 0;
  return c;
}

// "scheme://user:password@host": the password's span, when `i` is at "://".
bool url_password_at(std::string_view in, size_t i, size_t& start, size_t& end) {
  if (in.substr(i, 3) != "://") return false;
  size_t a = i + 3;
  size_t colon = std::string_view::npos;
  size_t at = std::string_view::npos;
  size_t k = a;
  for (; k < in.size(); ++k) {
    char c = in[k];
    if (c == '/' || c == '?' || c == '#' || is_delimiter(c)) break;
    if (c == '@') at = k;
    else if (c == ':' && at == std::string_view::npos && colon == std::string_view::npos) colon = k;
  }
  if (colon == std::string_view::npos || at == std::string_view::npos || at <= colon + 1) return false;
  if (in.substr(colon + 1, kRedacted.size()) == kRedacted) return false;
  start = colon + 1;
  end = at;
  return true;
}

// Bytes where a match can begin: the first letters of the keys,
// of "bearer", "code=", "sig=" and "eyJ", and the ":" of "://".
constexpr auto kStarts = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("tacpsvbeTACPSVBE:")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

std::string keyed_pass(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  size_t last = 0;
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    // Most bytes cannot start anything: skip them by table.
    if (!kStarts[static_cast<unsigned char>(in[i])]) {
      ++i;
      continue;
    }
    const char c0 = lower(in[i]);
    if (c0 == ':') {
      size_t url_start = 0, url_end = 0;
      if (url_password_at(in, i, url_start, url_end)) {
        out.append(in.substr(last, url_start - last));
        out.append(kRedacted);
        last = url_end;
        i = url_end;
        continue;
      }
      ++i;
      continue;
    }
    if (!word_start(in, i)) {
      ++i;
      continue;
    }
    size_t rest = n - i;
    size_t v = 0;
    bool line_valued = false;
    bool found = false;
    size_t key_len = 0;
    if (c0 == 'b') {
      if (rest >= 7 && at_ci(in, i, "bearer ")) {
        v = i + 7;
        while (v < n && in[v] == ' ') ++v;
        found = true;
      }
    } else if (c0 == 'e') {
      if (size_t jwt_end = jwt_at(in, i); jwt_end != 0) {
        out.append(in.substr(last, i - last));
        out.append(kRedacted);
        last = jwt_end;
        i = jwt_end;
        continue;
      }
    } else if (rest >= 5) {
      // Keys in their matching order; only those with this first letter can match.
      for (const Key& k : kKeys) {
        if (k.word[0] != c0) continue;
        if (rest >= k.word.size() && at_ci(in, i, k.word)) {
          key_len = k.word.size();
          line_valued = k.line_valued;
          break;
        }
      }
      bool query = i > 0 && (in[i - 1] == '?' || in[i - 1] == '&');
      if (key_len == 0 && query) {
        if (c0 == 'c' && at_ci(in, i, "code=")) key_len = 4;
        else if (c0 == 's' && at_ci(in, i, "sig=")) key_len = 3;
      }
    }
    if (key_len != 0) {
      size_t j = i + key_len;
      if (j < n && (in[j] == '"' || in[j] == '\'')) ++j;
      while (j < n && in[j] == ' ') ++j;
      if (j < n && (in[j] == ':' || in[j] == '=')) {
        ++j;
        while (j < n && in[j] == ' ') ++j;
        if (n - j >= 7 && at_ci(in, j, "bearer ")) {
          j += 7;
          while (j < n && in[j] == ' ') ++j;
        }
        v = j;
        found = true;
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    if (in.substr(v, kRedacted.size()) == kRedacted || v >= n) {
      ++i;
      continue;
    }
    size_t vs = v;
    size_t ve = v;
    if (in[v] == '"' || in[v] == '\'') {
      char q = in[v];
      vs = v + 1;
      if (vs >= n) {
        ++i;
        continue;
      }
      size_t close = in.find(q, vs);
      ve = close == std::string_view::npos ? n : close;
    } else if (line_valued) {
      while (ve < n && in[ve] != '\r' && in[ve] != '\n') ++ve;
    } else {
      while (ve < n && !is_delimiter(in[ve])) ++ve;
    }
    if (ve == vs) {
      ++i;
      continue;
    }
    out.append(in.substr(last, vs - last));
    out.append(kRedacted);
    last = ve;
    i = std::max(i + 1, ve);
  }
  out.append(in.substr(last));
  return out;
}

inline bool local_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
inline bool domain_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }

// One digest context per thread, with the algorithm fetched once: the generic
// one-shot call looks the algorithm up on every use, which dominates short lines.
struct Sha256Ctx {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha256Ctx() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

void append_email_token(std::string& out, std::string_view address) {
  char low[256];
  std::string heap;
  char* buf = low;
  if (address.size() > sizeof low) {
    heap.resize(address.size());
    buf = heap.data();
  }
  for (size_t k = 0; k < address.size(); ++k) buf[k] = lower(address[k]);
  thread_local Sha256Ctx sha;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!sha.md || !sha.ctx || EVP_DigestInit_ex2(sha.ctx, sha.md, nullptr) != 1 ||
      EVP_DigestUpdate(sha.ctx, buf, address.size()) != 1 || EVP_DigestFinal_ex(sha.ctx, d, &len) != 1) {
    auto fallback = base::crypto::sha256(std::string_view(buf, address.size()));
    std::memcpy(d, fallback.data(), 6);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("<email:");
  for (int k = 0; k < 6; ++k) {
    out.push_back(kHex[d[k] >> 4]);
    out.push_back(kHex[d[k] & 15]);
  }
  out.push_back('>');
}

std::string email_pass(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t floor = 0;
  size_t p = 0;
  for (;;) {
    size_t at = in.find('@', p);
    if (at == std::string_view::npos) break;
    size_t ls = at;
    while (ls > floor && local_char(in[ls - 1])) --ls;
    size_t de = at + 1;
    while (de < in.size() && domain_char(in[de])) ++de;
    while (de > at + 1 && (in[de - 1] == '.' || in[de - 1] == '-')) --de;
    std::string_view domain = in.substr(at + 1, de - at - 1);
    bool ok = ls < at && !domain.empty() && domain.front() != '.' && domain.find('.') != std::string_view::npos;
    if (ok) {
      std::string_view label = domain.substr(domain.rfind('.') + 1);
      ok = label.size() >= 2;
      for (char c : label) ok = ok && is_alpha(c);
    }
    if (!ok) {
      p = at + 1;
      continue;
    }
    out.append(in.substr(floor, ls - floor));
    append_email_token(out, in.substr(ls, de - ls));
    floor = de;
    p = de;
  }
  out.append(in.substr(floor));
  return out;
}

// The pre-scan looks closer only at these: the '@' of addresses and URL
// passwords, the 'J' of "eyJ", the first letter of "bearer ", and the ':' or
// '=' that every keyed value follows.
constexpr auto kCloser = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("@J:=bB")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// A key (or the query names "code" and "sig") ends right before `i`, allowing
// the quote and spaces a keyed value may have before its ':' or '='.
bool key_ends_before(std::string_view in, size_t i) {
  size_t e = i;
  while (e > 0 && in[e - 1] == ' ') --e;
  if (e > 0 && (in[e - 1] == '"' || in[e - 1] == '\'')) --e;
  if (e == 0) return false;
  auto ends_with = [&](std::string_view w) { return e >= w.size() && at_ci(in, e - w.size(), w); };
  // By the last letter first: most ':' and '=' follow digits or other words.
  switch (lower(in[e - 1])) {
    case 'n': return ends_with("token") || ends_with("authorization");
    case 'e': return ends_with("cookie") || ends_with("signature") || ends_with("code");
    case 'd': return ends_with("password");
    case 't': return ends_with("secret") || ends_with("ticket");
    case 'r': return ends_with("verifier");
    case 'y': return ends_with("api_key") || ends_with("apikey") || ends_with("private_key");
    case 'l': return ends_with("credential");
    case 'g': return ends_with("sig");
    default: return false;
  }
}

}  // namespace

// Each check here is looser than the rule it stands for, so a text it lets
// through comes out of the passes unchanged.
bool may_need_redaction(std::string_view in) {
  const size_t n = in.size();
  const char* p = in.data();
  for (size_t i = 0; i < n; ++i) {
    if (!kCloser[static_cast<unsigned char>(p[i])]) continue;
    switch (p[i]) {
      case '@':
        return true;
      case 'J':
        if (i >= 2 && p[i - 2] == 'e' && p[i - 1] == 'y') return true;
        break;
      case 'b':
      case 'B':
        if (n - i >= 7 && at_ci(in, i, "bearer ")) return true;
        break;
      default:
        if (key_ends_before(in, i)) return true;
    }
  }
  return false;
}

std::string redact(std::string_view text) {
  if (text.empty()) return {};
  if (!may_need_redaction(text)) return std::string(text);
  return detail::redact_every_rule(text);
}

namespace detail {
std::string redact_every_rule(std::string_view text) {
  if (text.empty()) return {};
  std::string keyed = keyed_pass(text);
  if (keyed.find('@') == std::string::npos) return keyed;
  return email_pass(keyed);
}
}  // namespace detail

std::string mask_cut_tail(std::string_view kept, std::string_view after) {
  auto addr = [](char c) { return local_char(c) || c == '@'; };
  after = after.substr(0, 256);
  size_t e = 0;
  while (e < after.size() && addr(after[e])) ++e;
  if (e == 0) return std::string(kept);  // the cut falls between words
  size_t s = kept.size();
  while (s > 0 && addr(kept[s - 1])) --s;
  std::string_view head = kept.substr(s);
  std::string_view tail = after.substr(0, e);
  size_t at = head.find('@');
  bool address = at != std::string_view::npos ? at > 0 : (!head.empty() && tail.find('@') != std::string_view::npos);
  if (!address) return std::string(kept);
  std::string out(kept.substr(0, s));
  out.append(kRedacted);
  return out;
}

}  // namespace desktop_core::telemetry::logging
