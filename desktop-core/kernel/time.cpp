/*
 * Reads the given clock's wall time and raises a negative reading to 0.
 */
#include "desktop-core/kernel/time.h"

namespace desktop_core {

int64_t now_ms(const base::Clock& clock) {
  int64_t ms = clock.wall_ms();
  return ms < 0 ? 0 : ms;
}

}  // namespace desktop_core
