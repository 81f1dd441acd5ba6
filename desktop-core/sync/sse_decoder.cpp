#include "desktop-core/sync/sse_decoder.h"

#include <cstring>

#include "base/utf8.h"

namespace desktop_core::realtime {

namespace {

// Unicode White_Space; on an ASCII line that is the six ASCII spaces.
std::string_view trim(std::string_view s, bool is_ascii) {
  if (!is_ascii) return base::utf8::trim(s);
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Most lines are ASCII: eight bytes at a time before the full check.
bool ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0, a1 = 0, a2 = 0, a3 = 0;
  for (; n >= 32; p += 32, n -= 32) {  // four independent words a step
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

// Past this a reused text gives its memory back rather than keep it for later frames.
constexpr size_t kKeptCapacity = 64 * 1024;

void keep_small(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
}

}  // namespace

SseEvent& SseDecoder::next_event() {
  if (used_ == frames_.size()) frames_.emplace_back(std::in_place_type<SseEvent>);
  auto& f = frames_[used_++];
  if (!std::holds_alternative<SseEvent>(f)) f.emplace<SseEvent>();
  return std::get<SseEvent>(f);
}

SseComment& SseDecoder::next_comment() {
  if (used_ == frames_.size()) frames_.emplace_back(std::in_place_type<SseComment>);
  auto& f = frames_[used_++];
  if (!std::holds_alternative<SseComment>(f)) f.emplace<SseComment>();
  return std::get<SseComment>(f);
}

std::span<const SseFrame> SseDecoder::push(std::string_view chunk) {
  // The last push's frames are reused; a large one gives its memory back.
  for (size_t i = 0; i < used_; ++i) {
    if (auto* e = std::get_if<SseEvent>(&frames_[i])) keep_small(e->data);
    else keep_small(std::get<SseComment>(frames_[i]).text);
  }
  used_ = 0;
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
  const bool chunk_ascii = ascii(chunk.substr(pos));  // one pass spares a check per line
  for (;;) {
    const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
    if (!nl) break;
    size_t end = static_cast<const char*>(nl) - chunk.data();
    if (end - pos > kMaxFrameBytes) {
      overflowed_ = true;
      return {};
    }
    take_line(chunk.substr(pos, end - pos), chunk_ascii);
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
  const bool is_ascii = known_ascii || ascii(raw);
  if (is_ascii || base::utf8::valid(raw)) return take_valid_line(raw, is_ascii);
  const std::string fixed = base::utf8::decode_lossy(raw);
  take_valid_line(fixed, false);
}

void SseDecoder::take_valid_line(std::string_view raw, bool is_ascii) {
  if (raw.empty()) {
    if (!has_data_ && !event_) return;  // an id seen alone stays for the next frame
    // Into the slot's own buffers, which keep their size from the last use.
    auto& ev = next_event();
    ev.data.assign(data_.data(), has_data_ ? data_.size() - 1 : 0);  // the last line feed joins nothing
    ev.event.swap(event_);
    ev.id.swap(id_);
    data_.clear();
    keep_small(data_);
    has_data_ = false;
    event_.reset();
    id_.reset();
    return;
  }
  if (raw.front() == ':') {
    auto text = trim(raw.substr(1), is_ascii);
    next_comment().text.assign(text.data(), text.size());
    return;
  }
  std::string_view name;
  std::string_view value;
  if (raw.size() >= 5 && std::memcmp(raw.data(), "data:", 5) == 0) {
    name = raw.substr(0, 4);  // the usual line, without a search for its colon
    value = raw.substr(5);
  } else {
    size_t colon = raw.find(':');
    name = raw.substr(0, colon);
    if (colon != std::string_view::npos) value = raw.substr(colon + 1);
  }
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "data") {
    if (data_.size() + value.size() + 1 > kMaxFrameBytes) {
      overflowed_ = true;
      return;
    }
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (name == "event") {
    event_.emplace(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) id_.emplace(value);
  }
}

}  // namespace desktop_core::realtime
