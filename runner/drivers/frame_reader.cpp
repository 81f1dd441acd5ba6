/*
 * Cuts a byte stream into lines without copying where it can. The caller reads into the free room
 * of `buf_`, reports the read through `took`, then calls `next` until it returns none. Lines split
 * across reads collect in `gathered_`, which `finish` gives out as the last line once input ends.
 */
#include "runner/drivers/frame_reader.h"

#include <cstdio>
#include <cstring>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "base/json/parse_within.h"
#include "runner/brand/brand.h"
#include "runner/config/daemon_log.h"

namespace runner::drivers {

namespace asio = boost::asio;

FrameReader::FrameReader(size_t limit, size_t buffer) : limit_(limit), buf_(buffer) {}

std::optional<std::string_view> FrameReader::next() {
  if (last_pending_) {
    last_pending_ = false;
    return finish();
  }
  if (taken_) {
    gathered_.clear();
    taken_ = false;
  }
  while (begin_ < end_) {
    const char* start = buf_.data() + begin_;
    size_t avail = end_ - begin_;
    auto* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
    if (nl) {
      size_t n = static_cast<size_t>(nl - start);
      begin_ += n + 1;
      // The limit holds for the whole line, however it was cut into reads.
      if (overflow_ || gathered_.size() + n > limit_) {
        config::daemon_log::write("WARN", "agents",
                          fmt::format("{}: dropped an agent frame larger than {} bytes", brand::get().display_name,
                                      limit_));
        overflow_ = false;
        gathered_.clear();
        ++dropped_;
        continue;
      }
      // A line whole in the buffer is handed out in place; the buffer is compacted
      // only on the next call, after the caller is done with the view.
      if (gathered_.empty()) return std::string_view(start, n);
      gathered_.append(start, n);
      taken_ = true;
      return std::string_view(gathered_);
    }
    if (!overflow_) {
      if (gathered_.size() + avail > limit_) {
        // From here the rest of the line is skipped up to its line feed, and the memory gathered
        // so far is given back.
        overflow_ = true;
        gathered_.clear();
        gathered_.shrink_to_fit();
      } else {
        gathered_.append(start, avail);
      }
    }
    // The unfinished part is now in `gathered_` or given up, so the whole buffer is free for the
    // next read.
    begin_ = end_ = 0;
  }
  begin_ = end_ = 0;
  return std::nullopt;
}

std::optional<std::string_view> FrameReader::finish() {
  if (taken_) {
    gathered_.clear();
    taken_ = false;
  }
  if (overflow_ || gathered_.empty()) {
    gathered_.clear();
    return std::nullopt;
  }
  taken_ = true;
  return std::string_view(gathered_);
}

bool FrameReader::took(const boost::system::error_code& ec, size_t n) {
  if (ec == asio::error::eof || (!ec && n == 0)) {
    // Only the first end of input arms the last line; a repeated one must not hand it out again.
    if (!end_seen_) last_pending_ = true;
    end_seen_ = true;
    return true;
  }
  if (ec) return false;
  commit(n);
  return true;
}

std::optional<nlohmann::json> parse_agent_frame(std::string_view frame) {
  return base::json::parse_within(frame, kFrameNestingLevels);
}

}  // namespace runner::drivers
