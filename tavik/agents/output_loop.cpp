/*
 * Feeds an agent's output to its protocol object line by line until the input ends or the protocol
 * stops it, then closes the pipe and calls ended(). The second coroutine runs that loop first,
 * waits for stderr to settle and then sends Exited, so the exit report follows the last handled
 * frame and carries the stderr text.
 */
#include "tavik/agents/output_loop.h"

#include "tavik/agents/frame_reader.h"

namespace tavik::agents {

namespace asio = boost::asio;

asio::awaitable<void> read_output(base::process::Pipe& out, OutputProtocol& protocol) {
  try {
    FrameReader reader;
    for (;;) {
      auto line = reader.next();
      if (!line) {
        // No line can mean that more bytes are needed, so the loop stops here only once the reader
        // has ended.
        if (reader.ended()) break;
        auto [ec, n] = co_await read_into(out, reader);
        if (!reader.took(ec, n)) break;
        continue;
      }
      if (protocol.take_raw(*line)) continue;
      auto frame = parse_agent_frame(*line);
      if (!frame || !frame->is_object()) continue;
      if (!protocol.take(*frame)) break;
    }
  } catch (...) {
  }
  boost::system::error_code ignored;
  out.close(ignored);
  protocol.ended();
}

asio::awaitable<void> read_output_then_report_exit(std::optional<base::process::Pipe> out,
                                                   std::shared_ptr<OutputProtocol> protocol,
                                                   std::shared_ptr<StderrTail> tail, DriverSender tx,
                                                   std::uint64_t generation, std::string (*explain)(std::string)) {
  if (out) co_await read_output(*out, *protocol);
  co_await tail->settled(kStderrSettle);
  std::string said = tail->joined();
  tx.send(DriverItem{generation, DriverMsg::Exited{explain ? explain(std::move(said)) : std::move(said)}});
}

}  // namespace tavik::agents
