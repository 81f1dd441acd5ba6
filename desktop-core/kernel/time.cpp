#include "desktop-core/kernel/time.h"

#include <chrono>

namespace desktop_core {

int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int64_t now_ms(const base::Clock& clock) {
  int64_t ms = clock.wall_ms();
  return ms < 0 ? 0 : ms;
}

}  // namespace desktop_core
