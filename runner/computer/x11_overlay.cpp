/*
 * Runs the status panel and highlight frame on a thread of their own. The public methods only
 * record the wanted state under `ov_m_` and set `ov_dirty_`; `loop` picks it up on its next turn,
 * issues the X calls, handles presses and redraws. `start` creates that thread at the first show,
 * and the destructor stops and joins it. `show_highlight` and `passes_input` also wait, for at
 * most a second, until `hl_done_` reaches the number they drew from `hl_asked_`.
 */
#include "runner/computer/x11_overlay.h"

#include <X11/Xft/Xft.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>

#include <algorithm>

#include "base/utf8.h"

namespace runner::computer {

namespace {

// The longest prefix of `text` (whole characters, "…" after a cut) that is
// at most `room` wide.
template <class Measure>
std::string fit_text(const std::string& text, int room, Measure&& width) {
  // A binary search on the character count, not on bytes, so a cut never splits a UTF-8 sequence.
  // If not even one character fits, the result is "…" alone, whatever its width.
  if (width(text) <= room) return text;
  std::size_t lo = 0, hi = base::utf8::char_count(text);
  while (lo < hi) {
    // Rounds up so that the range shrinks each time: with lo 3 and hi 4 it tries 4, while rounding
    // down would try 3 and leave lo at 3 forever.
    std::size_t mid = (lo + hi + 1) / 2;
    if (width(std::string(base::utf8::truncate_chars(text, mid)) + "…") <= room) lo = mid;
    else hi = mid - 1;
  }
  return std::string(base::utf8::truncate_chars(text, lo)) + "…";
}

}  // namespace

X11Overlay::~X11Overlay() {
  // The loop reads this flag once per turn, so the join normally waits about one 50 ms poll. A
  // Stop callback runs on that thread, so it must not destroy the overlay: the thread would join
  // itself.
  overlay_stop_ = true;
  if (overlay_thread_.joinable()) overlay_thread_.join();
}

void X11Overlay::show_status(const std::string& text, const std::string& button) {
  // Comes before the lock because `start` takes `ov_m_` itself and the mutex is not recursive.
  start();
  std::lock_guard l(ov_m_);
  ov_text_ = text;
  ov_button_ = button;
  ov_show_ = true;
  ov_dirty_ = true;
}
void X11Overlay::hide_status() {
  std::lock_guard l(ov_m_);
  ov_show_ = false;
  ov_dirty_ = true;
}
void X11Overlay::show_highlight(const Rect& r) {
  start();
  std::unique_lock l(ov_m_);
  hl_rect_ = r;
  hl_show_ = true;
  // A numbered request: if two callers hold 4 and 5, one turn of the loop sets `hl_done_` to 5 and
  // releases both.
  std::uint64_t want = ++hl_asked_;
  ov_dirty_ = true;
  hl_cv_.wait_for(l, std::chrono::seconds(1), [&] { return hl_done_ >= want || overlay_gone_; });
}
void X11Overlay::hide_highlight() {
  std::lock_guard l(ov_m_);
  hl_show_ = false;
  ov_dirty_ = true;
}
void X11Overlay::on_stop(std::function<void()> pressed) {
  std::lock_guard l(ov_m_);
  stop_ = std::move(pressed);
}
void X11Overlay::passes_input(bool through) {
  std::unique_lock l(ov_m_);
  // An unchanged value or a lost display returns at once, without waiting.
  if (pass_ == through || overlay_gone_) return;
  pass_ = through;
  if (!ov_started_) return;  // an overlay made later starts as asked
  std::uint64_t want = ++hl_asked_;
  ov_dirty_ = true;
  hl_cv_.wait_for(l, std::chrono::seconds(1), [&] { return hl_done_ >= want || overlay_gone_; });
}

void X11Overlay::start() {
  std::call_once(ov_once_, [this] {
    {
      std::lock_guard l(ov_m_);
      ov_started_ = true;
    }
    overlay_thread_ = std::thread([this] { loop(); });
  });
}
// An empty input shape: the pointer goes through the window to what lies
// under it. None: the window takes input again.
void X11Overlay::pass_input(Display* od, Window w, bool through) {
  if (through) XShapeCombineRectangles(od, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  else XShapeCombineMask(od, w, ShapeInput, 0, 0, None, ShapeSet);
}
// Long on purpose: the overlay's X connection, windows, font and drawing state
// live for this loop only and are shared by its three parts (state, events, drawing).
void X11Overlay::loop() {
  Display* od = XOpenDisplay(nullptr);
  if (!od) {
    // Without a display the thread ends here. The flag frees present waiters and keeps later ones
    // from sitting out their second.
    std::lock_guard l(ov_m_);
    overlay_gone_ = true;
    hl_cv_.notify_all();
    return;
  }
  int screen = DefaultScreen(od);
  int sw = DisplayWidth(od, screen), sh = DisplayHeight(od, screen);
  // The panel grows with its text up to the screen's width; the Stop
  // button keeps its place at the panel's right end.
  int W = 400;
  const int H = 40, kButtonW = 62, kButtonRight = 10, kTextLeft = 12, kGap = 16;
  // The floor of 400 keeps the upper bound of the later clamp from falling below its lower one on
  // a narrow screen, which `std::clamp` does not permit.
  const int kMaxW = std::max(400, sw - 32);
  // Xft draws UTF-8 with the desktop's fonts (core X fonts take bytes of Latin-1).
  XftFont* font = XftFontOpenName(od, screen, chinese_ ? "Noto Sans CJK SC,sans-serif:pixelsize=13" : "sans-serif:pixelsize=13");
  XftColor white{};
  Visual* visual = DefaultVisual(od, screen);
  Colormap cmap = DefaultColormap(od, screen);
  XRenderColor wc{0xffff, 0xffff, 0xffff, 0xffff};
  XftColorAllocValue(od, visual, cmap, &wc, &white);
  auto width_of = [&](const std::string& t) {
    // With no font every text measures 0, so nothing is cut, the panel stays 400 wide and the
    // button is drawn without a label.
    if (!font) return 0;
    XGlyphInfo g{};
    XftTextExtentsUtf8(od, font, reinterpret_cast<const FcChar8*>(t.data()), static_cast<int>(t.size()), &g);
    return static_cast<int>(g.xOff);
  };
  XSetWindowAttributes a{};
  // Keeps the window manager from placing or decorating the window.
  a.override_redirect = True;
  a.background_pixel = 0x1f1f1f;
  a.event_mask = ButtonPressMask | ExposureMask;
  Window w = XCreateWindow(od, RootWindow(od, screen), sw - W - 16, sh - H - 16, W, H, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XStoreName(od, w, "computer use");
  GC gc = XCreateGC(od, w, 0, nullptr);
  XftDraw* draw = font ? XftDrawCreate(od, w, visual, cmap) : nullptr;
  bool shown = false;
  // The highlight: four bars, top, bottom, left, right.
  XSetWindowAttributes ha{};
  ha.override_redirect = True;
  ha.background_pixel = 0x0a84ff;
  Window bars[4];
  int shape_ev = 0, shape_err = 0;
  bool shape = XShapeQueryExtension(od, &shape_ev, &shape_err);
  for (Window& b : bars) {
    b = XCreateWindow(od, RootWindow(od, screen), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel, &ha);
    // The frame never takes input: a click at the target's edge reaches it.
    if (shape) pass_input(od, b, true);
  }
  bool hl_shown = false, passing = false;
  while (!overlay_stop_) {
    bool redraw = false;
    {
      std::lock_guard l(ov_m_);
      // Several changes between two turns collapse into one pass over the latest state.
      if (ov_dirty_) {
        ov_dirty_ = false;
        if (ov_show_ && !shown) XMapRaised(od, w), shown = true;
        if (!ov_show_ && shown) XUnmapWindow(od, w), shown = false;
        if (shown) XRaiseWindow(od, w);
        redraw = shown;
        if (hl_show_) {
          const int t = 3;
          // The frame surrounds the target: for x 100, y 50, w 200, h 30 the outer box is 97, 47,
          // 206 by 36, with the bottom bar at y 80 and the right bar at x 300. A target without
          // size counts as one pixel.
          int x = static_cast<int>(hl_rect_.x) - t, y = static_cast<int>(hl_rect_.y) - t;
          unsigned W2 = static_cast<unsigned>(std::max(1.0, hl_rect_.w)) + 2 * t;
          unsigned H2 = static_cast<unsigned>(std::max(1.0, hl_rect_.h)) + 2 * t;
          XMoveResizeWindow(od, bars[0], x, y, W2, t);
          XMoveResizeWindow(od, bars[1], x, y + static_cast<int>(H2) - t, W2, t);
          XMoveResizeWindow(od, bars[2], x, y + t, t, H2 - 2 * t);
          XMoveResizeWindow(od, bars[3], x + static_cast<int>(W2) - t, y + t, t, H2 - 2 * t);
          for (Window b : bars) XMapRaised(od, b);
          hl_shown = true;
        } else if (hl_shown) {
          for (Window b : bars) XUnmapWindow(od, b);
          hl_shown = false;
        }
        if (shape && pass_ != passing) {
          passing = pass_;
          pass_input(od, w, passing);
        }
        if (hl_done_ != hl_asked_) {
          // Waits until the server has processed the requests above; without it the waiters could
          // wake while those still sit in the client's buffer.
          XSync(od, False);
          hl_done_ = hl_asked_;
          hl_cv_.notify_all();
        }
      }
    }
    while (XPending(od)) {
      XEvent ev;
      XNextEvent(od, &ev);
      if (ev.type == Expose) redraw = true;
      // The same rectangle as the drawn button, measured from the current `W`: at 400 wide, x 328
      // to 389.
      if (ev.type == ButtonPress && ev.xbutton.x >= W - kButtonRight - kButtonW && ev.xbutton.x < W - kButtonRight &&
          ev.xbutton.y >= 6 && ev.xbutton.y < 34) {
        std::function<void()> pressed;
        {
          std::lock_guard l(ov_m_);
          // Copied so that it runs without the lock, since a callback that calls `hide_status`
          // would otherwise deadlock.
          pressed = stop_;
        }
        if (pressed) pressed();
      }
    }
    if (redraw) {
      std::string text, button;
      {
        std::lock_guard l(ov_m_);
        text = ov_text_;
        button = ov_button_;
      }
      int room = kMaxW - kTextLeft - kGap - kButtonW - kButtonRight;
      // The text as displayed; within this block the name hides the outer `shown` flag.
      std::string shown = fit_text(text, room, width_of);
      // The fixed parts take 100 pixels, so text 500 wide asks for a panel of 600, screen
      // permitting.
      int want = std::clamp(kTextLeft + width_of(shown) + kGap + kButtonW + kButtonRight, 400, kMaxW);
      if (want != W) {
        W = want;
        XMoveResizeWindow(od, w, sw - W - 16, sh - H - 16, static_cast<unsigned>(W), H);
      }
      // What the panel shows, for screen readers and tools that read window names.
      XChangeProperty(od, w, XInternAtom(od, "_NET_WM_NAME", False), XInternAtom(od, "UTF8_STRING", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(shown.data()),
                      static_cast<int>(shown.size()));
      XClearWindow(od, w);
      int bx = W - kButtonRight - kButtonW;
      XSetForeground(od, gc, 0xc0392b);
      XFillRectangle(od, w, gc, bx, 6, kButtonW, 28);
      if (draw) {
        auto utf8 = [](const std::string& t) { return reinterpret_cast<const FcChar8*>(t.data()); };
        XftDrawStringUtf8(draw, &white, font, kTextLeft, 25, utf8(shown), static_cast<int>(shown.size()));
        int lw = width_of(button);
        // Centers the label; one wider than the button starts at its left edge.
        XftDrawStringUtf8(draw, &white, font, bx + std::max(0, (kButtonW - lw) / 2), 25, utf8(button),
                          static_cast<int>(button.size()));
      }
    }
    XFlush(od);
    // Setters do not wake this poll, so a change may wait up to 50 ms; X events end it early.
    pollfd p{ConnectionNumber(od), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  if (draw) XftDrawDestroy(draw);
  XftColorFree(od, visual, cmap, &white);
  if (font) XftFontClose(od, font);
  XFreeGC(od, gc);
  for (Window b : bars) XDestroyWindow(od, b);
  XDestroyWindow(od, w);
  XCloseDisplay(od);
}

}  // namespace runner::computer
