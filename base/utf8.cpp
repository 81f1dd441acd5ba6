/*
 * Checks, decodes, trims and cuts UTF-8 text by one set of lead-byte and second-byte rules. Most
 * walks over a text go through scan, directly or by decode_at: a positive result moves past a
 * character, a negative one either ends the walk or gives the bad bytes to step over. Stream::feed
 * applies the same rules byte by byte and keeps what is still due in its members, so a character
 * may be split between calls. The trims and cuts return views into the caller's bytes, which must
 * outlive them.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base::utf8 {
namespace {

// Length of the sequence a lead byte starts, 0 when it cannot start one.
int sequence_length(uint8_t b) {
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms: C1 BF would spell U+007F,
  // which takes one byte.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Allowed range of the second byte after lead `b` (the rest are 80..BF).
void second_range(uint8_t b, uint8_t& lo, uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  // E0 9F BF would be U+07FF, which fits in two bytes, and ED A0 80 would be the surrogate U+D800.
  if (b == 0xE0) lo = 0xA0;
  else if (b == 0xED) hi = 0x9F;
  else if (b == 0xF0) lo = 0x90;
  else if (b == 0xF4) hi = 0x8F;
}

// The length of the run of ASCII bytes at `p`, eight bytes at a time, then one by one.
size_t ascii_run(const char* p, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The mask tests the top bit of all eight bytes at once, whatever the byte order; the loop
    // below then finds the exact byte.
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && static_cast<uint8_t>(p[i]) < 0x80) ++i;
  return i;
}

// Examines the sequence at `pos`: returns its length when well-formed
// (filling `cp`), else minus the length of the maximal ill-formed subpart.
int scan(std::string_view s, size_t pos, char32_t& cp) {
  // The caller must pass a `pos` inside `s`. A failure returns at least one byte, so a caller that
  // skips it always moves forward.
  auto b0 = static_cast<uint8_t>(s[pos]);
  int len = sequence_length(b0);
  if (len == 0) return -1;
  if (len == 1) {
    cp = b0;
    return 1;
  }
  uint8_t lo, hi;
  second_range(b0, lo, hi);
  // Keeps the lead's payload bits: 5, 4 or 3 for lengths 2, 3 and 4. E2 82 AC gives 2, then 0x82,
  // then 0x20AC.
  char32_t value = b0 & (0xFF >> (len + 1));
  for (int i = 1; i < len; ++i) {
    if (pos + i >= s.size()) return -i;
    auto b = static_cast<uint8_t>(s[pos + i]);
    if (b < lo || b > hi) return -i;
    value = (value << 6) | (b & 0x3F);
    // Only the second byte has a narrowed range, so later ones go back to 80..BF.
    lo = 0x80;
    hi = 0xBF;
  }
  cp = value;
  return len;
}

}  // namespace

size_t valid_up_to(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    pos += ascii_run(s.data() + pos, s.size() - pos);
    if (pos >= s.size()) break;
    char32_t cp;
    int n = scan(s, pos, cp);
    // This is where the bad sequence starts, not the byte that broke it: "ab" and a lone C3 give
    // 2.
    if (n < 0) return pos;
    pos += n;
  }
  return pos;
}

size_t incomplete_tail(std::string_view s) {
  // A character has at most 4 bytes, so an unfinished one is among the last 3.
  size_t from = s.size() > 3 ? s.size() - 3 : 0;
  for (size_t t = from; t < s.size(); ++t) {
    int len = sequence_length(static_cast<uint8_t>(s[t]));
    if (len < 2) continue;
    char32_t cp;
    int n = scan(s, t, cp);
    // Ill-formed only for running out of bytes: the rest may still come.
    if (n < 0 && t + static_cast<size_t>(-n) == s.size()) return s.size() - t;
  }
  return 0;
}

bool Stream::feed(const char* data, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  size_t i = 0;
  while (ok_ && i < n) {
    if (need_ == 0) {
      i += ascii_run(data + i, n - i);
      if (i == n) break;
      uint8_t c = p[i++];
      int len = sequence_length(c);
      if (len == 0) {
        ok_ = false;
        break;
      }
      // E2 at the end of a piece leaves 2 due; the next piece may bring 82 and AC, and the count
      // falls to 0.
      need_ = static_cast<unsigned char>(len - 1);
      second_range(c, lo_, hi_);
    } else {
      uint8_t c = p[i++];
      if (c < lo_ || c > hi_) {
        ok_ = false;
        break;
      }
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
    }
  }
  return ok_;
}

bool valid(std::string_view s) { return valid_up_to(s) == s.size(); }

std::string decode_lossy(std::string_view s) {
  // Valid text is copied whole; otherwise the valid prefix is kept and only the rest goes through
  // scan.
  size_t good = valid_up_to(s);
  if (good == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, good));
  size_t pos = good;
  while (pos < s.size()) {
    char32_t cp;
    int n = scan(s, pos, cp);
    if (n > 0) {
      out.append(s.substr(pos, n));
      pos += n;
    } else {
      out.append(kReplacementText);
      pos += -n;
    }
  }
  return out;
}

std::optional<char32_t> decode_at(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  char32_t cp;
  int n = scan(s, pos, cp);
  if (n < 0) return std::nullopt;
  pos += n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the branches below never write a surrogate or a value
  // that needs more than 21 bits.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    auto cp = decode_at(s, next);
    if (!cp || !is_white_space(*cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 3 continuation bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    auto cp = decode_at(s, p);
    // The decoded character must end exactly at `end`. In "a" and a stray A0 the step back reaches
    // "a", which ends one byte early, so nothing is trimmed.
    if (!cp || p != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

bool has_white_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    auto cp = decode_at(s, pos);
    if (!cp) {
      // Ill-formed bytes are stepped over singly, so white space after them is still found.
      ++pos;
      continue;
    }
    if (is_white_space(*cp)) return true;
  }
  return false;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    auto cp = decode_at(s, pos);
    char32_t c = kReplacement;
    // Moves one byte per failure, so a cut-off E2 82 becomes two U+FFFD here, but one in
    // decode_lossy.
    if (cp) c = *cp;
    else ++pos;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits 0x3D and lower ten 0x200 give the pair D83D
      // DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0, pos = 0;
  while (pos < s.size()) {
    char32_t cp;
    int len = scan(s, pos, cp);
    // A whole ill-formed subpart counts as one: E2 82 followed by "a" is 2.
    pos += len > 0 ? len : -len;
    ++n;
  }
  return n;
}

size_t floor_boundary(std::string_view s, size_t index) {
  if (index >= s.size()) return s.size();
  // A boundary is any byte that is not a continuation byte of a sequence that
  // started earlier; walk forward from a safe point.
  size_t start = index >= 3 ? index - 3 : 0;
  while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  // In the 10 bytes of "aé€😀", index 5 starts at 2, steps back to 1, then visits 3 and 6; 6 is
  // past the index, so 3 is returned.
  size_t pos = start, last = start;
  while (pos <= index) {
    last = pos;
    if (pos == s.size()) break;
    char32_t cp;
    int len = scan(s, pos, cp);
    pos += len > 0 ? len : -len;
  }
  return last;
}

std::string_view truncate_bytes(std::string_view s, size_t max_bytes) {
  return s.substr(0, floor_boundary(s, max_bytes));
}

std::string_view truncate_chars(std::string_view s, size_t max_chars) {
  size_t pos = 0, n = 0;
  // The walk stops at whichever comes first, so a `max_chars` beyond the text returns all of it.
  while (pos < s.size() && n < max_chars) {
    char32_t cp;
    int len = scan(s, pos, cp);
    pos += len > 0 ? len : -len;
    ++n;
  }
  return s.substr(0, pos);
}

}  // namespace base::utf8
