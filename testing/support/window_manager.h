#pragma once
// A window manager for tests on a real X server (Xvfb): openbox, started so
// that every window mapped after it is managed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/children.h"

namespace corvane_testing {

// Starts openbox on `env`'s DISPLAY; "" once it manages new windows, else why
// not. Openbox loses a window mapped while it is still starting (after it has
// taken the screen but before its event loop runs): that window then stays
// unmapped and out of _NET_CLIENT_LIST for good. So a probe window is mapped
// until openbox lists it, and only then does the caller map its own. On a
// loaded machine openbox at times ends at once, so it is tried three times;
// what it said goes to `log`.
inline std::string start_openbox(GroupChild& wm, const ChildEnv& env, const std::filesystem::path& log) {
  auto d = env.find("DISPLAY");
  Display* x = XOpenDisplay(d == env.end() ? nullptr : d->second.c_str());
  if (!x) return "cannot open the display for openbox";
  struct Closer {
    Display* x;
    ~Closer() { XCloseDisplay(x); }
  } closer{x};
  Window root = DefaultRootWindow(x);
  Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False), clients = XInternAtom(x, "_NET_CLIENT_LIST", False);
  auto windows_on_root = [&](Atom name) {
    std::vector<Window> out;
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, root, name, 0, 4096, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data && format == 32)
      out.assign(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + n);
    if (data) XFree(data);
    return out;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    wm = GroupChild({"/bin/sh", "-c", "exec openbox >\"$0\" 2>&1", log.string()}, env);
    if (wm.pid <= 0) return "openbox did not start";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool took = false;
    while (!took && std::chrono::steady_clock::now() < deadline && !wm.wait_for(0ms)) {
      took = !windows_on_root(check).empty();
      if (!took) ::poll(nullptr, 0, 50);
    }
    if (!took) continue;
    Window probe = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    bool managed = false;
    while (!managed && std::chrono::steady_clock::now() < deadline && !wm.wait_for(0ms)) {
      // Each map asks again: a request openbox lost is not waited for.
      XMapWindow(x, probe);
      XFlush(x);
      for (int i = 0; i < 25 && !managed; ++i) {
        auto listed = windows_on_root(clients);
        managed = std::find(listed.begin(), listed.end(), probe) != listed.end();
        if (!managed) ::poll(nullptr, 0, 20);
      }
    }
    XDestroyWindow(x, probe);
    XSync(x, False);
    if (managed) return "";
  }
  std::ifstream f(log);
  std::stringstream said;
  said << f.rdbuf();
  return "openbox did not start managing windows: " + said.str();
}

}  // namespace corvane_testing
