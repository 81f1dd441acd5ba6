#pragma once
// Milliseconds since the Unix epoch as the unsigned stamps of records and events:
// 0 before the epoch. Header-only, so readers built without the async kit have it.
#include <chrono>
#include <cstdint>

namespace base {

inline uint64_t clamp_epoch_ms(int64_t ms) { return ms < 0 ? 0 : static_cast<uint64_t>(ms); }

inline uint64_t epoch_ms_now() {
  using namespace std::chrono;
  return clamp_epoch_ms(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace base
