// What the daemon process needs of computer use without the desktop's
// libraries: whether a display answers, the stand-in desktop of test
// executables, and where the helper mode runs.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/shared_lib.h"
#include "runner/computer/helper.h"
#include "runner/computer/x11_desktop.h"

namespace runner::computer {

StandInDesktop& stand_in_desktop() {
  // A function-local static: test executables set it from their own static initialisers.
  static StandInDesktop s;
  return s;
}

void set_stand_in_desktop(StandInDesktop s) { stand_in_desktop() = std::move(s); }
bool stand_in_desktop_chosen() {
  return stand_in_desktop().chosen && stand_in_desktop().make && stand_in_desktop().chosen();
}

namespace {
int (*g_in_process)() = nullptr;
}  // namespace

void set_helper_in_process(int (*main)()) { g_in_process = main; }
int (*helper_in_process())() { return g_in_process; }

namespace {

// Only Xlib's open and close: the daemon asks whether a display answers, and
// the helper process, which links the X11 libraries, does the rest. Loaded at
// the first probe, so a daemon nobody asks for computer use never maps X11
// (0.6 MiB of idle resident memory).
struct Xlib {
  void* (*open)(const char*);
  int (*close)(void*);
};

const Xlib* xlib(std::string* why) {
  static const auto* loaded = [] {
    auto* l = new std::pair<Xlib, std::string>();
    l->second = base::load_library("libX11.so.6", {base::slot("XOpenDisplay", l->first.open),
                                                    base::slot("XCloseDisplay", l->first.close)});
    return l;
  }();
  if (!loaded->second.empty()) {
    *why = loaded->second;
    return nullptr;
  }
  return &loaded->first;
}

struct Probe {
  bool reachable = false;
  std::string why;
};

// One probe at a time; its thread may hang in XOpenDisplay for as long as the
// server is stopped, so it owns a share of the state and is never joined.
class DisplayProbe {
 public:
  Probe answer() {
    std::unique_lock l(s_->m);
    auto now = base::Clock::system()->now();
    std::string display = current_display();
    if (display != s_->display) {
      // DISPLAY changed (tests do it): what was known is of another display.
      s_->display = display;
      s_->have = false;
      ++s_->generation;
      s_->in_flight = false;
    }
    if (display.empty()) return {false, "computer use needs an X11 desktop, and DISPLAY is not set"};
    if (s_->in_flight && now - s_->started > kProbeLimit) remember(timeout_answer(display), now);
    if (s_->have && now - s_->at < kProbeKeep) return s_->last;
    if (!s_->in_flight) start(display, now);
    if (s_->have) return s_->last;
    std::uint64_t gen = s_->generation;
    s_->cv.wait_until(l, s_->started + kProbeLimit, [&] { return s_->have || s_->generation != gen; });
    if (!s_->have) remember(timeout_answer(display), base::Clock::system()->now());
    return s_->last;
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::string display;
    bool have = false, in_flight = false;
    Probe last;
    std::chrono::steady_clock::time_point at, started;
    std::uint64_t generation = 0;
  };

  static std::string current_display() {
    const char* d = std::getenv("DISPLAY");
    return d ? d : "";
  }
  static Probe timeout_answer(const std::string& display) {
    return {false, fmt::format("computer use needs an X11 desktop, and the display {} does not answer (no reply within "
                               "{} ms)",
                               display, kProbeLimit.count())};
  }
  void remember(Probe p, std::chrono::steady_clock::time_point now) {
    s_->last = std::move(p);
    s_->have = true;
    s_->at = now;
  }
  void start(const std::string& display, std::chrono::steady_clock::time_point now) {
    s_->in_flight = true;
    s_->started = now;
    std::uint64_t gen = s_->generation;
    std::thread([s = s_, display, gen] {
      std::string why;
      const Xlib* x = xlib(&why);
      void* d = x ? x->open(display.c_str()) : nullptr;
      if (d) x->close(d);
      std::lock_guard l(s->m);
      if (s->generation != gen) return;
      s->in_flight = false;
      s->last = d ? Probe{true, ""}
              : x ? Probe{false, fmt::format("computer use needs an X11 desktop, and the display {} cannot be reached",
                                             display)}
                  : Probe{false, fmt::format("computer use needs an X11 desktop, and Xlib cannot be loaded ({})", why)};
      s->have = true;
      s->at = base::Clock::system()->now();
      s->cv.notify_all();
    }).detach();
  }

  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

DisplayProbe& probe() {
  static auto* p = new DisplayProbe();  // never destroyed: a hung probe thread may outlive main
  return *p;
}

}  // namespace

bool x11_reachable() { return probe().answer().reachable; }

std::string x11_unavailable() {
  Probe p = probe().answer();
  return p.reachable ? std::string() : p.why;
}

}  // namespace runner::computer
