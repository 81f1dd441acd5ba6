/*
 * Serialises writes to an agent's standard input. `write_json` turns a value into one line and
 * passes it to `write`, which waits for the lock, checks the pipe and writes under the time limit.
 */
#include "runner/drivers/line_writer.h"

#include <signal.h>

#include <cerrno>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/timeout.h"
#include "base/json/json.h"

namespace runner::drivers {

namespace asio = boost::asio;

LineWriter::LineWriter(std::optional<Pipe> pipe, std::shared_ptr<base::Clock> clock, base::Clock::Duration limit)
    : pipe_(std::move(pipe)), clock_(std::move(clock)), limit_(limit) {
  // An agent that exited leaves a pipe without reader: the write must fail with EPIPE,
  // not kill the host. Children get default dispositions back at spawn.
  static std::once_flag once;
  // The signal disposition belongs to the whole process, so setting it once serves every writer.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

LineWriter::~LineWriter() = default;

void LineWriter::close() {
  if (pipe_) {
    boost::system::error_code ec;
    pipe_->close(ec);
  }
}

asio::awaitable<base::Result<void>> LineWriter::write(std::string line) {
  // Held until this coroutine returns, so lines of concurrent callers can't mix.
  auto permit = co_await lock_.lock();
  // A pipe that was never given and one closed after a timeout both report a broken pipe.
  if (!pipe_ || !pipe_->is_open()) co_return base::Error::from_errno(EPIPE);
  boost::system::error_code ec;
  auto op = [&]() -> asio::awaitable<void> {
    // An I/O failure lands in `ec` instead of being thrown, which keeps it apart from a timeout,
    // where `done` is false.
    co_await asio::async_write(*pipe_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  };
  bool done = co_await base::async::with_timeout(*clock_, limit_, op());
  if (!done) {
    close();
    co_return base::make_error("timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit_).count());
  }
  if (ec) co_return base::Error(ec.message());
  co_return base::ok();
}

asio::awaitable<base::Result<void>> LineWriter::write_json(const nlohmann::json& value) {
  std::string text = base::json::dump_compact(value);
  text += '\n';
  co_return co_await write(std::move(text));
}

}  // namespace runner::drivers
