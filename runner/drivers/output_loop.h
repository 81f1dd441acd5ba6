#pragma once
// The one loop that reads an agent's standard output, for every protocol
// (claude, codex, ACP, the one-shot CLIs and the model probes). The protocol
// is the small part: what it makes of one line.
//
// Each line is bounded by `FrameReader` (an over-long line is dropped whole,
// with a warning in the daemon log, and reading goes on with the next). The
// protocol first sees the raw line (the text-delta path, no parse); a line it
// does not take is parsed with the nesting bound of `parse_agent_frame`, and
// only a JSON object reaches `take`: a line that is not JSON, nests too deep
// or is an array, a string or a number is skipped. A last line without a line
// feed still counts. Reading ends at end of input, on a read error, when
// `take` says so or when the protocol throws; `ended` runs then, however it
// ended, and the pipe is closed, so an agent still writing is not left
// blocked on a full pipe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/process.h"
#include "runner/drivers/driver.h"
#include "runner/agents/processes.h"

namespace runner::drivers {

class OutputProtocol {
 public:
  virtual ~OutputProtocol() = default;
  // A line before any parsing; true when it was taken whole.
  virtual bool take_raw(std::string_view line) { return false; }
  // A line that is a JSON object. False stops reading.
  virtual bool take(nlohmann::json& frame) = 0;
  // Reading has ended (called once, from the reading task).
  virtual void ended() {}
};

// Reads `out` until it ends, handing lines to `protocol`; closes `out`.
boost::asio::awaitable<void> read_output(base::process::Pipe& out, OutputProtocol& protocol);

// A long-lived driver's output task: `read_output`, then the exit report,
// `Exited` with the last standard error lines once that stream has ended too
// (waiting at most `kStderrSettle`). Exactly one `Exited` per start. The
// agent's exit (`exit`) ends the reading too, once what the pipe already holds
// is read: a child it started may hold the pipe open long after it has gone.
// Runs on a strand (or a single thread): the exit watch shares the pipe.
// `explain`, when given, rewrites those lines (a refusal the agent states in
// its own terms, said with what the person can do about it).
boost::asio::awaitable<void> read_output_then_report_exit(std::optional<base::process::Pipe> out,
                                                          std::shared_ptr<OutputProtocol> protocol,
                                                          std::shared_ptr<agents::StderrTail> tail, DriverSender tx,
                                                          std::uint64_t generation,
                                                          base::process::Child::ExitWatch exit,
                                                          std::string (*explain)(std::string) = nullptr);

}  // namespace runner::drivers
