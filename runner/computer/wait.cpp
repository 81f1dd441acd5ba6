#include "runner/computer/wait.h"

#include "runner/computer/desktop.h"
#include "runner/computer/events.h"

namespace runner::computer {

base::Result<void> wait_for_person(const std::function<bool()>& stopped) {
  Desktop& d = desktop();
  auto deadline = d.now() + std::chrono::seconds(kLongestWaitSecs);
  for (bool first = true;; first = false) {
    if (!first) d.sleep(std::chrono::milliseconds(200));
    if (stopped()) return base::Error("stopped_by_user: the person pressed Stop on their screen");
    double idle = d.idle_seconds();
    if (idle >= kIdleThreshold) return base::ok();
    // No input since our own last event: the recent input is ours. Any later
    // input, however soon after ours, is the person's.
    if (auto own = events::last_own_input()) {
      auto now = events::last_input();
      if (now.earliest <= own->latest + kIdleResolution) return base::ok();
    }
    if (d.now() >= deadline)
      return base::Error(
          "person_active: the person is using this computer (keyboard or mouse within the last 1.5s, for 6s); a foreground "
          "action would take their pointer and keyboard, so nothing was done. Do it in the background, try again "
          "later, or ask them");
  }
}

}  // namespace runner::computer
