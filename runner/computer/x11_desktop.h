#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "runner/computer/desktop.h"

namespace runner::computer {

// The desktop of the X11 display in DISPLAY, or none when there is no
// display to reach (the reason is in `x11_unavailable`).
std::shared_ptr<Desktop> make_x11_desktop();

// Whether the display answers, and why not. Safe on the daemon's runtime
// threads: the display is opened on a probe thread of its own, a probe that
// takes longer than `kProbeLimit` counts as "cannot be reached", and an answer
// is kept for `kProbeKeep` (a stale answer is given while a fresh one is
// sought). Only a first probe ever waits, and at most `kProbeLimit`.
inline constexpr std::chrono::milliseconds kProbeLimit{1500};
inline constexpr std::chrono::milliseconds kProbeKeep{3000};
bool x11_reachable();
std::string x11_unavailable();

}  // namespace runner::computer
