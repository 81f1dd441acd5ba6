#pragma once
// The one string scanner of the JSON reader and writer: the first byte at or
// after `p` that ends a run of plain string bytes, sixteen at a time where SSE2 is there.
// Plain means not '"', not '\\' and not a control byte; the reader also stops at a
// byte >= 0x80 (it checks UTF-8 there), the writer copies those as they are.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {

enum class StopAt { kEscapes, kEscapesAndHighBytes };

template <StopAt kStop>
inline const char* scan_plain(const char* p, const char* end) {
  constexpr bool kHigh = kStop == StopAt::kEscapesAndHighBytes;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
    if constexpr (kHigh)
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, space));  // signed: controls and bytes >= 0x80
    else
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));  // unsigned: controls only
    int bits = _mm_movemask_epi8(m);
    if (bits) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (kHigh && c >= 0x80)) return p;
    ++p;
  }
  return p;
}

}  // namespace base::json
