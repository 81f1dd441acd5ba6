#pragma once
// Moves queued records to the analytics service's batch endpoint: up to 100 a
// request; 2xx done, 4xx (not 429) dropped with a warning, anything else put
// back and the pass ends. A flush runs one pass under 2 s: its request carries
// the time left as its own limit, and a batch in flight when the flush gives up
// goes back to the queue.
//
// Thread safety: passes may run concurrently; each takes its own batches.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.h"
#include "base/clock.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/telemetry/analytics.h"

namespace desktop_core::telemetry::posthog {

// Where analytics go: the app's configuration (`analyticsHost`, `analyticsKey`
// of the core's options). No host or key is built in; without both nothing is
// sent, and the service does not switch analytics on, so nothing is queued.
struct SenderConfig {
  std::string host;     // "host" or "host:port"; the address is https://{host}/batch/
  std::string api_key;  // the project key
  bool configured() const { return !host.empty() && !api_key.empty(); }
};

inline constexpr std::chrono::seconds kSendPeriod{30};
inline constexpr std::chrono::seconds kFlushLimit{2};

// One pass. With a deadline, no request outlives it (its limit is the time left).
boost::asio::awaitable<void> send_batch(Analytics& analytics, net::http::Client& client, const SenderConfig& config,
                                        base::Clock& clock, std::optional<base::Clock::TimePoint> deadline = {});
// A pass every 30 s until `token` fires; a started pass always finishes.
boost::asio::awaitable<void> send_loop(std::shared_ptr<Analytics> analytics, std::shared_ptr<net::http::Client> client,
                                       SenderConfig config, base::async::CancellationToken token, base::Clock& clock);
// Blocks the calling (non-runtime) thread for one pass on `ex`, at most about 2 s.
void flush_analytics(std::shared_ptr<Analytics> analytics, std::shared_ptr<net::http::Client> client,
                     SenderConfig config, boost::asio::any_io_executor ex, base::Clock& clock,
                     std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kFlushLimit));

}  // namespace desktop_core::telemetry::posthog
