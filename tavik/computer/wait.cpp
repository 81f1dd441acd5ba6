#include "tavik/computer/wait.h"

#include <cmath>

#include "tavik/computer/desktop.h"
#include "tavik/computer/events.h"

namespace tavik::computer {

base::Result<void> wait_for_person(const std::function<bool()>& stopped) {
  Desktop& d = desktop();
  auto deadline = d.now() + std::chrono::seconds(kLongestWaitSecs);
  for (bool first = true;; first = false) {
    if (!first) d.sleep(std::chrono::milliseconds(200));
    if (stopped()) return base::Error("stopped_by_user: the person pressed Stop on their screen");
    double idle = d.idle_seconds();
    auto own = events::last_own_event();
    if (idle >= kIdleThreshold) return base::ok();
    if (own) {
      double age = std::chrono::duration<double>(d.now() - *own).count();
      if (std::fabs(age - idle) < kOwnTolerance) return base::ok();
    }
    if (d.now() >= deadline)
      return base::Error(
          "person_active: the person is using this computer (keyboard or mouse within the last 1.5s, for 6s); a foreground "
          "action would take their pointer and keyboard, so nothing was done. Do it in the background, try again "
          "later, or ask them");
  }
}

}  // namespace tavik::computer
