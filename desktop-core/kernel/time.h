#pragma once
// Wall-clock stamps of the desktop core's own records.
#include <cstdint>

#include "base/clock.h"

namespace desktop_core {

// Milliseconds since the UNIX epoch (seconds * 1000 + nanoseconds / 1e6), 0 before it.
int64_t now_ms();
// The same reading from an injected clock.
int64_t now_ms(const base::Clock& clock);

}  // namespace desktop_core
