#pragma once
// Split messages: a message too long for one transport body travels as `part` messages
// that the receiver joins again. The joiner bounds what a sender can make it hold.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runner/protocol/wire.h"

namespace runner::protocol {

inline constexpr uint32_t kMaxPartCount = 100000;

// Slice length (bytes of compact text per part) for a body limit: ((limit - 176) / 4) * 3,
// 0 when the limit is 179 bytes or less (no slice fits).
size_t part_slice_len(size_t body_limit);

// The parts of `msg` for bodies of at most `body_limit` bytes (one part when it fits in one
// slice). Refused when no slice fits or more than kMaxPartCount parts would be needed.
base::Result<std::vector<WireMsg>> split_wire_msg(const WireMsg& msg, size_t body_limit);
// The same for a message already serialized as `text`.
base::Result<std::vector<WireMsg>> split_wire_text(std::string_view text, size_t body_limit);

// Joins parts again. Not thread-safe: one joiner per receiving connection.
class PartJoiner {
 public:
  struct Limits {
    size_t max_total_bytes = 64u << 20;  // decoded bytes held over all pending messages
    size_t max_pending = 64;             // message ids held at once
    uint64_t max_age_ms = 120000;        // since a message's first part arrived
  };
  PartJoiner() : PartJoiner(Limits{}) {}
  explicit PartJoiner(Limits limits) : limits_(limits) {}

  // A message that is not a part comes back at once. A part is held until its message is
  // whole; the joined message comes back then. Nothing comes back while it is incomplete,
  // or when the part or the joined message is dropped (bad count, index or base64, a joined
  // text that does not read or is itself a part, a cap overrun).
  std::optional<WireMsg> accept(WireMsg msg, uint64_t now_ms);

  size_t pending() const { return pending_.size(); }
  size_t held_bytes() const { return held_bytes_; }

 private:
  struct Pending {
    uint32_t count = 0;
    uint64_t first_ms = 0;
    size_t bytes = 0;
    std::map<uint32_t, std::string> slices;
  };
  void expire(uint64_t now_ms);
  void drop(std::map<std::string, Pending>::iterator it);

  Limits limits_;
  std::map<std::string, Pending> pending_;
  size_t held_bytes_ = 0;
};

}  // namespace runner::protocol
