#pragma once
// The process side of an execution: reading the command parameters, starting
// the process in a group of its own, and the tasks that feed its input,
// capture its output and write its outcome into the `Job`.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/process/process.h"
#include "runner/machine/executions.h"

namespace runner::machine::executions {

struct Started {
  boost::asio::any_io_executor ex;  // where the execution's tasks run
  base::process::Child child;
  std::optional<std::string> stdin_text;
  std::chrono::milliseconds limit{0};
};

// Reads and checks the parameters, builds the command (app launcher, login
// environment, `env` over it, working directory) and starts it; records its
// pid for the orphan reaper. Nothing is left behind on failure. `confined`:
// inside the sandbox, with its plain environment and no app launcher.
base::Result<Started> start_process(const boost::asio::any_io_executor& ex, const nlohmann::json& params,
                                    const std::optional<std::string>& default_app, bool confined = false);

// Carries the execution to its end: input, both output streams, the time
// limit and `cancel_signal`; then writes the outcome and notifies.
boost::asio::awaitable<void> supervise(std::shared_ptr<Job> job, Started started, std::shared_ptr<base::Clock> clock);

// Incremental lossy UTF-8: an incomplete character at the end of a piece waits
// for the next piece (or becomes U+FFFD at the end of the stream).
class Utf8Carry {
 public:
  std::string decode(std::string_view bytes, bool end);

 private:
  std::string carry_;
};

}  // namespace runner::machine::executions
