#include "runner/drivers/output_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runner/drivers/frame_reader.h"

namespace runner::drivers {

namespace asio = boost::asio;

namespace {

// After the agent's exit: what its pipe already holds, read without waiting,
// and at most this much, since a child left holding the pipe may write on.
constexpr size_t kDrainAfterExit = 4u << 20;

struct ExitState {
  bool exited = false;
  bool reading = true;
};

// One read once the agent has gone: without blocking, and the end of input
// once the pipe is empty or the drain bound is spent.
std::pair<boost::system::error_code, size_t> drain_some(Pipe& out, FrameReader& reader, size_t& drained) {
  boost::system::error_code ec;
  if (drained >= kDrainAfterExit) return {asio::error::eof, 0};
  out.non_blocking(true, ec);
  size_t n = out.read_some(asio::buffer(reader.space(), std::min(reader.space_size(), kDrainAfterExit - drained)), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {asio::error::eof, 0};
  drained += n;
  return {ec, n};
}

asio::awaitable<void> read_lines(Pipe& out, OutputProtocol& protocol, const ExitState* exit) {
  FrameReader reader;
  size_t drained = 0;
  for (;;) {
    auto line = reader.next();
    if (!line) {
      if (reader.ended()) break;
      boost::system::error_code ec;
      size_t n = 0;
      if (exit && exit->exited) {
        std::tie(ec, n) = drain_some(out, reader, drained);
      } else {
        std::tie(ec, n) = co_await read_into(out, reader);
        // The exit watch cancelled the wait: drain what is there.
        if (ec == asio::error::operation_aborted && exit && exit->exited) continue;
      }
      if (!reader.took(ec, n)) break;
      continue;
    }
    if (protocol.take_raw(*line)) continue;
    auto frame = parse_agent_frame(*line);
    if (!frame || !frame->is_object()) continue;
    if (!protocol.take(*frame)) break;
  }
}

asio::awaitable<void> read_until_end(Pipe& out, OutputProtocol& protocol, const ExitState* exit) {
  try {
    co_await read_lines(out, protocol, exit);
  } catch (...) {
  }
  boost::system::error_code ignored;
  out.close(ignored);
  protocol.ended();
}

}  // namespace

asio::awaitable<void> read_output(base::process::Pipe& out, OutputProtocol& protocol) {
  co_await read_until_end(out, protocol, nullptr);
}

asio::awaitable<void> read_output_then_report_exit(std::optional<base::process::Pipe> out,
                                                   std::shared_ptr<OutputProtocol> protocol,
                                                   std::shared_ptr<agents::StderrTail> tail, DriverSender tx,
                                                   std::uint64_t generation, base::process::Child::ExitWatch exit,
                                                   std::string (*explain)(std::string)) {
  if (out) {
    // The watch runs on this task's executor (the runner's strand), so it
    // touches the pipe only between this task's steps, and only while it reads.
    auto state = std::make_shared<ExitState>();
    Pipe* pipe = &*out;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](base::process::Child::ExitWatch exit, std::shared_ptr<ExitState> state, Pipe* pipe) -> asio::awaitable<void> {
          co_await exit.wait_exited();
          if (!state->reading) co_return;
          state->exited = true;
          boost::system::error_code ignored;
          pipe->cancel(ignored);
        }(std::move(exit), state, pipe),
        asio::detached);
    co_await read_until_end(*out, *protocol, state.get());
    state->reading = false;
  }
  co_await tail->settled(agents::kStderrSettle);
  std::string said = tail->joined();
  tx.send(DriverItem{generation, DriverMsg::Exited{explain ? explain(std::move(said)) : std::move(said)}});
}

}  // namespace runner::drivers
