#include "base/json/written_form.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace base::json {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kMaxIntDigits = 18;

// Bytes a string holds as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

bool cont(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

// The length of the UTF-8 sequence at `p` (lead byte 0x80 or above), or 0 when
// it is not well formed; the same rule as base::utf8.
size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t left = static_cast<size_t>(end - p);
  if (c >= 0xc2 && c <= 0xdf) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3 || !cont(p[2])) return 0;
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

bool hex_lower(unsigned char c, unsigned& v) {
  if (c >= '0' && c <= '9') {
    v = c - '0';
    return true;
  }
  if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
    return true;
  }
  return false;
}

// The string whose opening quote is at `pos`: the position after its closing
// quote, or npos. `escaped` tells whether it held an escape (refused unless
// `allow_escapes`); only the escapes the writers use are taken.
size_t string_end(std::string_view text, size_t pos, bool allow_escapes, bool& escaped) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos + 1;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  escaped = false;
  while (p < end) {
    while (p < end && kPlainByte[*p]) ++p;
    if (p == end) break;
    unsigned char c = *p;
    if (c == '"') return static_cast<size_t>(p + 1 - reinterpret_cast<const unsigned char*>(text.data()));
    if (c < 0x20) return npos;
    if (c == '\\') {
      if (!allow_escapes || end - p < 2) return npos;
      escaped = true;
      unsigned char e = p[1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p += 2;
        continue;
      }
      // \u00XX only for the control bytes that have no short escape, in lower case.
      unsigned hi = 0, lo = 0;
      if (e != 'u' || end - p < 6 || p[2] != '0' || p[3] != '0' || !hex_lower(p[4], hi) || !hex_lower(p[5], lo))
        return npos;
      unsigned v = hi * 16 + lo;
      if (v >= 0x20 || v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return npos;
      p += 6;
      continue;
    }
    size_t n = utf8_length(p, end);
    if (n == 0) return npos;
    p += n;
  }
  return npos;
}

size_t number_end(std::string_view text, size_t pos) {
  size_t p = pos;
  if (text[p] == '-') ++p;
  if (p >= text.size()) return npos;
  if (text[p] == '0') return p == pos ? p + 1 : npos;  // "-0" reads back as 0
  size_t start = p;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
  if (p == start || p - start > kMaxIntDigits) return npos;
  return p;
}

size_t literal_end(std::string_view text, size_t pos) {
  for (std::string_view w : {std::string_view("null"), std::string_view("true"), std::string_view("false")})
    if (text.substr(pos, w.size()) == w) return pos + w.size();
  return npos;
}

}  // namespace

bool plain_string_at(std::string_view text, size_t pos, std::string_view& content, size_t& end) {
  if (pos >= text.size() || text[pos] != '"') return false;
  bool escaped = false;
  end = string_end(text, pos, false, escaped);
  if (end == npos) return false;
  content = text.substr(pos + 1, end - pos - 2);
  return true;
}

size_t written_value_end(std::string_view text, size_t pos, size_t levels) {
  // Trivial, so the stack costs nothing until a level is entered.
  struct Level {
    const char* last_key;  // the previous key's bytes, once `any`
    size_t last_len;
    bool object;
    bool any;
  };
  levels = std::min(levels, max_nesting);
  std::array<Level, max_nesting> stack;  // NOLINT: filled as levels are entered
  size_t depth = 0;
  size_t p = pos;
  enum class Want { value, key, after } want = Want::value;
  const size_t n = text.size();
  for (;;) {
    if (want == Want::value) {
      if (p >= n) return npos;
      char c = text[p];
      if (c == '{' || c == '[') {
        if (depth == levels) return npos;
        stack[depth++] = Level{nullptr, 0, c == '{', false};
        ++p;
        if (p < n && text[p] == (c == '{' ? '}' : ']')) {
          ++p;
          --depth;
          want = Want::after;
        } else {
          want = c == '{' ? Want::key : Want::value;
        }
        continue;
      }
      bool escaped = false;
      if (c == '"')
        p = string_end(text, p, true, escaped);
      else if (c == '-' || (c >= '0' && c <= '9'))
        p = number_end(text, p);
      else
        p = literal_end(text, p);
      if (p == npos) return npos;
      want = Want::after;
      continue;
    }
    if (want == Want::key) {
      std::string_view key;
      size_t end = 0;
      if (!plain_string_at(text, p, key, end)) return npos;
      Level& top = stack[depth - 1];
      // Byte order, each key once: what a sorted map writes.
      if (top.any && !(std::string_view(top.last_key, top.last_len) < key)) return npos;
      top.last_key = key.data();
      top.last_len = key.size();
      top.any = true;
      if (end >= n || text[end] != ':') return npos;
      p = end + 1;
      want = Want::value;
      continue;
    }
    if (depth == 0) return p;
    if (p >= n) return npos;
    Level& top = stack[depth - 1];
    if (text[p] == ',') {
      ++p;
      want = top.object ? Want::key : Want::value;
    } else if (text[p] == (top.object ? '}' : ']')) {
      ++p;
      --depth;
    } else {
      return npos;
    }
  }
}

}  // namespace base::json
