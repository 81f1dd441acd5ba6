#include "desktop-core/sync/sse_decoder.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "base/utf8.h"

namespace desktop_core::sync {

namespace {

// Most lines are ASCII: eight bytes at a time before the full check.
// The first line feed in `s` at or after `from`, or npos. `high` is set when a
// byte from `from` up to it (or to the end) is 0x80 or above: only such a line
// needs the full UTF-8 check. One pass does both, without a call per line.
size_t line_end(std::string_view s, size_t from, bool& high) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = from;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  // 32 bytes a step while no line feed is near: one branch for both halves.
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf));
    if (_mm_movemask_epi8(ends)) break;  // the 16-byte steps below find it
    if (_mm_movemask_epi8(_mm_or_si128(a, b))) high = true;
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned top = static_cast<unsigned>(_mm_movemask_epi8(v));
    const unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    if (ends) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(ends));
      if (top & ((1u << at) - 1)) high = true;  // only the bytes before the line feed
      return i + at;
    }
    if (top) high = true;
  }
  for (; i < n; ++i) {
    if (p[i] == '\n') return i;
    if (static_cast<unsigned char>(p[i]) >= 0x80) high = true;
  }
  return std::string_view::npos;
#else
  const void* nl = std::memchr(p + i, '\n', n - i);
  const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) : n;
  if (!base::utf8::is_ascii(s.substr(i, end - i))) high = true;
  return nl ? end : std::string_view::npos;
#endif
}

// Past this a reused text gives its memory back rather than keep it for later frames.
constexpr size_t kKeptCapacity = 64 * 1024;

void keep_small(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
}

}  // namespace

// The event being gathered; a fresh one, cleared but with its slot's memory,
// when none is open.
inline SseEvent& SseDecoder::pending() {
  if (open_) [[likely]]
    return *std::get_if<SseEvent>(&frames_[used_]);
  return open_event();
}

SseEvent& SseDecoder::open_event() {
  if (used_ == frames_.size()) frames_.emplace_back(std::in_place_type<SseEvent>);
  auto& f = frames_[used_];
  open_ = true;
  if (auto* c = std::get_if<SseComment>(&f)) {
    // The slot's text keeps its memory for the event's data.
    std::string keep = std::move(c->text);
    f.emplace<SseEvent>().data = std::move(keep);
  }
  auto& ev = *std::get_if<SseEvent>(&f);
  ev.data.clear();
  grown_ |= ev.data.capacity() > kKeptCapacity;
  ev.event.reset();
  ev.id.reset();
  return ev;
}

SseComment& SseDecoder::next_comment() {
  // The comment goes before an event still being gathered: that one moves up a slot.
  if (used_ + open_ >= frames_.size()) frames_.emplace_back(std::in_place_type<SseComment>);
  if (open_) std::swap(frames_[used_], frames_[used_ + 1]);
  auto& f = frames_[used_++];
  if (auto* e = std::get_if<SseEvent>(&f)) {
    std::string keep = std::move(e->data);
    f.emplace<SseComment>().text = std::move(keep);
  }
  return *std::get_if<SseComment>(&f);
}

std::span<const SseFrame> SseDecoder::push(std::string_view chunk) {
  // The last push's frames are reused; a large one gives its memory back. An
  // event still being gathered moves to the first slot.
  // Only a push that grew a text past the mark walks its frames for it.
  if (grown_) {
    for (size_t i = 0; i < used_; ++i) {
      if (auto* e = std::get_if<SseEvent>(&frames_[i])) keep_small(e->data);
      else keep_small(std::get<SseComment>(frames_[i]).text);
    }
  }
  if (open_ && used_ > 0) std::swap(frames_[0], frames_[used_]);
  used_ = 0;
  // An event still being gathered keeps its mark for the push that ends it.
  grown_ = open_ && std::get_if<SseEvent>(&frames_[0])->data.capacity() > kKeptCapacity;
  if (overflowed_) return {};
  // Lines wholly inside the chunk are read in place; only the tail is kept.
  size_t pos = 0;
  if (!buffer_.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) : chunk.size();
    if (buffer_.size() + n > kMaxFrameBytes) {
      overflowed_ = true;
      return {};
    }
    buffer_.append(chunk.substr(0, n));
    if (!nl) return {};
    take_line(buffer_, false);
    buffer_.clear();
    keep_small(buffer_);
    if (overflowed_) return {};
    pos = n + 1;
  }
  for (;;) {
    bool high = false;
    const size_t end = line_end(chunk, pos, high);
    if (end == std::string_view::npos) break;
    if (end - pos > kMaxFrameBytes) {
      overflowed_ = true;
      return {};
    }
    std::string_view line = chunk.substr(pos, end - pos);
    if (!high) {
      // The usual line: ASCII, so valid as it is.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      take_valid_line(line, true);
    } else {
      take_line(line, false);
    }
    if (overflowed_) return {};
    pos = end + 1;
  }
  if (chunk.size() - pos > kMaxFrameBytes) {
    overflowed_ = true;
    return {};
  }
  buffer_.assign(chunk.substr(pos));
  return std::span<const SseFrame>(frames_.data(), used_);
}

void SseDecoder::take_line(std::string_view raw, bool known_ascii) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  const bool is_ascii = known_ascii || base::utf8::is_ascii(raw);
  if (is_ascii || base::utf8::valid(raw)) return take_valid_line(raw, is_ascii);
  const std::string fixed = base::utf8::decode_lossy(raw);
  take_valid_line(fixed, false);
}

// Inlined into the line loop: the call per line cost an eighth of the decoding.
[[gnu::always_inline]] inline void SseDecoder::take_valid_line(std::string_view raw, bool is_ascii) {
  if (raw.empty()) {
    // An id seen alone stays for the next frame.
    if (!open_ || (!has_data_ && !std::get_if<SseEvent>(&frames_[used_])->event)) return;
    ++used_;
    open_ = false;
    has_data_ = false;
    return;
  }
  if (raw.front() == ':') {
    auto text = is_ascii ? base::ascii::trim(raw.substr(1)) : base::utf8::trim(raw.substr(1));
    auto& kept = next_comment().text;
    kept.assign(text.data(), text.size());
    grown_ |= kept.capacity() > kKeptCapacity;
    return;
  }
  // The usual fields are told by their first bytes, without a search for the colon.
  enum class Field { kData, kEvent, kId, kOther };
  Field field = Field::kOther;
  std::string_view value;
  auto known = [&](std::string_view prefix, Field f) {
    if (raw.size() < prefix.size() || std::memcmp(raw.data(), prefix.data(), prefix.size()) != 0) return false;
    field = f;
    value = raw.substr(prefix.size());
    return true;
  };
  const char first = raw.front();
  const bool found = (first == 'd' && known("data:", Field::kData)) || (first == 'i' && known("id:", Field::kId)) ||
                     (first == 'e' && known("event:", Field::kEvent));
  if (!found) {
    size_t colon = raw.find(':');
    std::string_view name = raw.substr(0, colon);
    if (colon != std::string_view::npos) value = raw.substr(colon + 1);
    if (name == "data") field = Field::kData;
    else if (name == "event") field = Field::kEvent;
    else if (name == "id") field = Field::kId;
    else return;
  }
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  switch (field) {
    case Field::kData: {
      // As if each line were kept with a line feed after it, the last one dropped at the dispatch.
      auto& ev = pending();
      if ((has_data_ ? ev.data.size() + 1 : 0) + value.size() + 1 > kMaxFrameBytes) {
        overflowed_ = true;
        return;
      }
      if (has_data_) ev.data.push_back('\n');
      ev.data.append(value);
      grown_ |= ev.data.capacity() > kKeptCapacity;
      has_data_ = true;
      break;
    }
    case Field::kEvent: {
      auto& e = pending().event;
      if (e) e->assign(value);
      else e.emplace(value);
      break;
    }
    case Field::kId: {
      // Ids are short: a plain loop beats a call per line.
      bool nul = false;
      for (char c : value) nul |= c == '\0';
      if (nul) break;
      auto& id = pending().id;
      if (id) id->assign(value);
      else id.emplace(value);
      break;
    }
    case Field::kOther:
      break;
  }
}

}  // namespace desktop_core::sync
