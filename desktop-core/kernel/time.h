#pragma once
// Wall-clock stamps of the desktop core's own records.
#include <cstdint>

#include "base/clock.h"

namespace desktop_core {

// Milliseconds since the UNIX epoch on `clock`, 0 before it.
int64_t now_ms(const base::Clock& clock);

}  // namespace desktop_core
