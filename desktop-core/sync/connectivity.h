#pragma once
// The one reconnect policy of the server streams (the hint stream and the turn
// streams): connect only while the computer is online and awake, drop a running
// attempt when that changes or a network report or a wake moves the
// generation on, and between attempts back off 1 s doubling to 30 s, each wait
// jittered to between half and all of it.
//
// Thread safety: the connectivity cell is the kernel's (any thread); a
// supervisor and its attempts run as one task. A health record is guarded by
// its own mutex, held only for short sections that never wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/clock.h"
#include "desktop-core/kernel/kernel.h"

namespace desktop_core::ports {
class Telemetry;
}

namespace desktop_core::sync::connectivity {

using ConnectivityState = desktop_core::Connectivity;

inline constexpr std::chrono::seconds kFirstDelay{1};
inline constexpr std::chrono::seconds kMaxDelay{30};

enum class AttemptOutcome {
  kRetryLater,  // no usable connection (none was made, or its stream was refused): the delay keeps growing
  kReconnect,   // a connection existed and ended: back to the first delay
  kStop,        // the stream ends for good
};

struct StreamHealth {
  std::mutex m;
  std::optional<base::Clock::TimePoint> last_activity;
  uint32_t failed_attempts = 0;
};

using Attempt = std::function<boost::asio::awaitable<AttemptOutcome>()>;

// Runs `attempt` again and again until it answers `kStop` or the cell is gone.
boost::asio::awaitable<void> supervise(base::async::WatchReceiver<ConnectivityState> state, base::Clock& clock,
                                       Attempt attempt);

}  // namespace desktop_core::sync::connectivity

namespace desktop_core::sync {

// `d` times a uniform factor in [0.5, 1.0).
base::Clock::Duration jittered_delay(base::Clock::Duration d);

// Whole milliseconds of a duration (0 for a negative one).
uint64_t whole_ms(base::Clock::Duration d);

// Sends "realtime_connected", then clears the failures and stamps the activity.
// The caller holds `health.m`. `analytics` may be null.
void report_connected(sync::connectivity::StreamHealth& health, ports::Telemetry* analytics, const std::string& stream,
                      uint64_t connect_ms, const std::optional<std::string>& workspace_id,
                      base::Clock::TimePoint now);

}  // namespace desktop_core::sync
