#pragma once
// UTF-8 helpers: validation, lossy decoding, Unicode White_Space, trimming and
// truncation that never splits a character.
//
// Lossy decoding replaces each maximal ill-formed subpart with U+FFFD (the
// Unicode "best practice" that browsers and most runtimes follow): a lead byte
// followed by continuation bytes that could still start a valid sequence is
// one replacement; a byte that cannot start or continue a sequence is one
// replacement by itself. Surrogates (ED A0..BF) and overlong forms are invalid.
//
// All functions are pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// The one UTF-8 check of the host: a lead byte C2..F4, then continuation
// bytes 80..BF, with no overlong form (E0 80..9F, F0 80..8F), no surrogate
// (ED A0..BF) and nothing past U+10FFFF (F4 90..BF). Every check below follows it.

// True when every byte of `s` is below 0x80: whole words at a time, four
// independent ones a step, for the hot paths that skip the full check on ASCII.
inline bool is_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0, a1 = 0, a2 = 0, a3 = 0;
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    acc |= w[0];
    a1 |= w[1];
    a2 |= w[2];
    a3 |= w[3];
  }
  acc |= a1 | a2 | a3;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  for (; n > 0; ++p, --n) acc |= static_cast<unsigned char>(*p);
  return (acc & 0x8080808080808080ull) == 0;
}

// True when `s` is well-formed UTF-8.
bool valid(std::string_view s);
// Byte offset of the first ill-formed byte, or `s.size()` when valid.
size_t valid_up_to(std::string_view s);
// Length of an incomplete character at the very end of `s` (a lead byte and
// the continuation bytes it allows so far, fewer than it needs), 0 when none:
// what a reader of pieces keeps for the next piece.
size_t incomplete_tail(std::string_view s);
// `s` with every maximal ill-formed subpart replaced by U+FFFD.
std::string decode_lossy(std::string_view s);

// Checks UTF-8 a piece at a time: a character may be split between pieces (as
// a text message between the fragments of a WebSocket message). Runs of ASCII
// are checked eight bytes at a time. Not thread-safe; one per stream.
class Stream {
 public:
  // False at the first byte that cannot be part of valid UTF-8; stays false.
  bool feed(const char* p, size_t n);
  bool feed(const unsigned char* p, size_t n) { return feed(reinterpret_cast<const char*>(p), n); }
  // True when nothing was refused and no character is left open.
  bool complete() const { return ok_ && need_ == 0; }
  void reset() { *this = Stream(); }

 private:
  bool ok_ = true;
  unsigned char need_ = 0;             // continuation bytes still due
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // range of the next continuation byte
};

// Decodes one well-formed character at `pos`; advances `pos` past it. Returns
// nothing (and leaves `pos`) when the bytes at `pos` are ill-formed or `pos`
// is at the end.
std::optional<char32_t> decode_at(std::string_view s, size_t& pos);
// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values > U+10FFFF).
void append(std::string& out, char32_t cp);

// The Unicode White_Space property (25 code points, not only ASCII).
bool is_white_space(char32_t cp);
// `s` without leading/trailing White_Space characters.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// True when `s` is empty or only White_Space.
bool is_blank(std::string_view s);
// True when any character of `s` is White_Space (ill-formed bytes are not).
bool has_white_space(std::string_view s);

// The UTF-16 form of `s`, ill-formed bytes as U+FFFD each.
std::u16string to_utf16(std::string_view s);

// Number of characters (ill-formed bytes count one each).
size_t char_count(std::string_view s);
// The largest character boundary <= `index` (clamped to `s.size()`).
size_t floor_boundary(std::string_view s, size_t index);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view s, size_t max_bytes);
// The prefix holding the first `max_chars` characters.
std::string_view truncate_chars(std::string_view s, size_t max_chars);

}  // namespace base::utf8
