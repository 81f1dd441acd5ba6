// Starting an agent by its protocol.
#include <fmt/format.h>

#include "runner/drivers/acp.h"
#include "runner/drivers/claude.h"
#include "runner/drivers/codex.h"
#include "runner/agents/command.h"
#include "runner/drivers/driver.h"
#include "runner/drivers/oneshot.h"

namespace runner::drivers {

// Finds the binary before anything else, so an agent that is not installed fails with the names
// tried and no driver is built.
boost::asio::awaitable<base::Result<Driver>> start(LaunchSpec spec, DriverSender tx) {
  auto exe = agents::find_binary(spec.def);
  if (!exe) {
    std::string bins;
    // Bins "a" and "b" read as "a, b" in the error.
    for (const auto& b : spec.def.bins) bins += (bins.empty() ? "" : ", ") + b;
    co_return base::make_error("agent `{}` is not installed (looked for {} on PATH)", spec.def.id, bins);
  }
  switch (spec.def.protocol) {
    case Protocol::Claude: {
      // `spec` is given away here, so this branch must not read it afterwards; a spawn error is
      // returned unchanged.
      auto d = co_await claude::spawn(*exe, std::move(spec), std::move(tx));
      if (!d) co_return d.error();
      co_return Driver(std::move(*d));
    }
    case Protocol::Codex: {
      auto d = co_await codex::spawn(*exe, std::move(spec), std::move(tx));
      if (!d) co_return d.error();
      co_return Driver(std::move(*d));
    }
    case Protocol::Acp: {
      auto d = co_await acp::spawn(*exe, std::move(spec), std::move(tx));
      if (!d) co_return d.error();
      co_return Driver(std::move(*d));
    }
    case Protocol::Cursor:
    case Protocol::Pi:
      // Nothing is awaited here and no error can come back, unlike the three spawns above.
      co_return Driver(oneshot::make_driver(*exe, std::move(spec), std::move(tx)));
  }
  // Reached only when no case matched, so `spec` has not been moved from and its id is still
  // readable.
  co_return base::make_error("agent `{}`: this build cannot drive its protocol yet", spec.def.id);
}

}  // namespace runner::drivers
