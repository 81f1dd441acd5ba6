#pragma once
// Splits an agent's standard output into lines with a bound per line: a line
// longer than the limit is dropped whole (one warning in the daemon log) and
// reading goes on with the next. The last line without a line feed is still
// delivered at end of input. One reader per output task.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/process/process.h"

namespace runner::drivers {

using base::process::Pipe;

inline constexpr size_t kFrameBufferBytes = 65536;
inline constexpr size_t kFrameLimitBytes = 67108864;
// Deeper than any real agent output, and shallow enough that every value an
// event takes from a frame still reads back inside a history file or a wire
// frame, with the levels around it.
inline constexpr size_t kFrameNestingLevels = 64;

class FrameReader {
 public:
  explicit FrameReader(size_t limit = kFrameLimitBytes, size_t buffer = kFrameBufferBytes);

  // Synchronous core, for any byte source.
  // Where to read into, and how much room there is (0: call `next()` first).
  char* space() { return buf_.data() + end_; }
  size_t space_size() const { return buf_.size() - end_; }
  void commit(size_t n) { end_ += n; }
  // The next whole line from what was committed, if one is complete. The view
  // stays valid until the next call of any member.
  std::optional<std::string_view> next();
  // At end of input: the gathered remainder as a last line, if any (same validity).
  std::optional<std::string_view> finish();
  // Frames dropped for their size so far.
  size_t dropped() const { return dropped_; }
  // After a read of `n` bytes that ended with `ec`: commits them; at end of input
  // the next `next()` hands out the gathered remainder, then `ended()` holds.
  // False on a read error.
  bool took(const boost::system::error_code& ec, size_t n);
  bool ended() const { return end_seen_ && !last_pending_; }

 private:
  size_t limit_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  std::string gathered_;
  bool taken_ = false;  // `gathered_` was handed out and is cleared on the next call
  bool overflow_ = false;
  size_t dropped_ = 0;
  bool end_seen_ = false, last_pending_ = false;
};

// One read of `pipe` into `reader`'s room, as its error and count, for `reader.took`.
// An operation rather than a coroutine reading a line: a coroutine called for
// every line costs a frame for every line. A deferred one, which the awaiting
// coroutine runs in place: `use_awaitable` starts a frame of its own for every
// read, which Asio's small recycling cache does not always hold. The loop, for
// every reader of agents:
//   for (;;) {
//     if (auto line = reader.next()) { use(*line); continue; }
//     if (reader.ended()) break;
//     auto [ec, n] = co_await read_into(pipe, reader);
//     if (!reader.took(ec, n)) break;  // a read error
//   }
inline auto read_into(Pipe& pipe, FrameReader& reader) {
  return pipe.async_read_some(boost::asio::buffer(reader.space(), reader.space_size()),
                              boost::asio::as_tuple(boost::asio::deferred));
}

// A frame as a JSON value; none when it is not JSON or nests deeper than
// `kFrameNestingLevels` (a frame to skip like any other bad one).
std::optional<nlohmann::json> parse_agent_frame(std::string_view frame);

}  // namespace runner::drivers
