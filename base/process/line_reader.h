#pragma once
// Reads lines from a pipe (or any Asio stream) with a bound on line length.
//
//   LineReader lines(std::move(stdout_pipe), 64 << 20);
//   while (auto line = co_await lines.next()) { if (!line->ok()) ...; use(**line); }
//
// A line ends at "\n", which is removed (a "\r" before it is kept; see
// `strip_cr`). At end of input the bytes gathered since the last line end
// are returned as a last line, if any. A line longer than the limit is
// dropped whole, never delivered in part: `dropped()` counts them and
// `on_drop` (if set) is told each time. A line cut off by end of input while
// it was being dropped yields end of input. The limit is checked each time a
// buffered chunk without a line end is added, so a line may pass it by at most
// one buffer's worth when its end arrives in the chunk being read.
//
// Thread safety: one task at a time.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"

namespace base::process {

class LineReader {
 public:
  LineReader(boost::asio::posix::stream_descriptor stream, size_t max_line, size_t buffer_size = 65536);

  // The next line; nothing at end of input; an error when reading fails.
  boost::asio::awaitable<std::optional<Result<std::string>>> next();

  void set_strip_cr(bool on) { strip_cr_ = on; }
  void set_on_drop(std::function<void(size_t limit)> f) { on_drop_ = std::move(f); }
  size_t dropped() const { return dropped_; }
  boost::asio::posix::stream_descriptor& stream() { return stream_; }

 private:
  boost::asio::posix::stream_descriptor stream_;
  size_t max_line_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;  // unread bytes are buf_[begin_, end_)
  std::string line_;
  bool overflow_ = false;
  bool eof_ = false;
  bool strip_cr_ = false;
  size_t dropped_ = 0;
  std::function<void(size_t)> on_drop_;
};

}  // namespace base::process
