#pragma once
// Synthetic mouse, key and scroll events: to the app's process only, or to
// the system's stream while (and only while) the app is in front.
#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "runner/computer/desktop.h"

namespace runner::computer::events {

void post_event(const Event& ev, std::int32_t pid, bool foreground);
bool is_frontmost(std::int32_t pid);
base::Result<void> click_events(std::int32_t pid, const std::string& button, int count, bool foreground, double x,
                                double y);
void key_events(std::int32_t pid, std::uint64_t flags, std::uint16_t key_code, bool foreground);
void type_events(std::int32_t pid, const std::string& text, bool foreground);
base::Result<void> scroll_events(std::int32_t pid, const std::string& direction, std::int64_t amount, bool foreground,
                                 double x, double y);
base::Result<void> drag_events(std::int32_t pid, double x1, double y1, double x2, double y2);
base::Result<void> check_point_target(std::int32_t pid, double x, double y);

// The not-front flag: read and cleared.
bool take_not_front();
void clear_not_front();
// When the desktop last saw input, from its idle time: a window because the
// idle time is read between two clock readings.
struct InputTime {
  std::chrono::steady_clock::time_point earliest, latest;
};
InputTime last_input();
// The desktop's last input as read right after our last event went to the
// system stream: any input later than that is the person's.
std::optional<InputTime> last_own_input();

}  // namespace runner::computer::events
