/*
 * Turns clicks, keys, typed text, scrolls and drags into desktop events for one process. They all
 * go through `post_event`, which passes background events straight on but posts foreground ones
 * only while the process is frontmost. The first foreground event that finds another app in front
 * sets a flag, and later ones are dropped until it is cleared. The functions do not report such a
 * drop, so a caller must clear the flag before an action and take it afterwards. Foreground
 * pointer actions also check first which window lies at the point.
 */
#include "runner/computer/events.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "runner/computer/apps.h"

namespace runner::computer::events {

namespace {

std::atomic<bool> g_not_front{false};
std::mutex g_own_m;
std::optional<InputTime> g_own;

using ms = std::chrono::milliseconds;

Event mouse(Event::Kind k, double x, double y, int button, int state) {
  Event e;
  e.kind = k;
  e.x = x;
  e.y = y;
  e.button = button;
  e.click_state = state;
  return e;
}

}  // namespace

// Reads and clears in one atomic step, so a drop is reported once.
bool take_not_front() { return g_not_front.exchange(false); }
void clear_not_front() { g_not_front = false; }
// The idle query is answered at some moment between the two clock readings, so the last input lies
// between the two returned times. With readings of 10.000 s and 10.004 s and 2 s idle, it came
// between 8.000 s and 8.004 s.
InputTime last_input() {
  Desktop& d = desktop();
  auto before = d.now();
  auto idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(d.idle_seconds()));
  auto after = d.now();
  return {before - idle, after - idle};
}
// None until a foreground event has been posted.
std::optional<InputTime> last_own_input() {
  std::lock_guard l(g_own_m);
  return g_own;
}

bool is_frontmost(std::int32_t pid) { return desktop().frontmost_pid() == pid; }

void post_event(const Event& ev, std::int32_t pid, bool foreground) {
  Desktop& d = desktop();
  if (!foreground) {
    d.post(ev, pid, false);
    return;
  }
  if (g_not_front) return;
  if (is_frontmost(pid)) {
    d.post(ev, pid, true);
    // The idle query is answered after the event is taken in, so this is our
    // own event's time as the desktop counts it.
    auto seen = last_input();
    // Locked only after the idle query, so readers of `g_own` never wait on the desktop.
    std::lock_guard l(g_own_m);
    g_own = seen;
    return;
  }
  g_not_front = true;
}

base::Result<void> click_events(std::int32_t pid, const std::string& button, int count, bool foreground, double x,
                                double y) {
  Event::Kind down, up;
  int number;
  if (button == "left") {
    down = Event::Kind::MouseDown, up = Event::Kind::MouseUp, number = 0;
  } else if (button == "right") {
    down = Event::Kind::MouseDown, up = Event::Kind::MouseUp, number = 1;
  } else if (button == "middle") {
    down = Event::Kind::MouseDown, up = Event::Kind::MouseUp, number = 2;
  } else {
    return base::make_error("button must be left, right or middle, not `{}`", button);
  }
  Desktop& d = desktop();
  if (foreground) {
    BASE_TRY(check_point_target(pid, x, y));
    post_event(mouse(Event::Kind::MouseMove, x, y, 0, 0), pid, true);
    d.sleep(ms(30));
  }
  // A count of 0 still clicks once and 5 clicks three times. The click state rises with each pair:
  // a double click is down 1, up 1, down 2, up 2.
  int n = std::clamp(count, 1, 3);
  for (int i = 1; i <= n; ++i) {
    post_event(mouse(down, x, y, number, i), pid, foreground);
    d.sleep(ms(20));
    post_event(mouse(up, x, y, number, i), pid, foreground);
    d.sleep(ms(40));
  }
  return base::ok();
}

void key_events(std::int32_t pid, std::uint64_t flags, std::uint16_t key_code, bool foreground) {
  Event e;
  e.kind = Event::Kind::KeyDown;
  e.key_code = key_code;
  e.flags = flags;
  post_event(e, pid, foreground);
  desktop().sleep(ms(15));
  e.kind = Event::Kind::KeyUp;
  post_event(e, pid, foreground);
  desktop().sleep(ms(30));
}

void type_events(std::int32_t pid, const std::string& text, bool foreground) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = base::utf8::decode_at(text, i);
    if (!c) {
      // A malformed byte is skipped alone and typed as U+FFFD, so the loop moves on and the rest
      // of the text is kept.
      ++i;
      c = 0xFFFD;
    }
    Event e;
    e.kind = Event::Kind::KeyDown;
    char32_t cp = *c;
    if (cp >= 0x10000) {
      // Events carry UTF-16, so a character above U+FFFF becomes a surrogate pair in one event:
      // U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      e.text.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      e.text.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      e.text.push_back(static_cast<char16_t>(cp));
    }
    post_event(e, pid, foreground);
    e.kind = Event::Kind::KeyUp;
    post_event(e, pid, foreground);
    desktop().sleep(ms(8));
  }
}

base::Result<void> scroll_events(std::int32_t pid, const std::string& direction, std::int64_t amount, bool foreground,
                                 double x, double y) {
  // Capped at 50 before narrowing, so a huge amount cannot wrap; zero and negative amounts scroll
  // by 1.
  std::int32_t n = amount < 2 ? 1 : static_cast<std::int32_t>(std::min<std::int64_t>(amount, 50));
  Event e;
  e.kind = Event::Kind::Scroll;
  if (direction == "up") e.wheel_v = n;
  else if (direction == "down") e.wheel_v = -n;
  else if (direction == "left") e.wheel_h = n;
  else if (direction == "right") e.wheel_h = -n;
  else return base::make_error("direction must be up, down, left or right, not `{}`", direction);
  if (foreground) BASE_TRY(check_point_target(pid, x, y));
  e.x = x;
  e.y = y;
  post_event(e, pid, foreground);
  return base::ok();
}

base::Result<void> drag_events(std::int32_t pid, double x1, double y1, double x2, double y2) {
  BASE_TRY(check_point_target(pid, x1, y1));
  // Both ends are checked before the button goes down, so a refused drag posts nothing.
  BASE_TRY(check_point_target(pid, x2, y2));
  Desktop& d = desktop();
  post_event(mouse(Event::Kind::MouseMove, x1, y1, 0, 0), pid, true);
  d.sleep(ms(50));
  post_event(mouse(Event::Kind::MouseDown, x1, y1, 0, 1), pid, true);
  for (int g = 1; g <= 12; ++g) {
    // Twelve equal steps, the last at the end point: from x 100 to 220 they go 110, 120, up to
    // 220.
    post_event(mouse(Event::Kind::MouseDrag, x1 + g / 12.0 * (x2 - x1), y1 + g / 12.0 * (y2 - y1), 0, 1), pid, true);
    d.sleep(ms(16));
  }
  post_event(mouse(Event::Kind::MouseUp, x2, y2, 0, 1), pid, true);
  return base::ok();
}

// The list runs front to back, so the first window containing the point decides. Our own windows
// and fully transparent ones are passed over.
base::Result<void> check_point_target(std::int32_t pid, double x, double y) {
  Desktop& d = desktop();
  std::int32_t self = d.own_pid();
  for (const auto& w : d.on_screen_windows()) {
    if (w.owner_pid == self || !(w.alpha > 0)) continue;
    const Rect& b = w.bounds;
    // Right and bottom edges are outside: a window at x 0 with width 100 holds 99.9 but not 100,
    // so windows side by side never share a point.
    if (!(b.x <= x && x < b.x + b.w && b.y <= y && y < b.y + b.h)) continue;
    if (w.owner_pid == pid) return base::ok();
    std::string who = w.owner_name.empty() ? fmt::format("pid {}", w.owner_pid)
                                           : fmt::format("{}, pid {}", w.owner_name, w.owner_pid);
    // Dumping as JSON quotes and escapes the title; the `replace` handler keeps invalid UTF-8 from
    // throwing.
    std::string name = w.name.empty() ? "" : ", " + nlohmann::json(w.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return base::make_error("not_target: another window ({}, layer {}{}) is at ({:.0f}, {:.0f}); nothing was done", who,
                            w.layer, name, x, y);
  }
  return base::make_error("not_target: no window is at ({:.0f}, {:.0f}); nothing was done", x, y);
}

}  // namespace runner::computer::events
