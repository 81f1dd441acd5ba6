#include "updater/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace updater {

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

long window_pid(Display* dpy, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && n == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

bool viewable(Display* dpy, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

bool walk(Display* dpy, Window w, int pid, Atom pid_atom, int depth, int& budget) {
  if (--budget < 0 || depth > kMaxTreeDepth) return false;
  if (window_pid(dpy, w, pid_atom) == pid && viewable(dpy, w)) return true;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found && budget > 0; ++i) found = walk(dpy, children[i], pid, pid_atom, depth + 1, budget);
  if (children) XFree(children);
  return found;
}

}  // namespace

bool pid_has_viewable_window(Display* dpy, int pid) {
  if (!dpy || pid < 1) return false;
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  if (pid_atom == None) return false;
  XSync(dpy, False);
  auto old = XSetErrorHandler(ignore_errors);
  int budget = kMaxWindowsVisited;
  bool found = walk(dpy, DefaultRootWindow(dpy), pid, pid_atom, 0, budget);
  XSync(dpy, False);
  XSetErrorHandler(old);
  return found;
}

}  // namespace updater
