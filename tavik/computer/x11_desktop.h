#pragma once
#include <memory>

#include "tavik/computer/desktop.h"

namespace tavik::computer {

// The desktop of the X11 display in DISPLAY, or none when there is no
// display to reach (the reason is in `x11_unavailable`).
std::shared_ptr<Desktop> make_x11_desktop();
bool x11_reachable();
std::string x11_unavailable();

}  // namespace tavik::computer
