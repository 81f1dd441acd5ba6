#pragma once
// Limits from the settings as the clocks use them. Settings are unsigned
// 64-bit seconds; milliseconds since the epoch are unsigned 64-bit and the
// steady clock counts signed 64-bit nanoseconds (about 292 years). A limit
// beyond what a clock can hold is as good as never, so every conversion stops
// at the largest value instead of wrapping round to a short one.
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/clock.h"

namespace runner::session {

inline uint64_t secs_to_ms(uint64_t secs) {
  constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
  return secs > most / 1000 ? most : secs * 1000;
}

inline uint64_t add_ms(uint64_t a, uint64_t b) {
  constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
  return a > most - b ? most : a + b;
}

inline base::Clock::Duration secs_duration(uint64_t secs) {
  using D = base::Clock::Duration;
  constexpr auto most = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
  if (secs >= most) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs)));
}

// `now` plus `secs`, or the clock's last instant.
inline base::Clock::TimePoint after_secs(base::Clock::TimePoint now, uint64_t secs) {
  auto d = secs_duration(secs);
  if (now.time_since_epoch() > base::Clock::Duration::max() - d) return base::Clock::TimePoint::max();
  return now + d;
}

}  // namespace runner::session
