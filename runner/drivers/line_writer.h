#pragma once
// An agent's standard input shared by everything that writes to it: each line
// is written whole under an async lock, and each write has a time bound, so a
// stuck agent that stops reading can't wedge approve or interrupt. A write
// that times out closes the pipe (the line may be cut), so later writes fail
// at once.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/sync.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/process/process.h"

namespace runner::drivers {

using base::process::Pipe;

inline constexpr std::chrono::seconds kStdinWriteLimit{10};

class LineWriter {
 public:
  LineWriter(std::optional<Pipe> pipe, std::shared_ptr<base::Clock> clock = base::Clock::system(),
             base::Clock::Duration limit = kStdinWriteLimit);
  ~LineWriter();

  // Writes `line` (which ends in "\n"). The error is the I/O error.
  boost::asio::awaitable<base::Result<void>> write(std::string line);
  // The compact JSON text of `value` and "\n".
  boost::asio::awaitable<base::Result<void>> write_json(const nlohmann::json& value);
  void close();

 private:
  base::async::Mutex lock_;
  std::optional<Pipe> pipe_;
  std::shared_ptr<base::Clock> clock_;
  base::Clock::Duration limit_;
};

}  // namespace runner::drivers
