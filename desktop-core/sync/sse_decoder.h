#pragma once
// Server-sent events, decoded chunk by chunk for the hint and turn streams.
//
// Only a line feed ends a line (a carriage return right before it is dropped);
// the id is cleared at every dispatch; a block with an event name and no data
// is still an event; the standard's retry field is ignored. A frame is never
// split across pushes: bytes after the last line feed wait for the next chunk.
//
// Bounds: an unended line, or the data of one event, over `kMaxFrameBytes`
// makes the decoder overflowed for good; the caller ends the connection.
//
// Thread safety: one decoder per connection, used by one task.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace desktop_core::sync {

inline constexpr size_t kMaxFrameBytes = size_t{1} << 20;

struct SseEvent {
  std::string data;  // the data lines joined with line feeds
  std::optional<std::string> event;
  std::optional<std::string> id;
  bool operator==(const SseEvent&) const = default;
};
struct SseComment {
  std::string text;  // after the colon, white space trimmed at both ends
  bool operator==(const SseComment&) const = default;
};
using SseFrame = std::variant<SseEvent, SseComment>;

// The frames of one push live in the decoder and are reused by the next one,
// so a busy stream decodes without an allocation per event.
class SseDecoder {
 public:
  // The frames this chunk completes, in order, valid until the next push;
  // nothing once overflowed.
  std::span<const SseFrame> push(std::string_view chunk);
  // An unended line or one event's data passed the bound.
  bool overflowed() const { return overflowed_; }

 private:
  void take_line(std::string_view raw, bool known_ascii);
  void take_valid_line(std::string_view line, bool is_ascii);
  SseEvent& pending();
  SseEvent& open_event();
  SseComment& next_comment();

  std::string buffer_;  // an unended line carried to the next chunk
  bool overflowed_ = false;
  // The event being gathered is built in place, in the slot after the frames
  // done (`frames_[used_]`), so a dispatch only counts it; `open_` says the
  // slot holds one. Its data lines are joined as they come.
  bool open_ = false;
  bool has_data_ = false;
  bool grown_ = false;  // a text of this push's frames passed the kept capacity
  std::vector<SseFrame> frames_;
  size_t used_ = 0;
};

// A copy of the frames, for keeping them past the next push.
inline std::vector<SseFrame> copy_frames(std::span<const SseFrame> frames) {
  return std::vector<SseFrame>(frames.begin(), frames.end());
}

}  // namespace desktop_core::sync
