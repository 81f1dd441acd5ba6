// corvane-x11-app LOG: a 400x300 window "Corvane Test App" with a button
// ("Press me", 20,20 120x40) and a text field (20,90 360x40). Every click on
// the button and every typed character is appended to LOG, one line each.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  // Exit code 2 means no log path was given, 1 that the display could not be opened.
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  int s = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, s), 100, 100, 400, 300, 0, 0, 0xf0f0f0);
  XStoreName(d, w, "Corvane Test App");
  XClassHint hint{const_cast<char*>("corvane-x11-app"), const_cast<char*>("CorvaneTestApp")};
  XSetClassHint(d, w, &hint);
  // Must be a long: Xlib reads format 32 property data as an array of longs, even where a long has
  // 64 bits.
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSelectInput(d, w, ExposureMask | ButtonPressMask | KeyPressMask);
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  std::string text;
  int clicks = 0;
  // Opens and closes the file for each line, so a reader sees a line as soon as it is logged. A
  // log that cannot be opened is skipped silently.
  auto log = [&](const std::string& line) {
    if (FILE* f = std::fopen(argv[1], "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  };
  // Says that the window was requested, not that it is already on the screen.
  log("ready");
  // There is no way out of this loop; the process runs until it is killed or loses its display.
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    // The bounds are half-open to match the filled rectangle: x 20 to 139, y 20 to 59. A press
    // elsewhere reaches the continue below and repaints nothing.
    if (ev.type == ButtonPress && ev.xbutton.x >= 20 && ev.xbutton.x < 140 && ev.xbutton.y >= 20 &&
        ev.xbutton.y < 60) {
      ++clicks;
      log("clicked");
    } else if (ev.type == KeyPress) {
      char buf[16];
      KeySym sym;
      int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      // The buffer is not null-terminated, so the length n is what counts. Keys such as Shift give
      // 0 and log nothing.
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        log("key " + std::string(buf, static_cast<std::size_t>(n)));
      }
    } else if (ev.type != Expose) {
      continue;
    }
    XClearWindow(d, w);
    XSetForeground(d, gc, clicks ? 0x2e86de : 0x555555);
    XFillRectangle(d, w, gc, 20, 20, 120, 40);
    XSetForeground(d, gc, 0xffffff);
    XDrawString(d, w, gc, 48, 45, clicks ? "Pressed" : "Press me", clicks ? 7 : 8);
    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, w, gc, 20, 90, 360, 40);
    XSetForeground(d, gc, 0x000000);
    XDrawRectangle(d, w, gc, 20, 90, 360, 40);
    XDrawString(d, w, gc, 28, 115, text.c_str(), static_cast<int>(text.size()));
    XFlush(d);
  }
}
