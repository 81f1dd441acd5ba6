#include "desktop-core/sync/sse_decoder.h"

#include <cstring>

#include "base/utf8.h"

namespace desktop_core::realtime {

namespace {

// White space as a trim of the comment text sees it (Unicode White_Space).
std::string_view trim(std::string_view s) { return base::utf8::trim(s); }

std::string join_lines(const std::vector<std::string>& lines, size_t bytes) {
  std::string out;
  out.reserve(bytes + lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

std::vector<SseFrame> SseDecoder::push(std::string_view chunk) {
  std::vector<SseFrame> out;
  if (overflowed_) return out;
  // Lines wholly inside the chunk are read in place; only the tail is kept.
  size_t pos = 0;
  if (!buffer_.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    if (!nl) {
      if (buffer_.size() + chunk.size() > kMaxFrameBytes) {
        overflowed_ = true;
        return out;
      }
      buffer_.append(chunk);
      return out;
    }
    size_t n = static_cast<const char*>(nl) - chunk.data();
    if (buffer_.size() + n > kMaxFrameBytes) {
      overflowed_ = true;
      return out;
    }
    buffer_.append(chunk.substr(0, n));
    std::string line = std::move(buffer_);
    buffer_.clear();
    take_line(line, out);
    if (overflowed_) return out;
    pos = n + 1;
  }
  for (;;) {
    const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
    if (!nl) break;
    size_t end = static_cast<const char*>(nl) - chunk.data();
    if (end - pos > kMaxFrameBytes) {
      overflowed_ = true;
      return out;
    }
    take_line(chunk.substr(pos, end - pos), out);
    if (overflowed_) return out;
    pos = end + 1;
  }
  if (chunk.size() - pos > kMaxFrameBytes) {
    overflowed_ = true;
    return out;
  }
  buffer_.assign(chunk.substr(pos));
  return out;
}

void SseDecoder::take_line(std::string_view raw, std::vector<SseFrame>& out) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string fixed;
  if (!base::utf8::valid(raw)) {
    fixed = base::utf8::decode_lossy(raw);
    raw = fixed;
  }
  if (raw.empty()) {
    if (data_.empty() && !event_) return;  // an id seen alone stays for the next frame
    SseEvent ev{join_lines(data_, data_bytes_), std::move(event_), std::move(id_)};
    data_.clear();
    data_bytes_ = 0;
    event_.reset();
    id_.reset();
    out.emplace_back(std::move(ev));
    return;
  }
  if (raw.front() == ':') {
    out.emplace_back(SseComment{std::string(trim(raw.substr(1)))});
    return;
  }
  size_t colon = raw.find(':');
  std::string_view name = raw.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = raw.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    data_bytes_ += value.size() + 1;
    if (data_bytes_ > kMaxFrameBytes) {
      overflowed_ = true;
      return;
    }
    data_.emplace_back(value);
  } else if (name == "event") {
    event_.emplace(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) id_.emplace(value);
  }
}

}  // namespace desktop_core::realtime
