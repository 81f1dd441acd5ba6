#pragma once
// Whether a process shows a window on an X11 display: a viewable window whose
// _NET_WM_PID names it. Walks the whole window tree, so it works with and
// without a reparenting window manager.
#include <X11/Xlib.h>

namespace updater {

// Visits at most this many windows and this depth of the tree.
inline constexpr int kMaxWindowsVisited = 8192;
inline constexpr int kMaxTreeDepth = 16;

// Errors from windows that vanish during the walk are swallowed.
bool pid_has_viewable_window(Display* dpy, int pid);

}  // namespace updater
