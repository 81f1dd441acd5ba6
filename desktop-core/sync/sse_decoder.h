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
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace desktop_core::realtime {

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

class SseDecoder {
 public:
  // The frames this chunk completes, in order; nothing once overflowed.
  std::vector<SseFrame> push(std::string_view chunk);
  // An unended line or one event's data passed the bound.
  bool overflowed() const { return overflowed_; }

 private:
  void take_line(std::string_view raw, std::vector<SseFrame>& out);

  std::string buffer_;
  size_t scanned_ = 0;  // bytes of `buffer_` known to hold no line feed
  std::vector<std::string> data_;
  size_t data_bytes_ = 0;
  std::optional<std::string> event_;
  std::optional<std::string> id_;
  bool overflowed_ = false;
};

}  // namespace desktop_core::realtime
