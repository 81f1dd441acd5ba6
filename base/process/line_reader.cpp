#include "base/process/line_reader.h"

#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::process {
namespace asio = boost::asio;

LineReader::LineReader(asio::posix::stream_descriptor stream, size_t max_line, size_t buffer_size)
    : stream_(std::move(stream)), max_line_(max_line), buf_(buffer_size ? buffer_size : 1, '\0') {}

asio::awaitable<std::optional<Result<std::string>>> LineReader::next() {
  for (;;) {
    if (begin_ == end_) {
      if (eof_) {
        if (overflow_ || line_.empty()) {
          overflow_ = false;
          line_.clear();
          co_return std::nullopt;
        }
        std::string last = std::move(line_);
        line_.clear();
        if (strip_cr_ && !last.empty() && last.back() == '\r') last.pop_back();
        co_return std::optional<Result<std::string>>(std::move(last));
      }
      boost::system::error_code ec;
      size_t n = co_await stream_.async_read_some(asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof || (!ec && n == 0)) {
        eof_ = true;
        continue;
      }
      if (ec) {
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        co_return std::optional<Result<std::string>>(Error("read: " + ec.message()));
      }
      begin_ = 0;
      end_ = n;
    }
    const char* start = buf_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - start;
      if (!overflow_) line_.append(start, len);
      begin_ += len + 1;
      if (overflow_) {
        overflow_ = false;
        line_.clear();
        ++dropped_;
        if (on_drop_) on_drop_(max_line_);
        continue;
      }
      std::string out = std::move(line_);
      line_.clear();
      if (strip_cr_ && !out.empty() && out.back() == '\r') out.pop_back();
      co_return std::optional<Result<std::string>>(std::move(out));
    }
    if (!overflow_) {
      if (line_.size() + (end_ - begin_) > max_line_) {
        overflow_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(start, end_ - begin_);
      }
    }
    begin_ = end_;
  }
}

}  // namespace base::process
