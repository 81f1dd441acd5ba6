/*
 * Keeps one long-running attempt going while the shared state is online and awake, and starts it
 * again with growing, jittered waits. The supervising loop waits for a usable state, notes its
 * epoch, and races the attempt against that epoch ending. The result picks the next delay, and the
 * wait before the next round is itself cut short by a state change. The loop ends when an attempt
 * asks to stop or the state's senders are gone. Helpers beside it compute the jitter and report a
 * connection to analytics.
 */
#include "desktop-core/sync/connectivity.h"

#include <cstring>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/timeout.h"
#include "desktop-core/kernel/ports/services.h"

namespace desktop_core::sync::connectivity {

namespace asio = boost::asio;
using Rx = base::async::WatchReceiver<ConnectivityState>;

namespace {

bool usable(const ConnectivityState& c) { return c.online && c.awake; }

// Completes when the state stops being usable with generation `g`, or the cell goes.
asio::awaitable<void> until_left(Rx& rx, uint64_t g) {
  for (;;) {
    // Marking the value seen before waiting means a change that lands after this read still wakes
    // the wait below.
    auto c = rx.get_and_mark_seen();
    if (!usable(c) || c.epoch != g) co_return;
    bool alive = co_await rx.changed();
    if (!alive) co_return;
  }
}

// Yields the attempt's outcome, or nullopt when the state left generation `g` first; the losing
// side is cancelled.
asio::awaitable<std::optional<AttemptOutcome>> attempt_or_left(Attempt& attempt, Rx& rx, uint64_t g) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr first;
  try {
    auto run = attempt();
    auto left = until_left(rx, g);
    auto r = co_await (std::move(run) || std::move(left));
    if (r.index() == 0) co_return std::optional<AttemptOutcome>(std::get<0>(r));
    co_return std::nullopt;
  } catch (const asio::multiple_exceptions& e) {
    // Both sides threw; the caller gets the first exception itself, not the wrapper.
    first = e.first_exception();
  }
  std::rethrow_exception(first);
}

// True when the timer ran out, false on a change of the state (or its end).
asio::awaitable<bool> sleep_or_change(base::Clock& clock, base::Clock::Duration d, Rx& rx) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr first;
  try {
    auto timer = clock.sleep(d);
    auto change = rx.changed();
    auto r = co_await (std::move(timer) || std::move(change));
    co_return r.index() == 0;
  } catch (const asio::multiple_exceptions& e) {
    first = e.first_exception();
  }
  std::rethrow_exception(first);
}

}  // namespace

asio::awaitable<void> supervise(Rx rx, base::Clock& clock, Attempt attempt) {
  auto ex = co_await asio::this_coro::executor;
  base::Clock::Duration delay = kFirstDelay;
  for (;;) {
    for (;;) {
      // Checked even when the last state is usable, so no new attempt starts once the senders are
      // gone.
      if (rx.sender_count() == 0) co_return;
      auto c = rx.get_and_mark_seen();
      if (usable(c)) break;
      bool alive = co_await rx.changed();
      if (!alive) co_return;
    }
    uint64_t g = rx.get_and_mark_seen().epoch;
    auto race = attempt_or_left(attempt, rx, g);
    // The strand keeps the two sides of the race from running at once on a multi-threaded
    // executor.
    auto outcome = co_await base::async::run_on(asio::make_strand(ex), std::move(race));
    if (!outcome) {
      delay = kFirstDelay;  // dropped by a change of the state
    } else if (*outcome == AttemptOutcome::kStop) {
      co_return;
    } else if (*outcome == AttemptOutcome::kReconnect) {
      delay = kFirstDelay;
    }
    if (rx.sender_count() == 0) co_return;
    // A new epoch skips the wait and retries at once.
    if (rx.get().epoch != g) {
      delay = kFirstDelay;
      continue;
    }
    auto wait = sleep_or_change(clock, sync::jittered_delay(delay), rx);
    bool timed_out = co_await base::async::run_on(asio::make_strand(ex), std::move(wait));
    if (timed_out) {
      // Doubles the unjittered base, so the randomness does not compound from round to round.
      delay = std::min<base::Clock::Duration>(delay * 2, kMaxDelay);
    } else {
      delay = kFirstDelay;
    }
  }
}

}  // namespace desktop_core::sync::connectivity

namespace desktop_core::sync {

// Scales `d` by a random factor from 0.5 up to, but not including, 1. Random bits giving 1.5 make
// the factor 0.75, so 8 s becomes 6 s.
base::Clock::Duration jittered_delay(base::Clock::Duration d) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t bits = rng();
  // The top 52 bits as the fraction of a double in [1, 2), less 1.
  uint64_t repr = (uint64_t{0x3FF} << 52) | (bits >> 12);
  double one_to_two;
  static_assert(sizeof(double) == sizeof(uint64_t));
  std::memcpy(&one_to_two, &repr, sizeof one_to_two);
  double factor = 0.5 + (one_to_two - 1.0) * 0.5;
  double secs = std::chrono::duration<double>(d).count() * factor;
  return std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(secs));
}

uint64_t whole_ms(base::Clock::Duration d) {
  // A negative duration would wrap to a huge unsigned number.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void report_connected(sync::connectivity::StreamHealth& h, ports::Telemetry* analytics, const std::string& stream,
                      uint64_t connect_ms, const std::optional<std::string>& workspace_id,
                      base::Clock::TimePoint now) {
  if (analytics) {
    nlohmann::json props = nlohmann::json::object();
    props["stream"] = stream;
    props["connect_ms"] = connect_ms;
    props["failed_attempts"] = h.failed_attempts;
    // Without earlier activity the gap is reported as 0.
    props["gap_ms"] = h.last_activity ? whole_ms(now - *h.last_activity) : uint64_t{0};
    if (workspace_id) props["workspace_id"] = *workspace_id;
    analytics->capture("realtime_connected", std::move(props));
  }
  // Reset only after the properties above have read the old values.
  h.failed_attempts = 0;
  h.last_activity = now;
}

}  // namespace desktop_core::sync
