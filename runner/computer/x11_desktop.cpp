#include "runner/computer/x11_desktop.h"

// Before Xlib, whose macros (None, Bool, Status) would rename what Asio declares.
#include "base/clock.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/utf8.h"
#include "runner/computer/atspi_tree.h"
#include "runner/computer/desktop_entries.h"
#include "runner/computer/x11_overlay.h"

namespace runner::computer {

namespace {

// An app's process this young may not have put its tree on the bus yet.
constexpr double kStartingSecs = 20;
// What an app takes to draw the parts of its window it is asked to draw.
constexpr int kRepaintMs = 150;

// Window elements carry this bit, so no window id is mistaken for "none".
constexpr ElemId kWindowBit = ElemId{1} << 40;
ElemId elem_of(Window w) { return w ? (kWindowBit | static_cast<ElemId>(w)) : 0; }
Window window_of(ElemId e) { return (e & kWindowBit) ? static_cast<Window>(e & ~kWindowBit) : 0; }

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Mac virtual key codes of the key table as X keysyms.
KeySym keysym_of(std::uint16_t code) {
  static const std::map<std::uint16_t, KeySym> k = {
      {0, XK_a},       {1, XK_s},       {2, XK_d},          {3, XK_f},         {4, XK_h},         {5, XK_g},
      {6, XK_z},       {7, XK_x},       {8, XK_c},          {9, XK_v},         {11, XK_b},        {12, XK_q},
      {13, XK_w},      {14, XK_e},      {15, XK_r},         {16, XK_y},        {17, XK_t},        {18, XK_1},
      {19, XK_2},      {20, XK_3},      {21, XK_4},         {22, XK_6},        {23, XK_5},        {24, XK_equal},
      {25, XK_9},      {26, XK_7},      {27, XK_minus},     {28, XK_8},        {29, XK_0},        {30, XK_bracketright},
      {31, XK_o},      {32, XK_u},      {33, XK_bracketleft}, {34, XK_i},      {35, XK_p},        {36, XK_Return},
      {37, XK_l},      {38, XK_j},      {39, XK_apostrophe}, {40, XK_k},       {41, XK_semicolon}, {42, XK_backslash},
      {43, XK_comma},  {44, XK_slash},  {45, XK_n},         {46, XK_m},        {47, XK_period},   {48, XK_Tab},
      {49, XK_space},  {50, XK_grave},  {51, XK_BackSpace}, {53, XK_Escape},   {96, XK_F5},       {97, XK_F6},
      {98, XK_F7},     {99, XK_F3},     {100, XK_F8},       {101, XK_F9},      {103, XK_F11},     {109, XK_F10},
      {111, XK_F12},   {115, XK_Home},  {116, XK_Prior},    {117, XK_Delete},  {118, XK_F4},      {119, XK_End},
      {120, XK_F2},    {121, XK_Next},  {122, XK_F1},       {123, XK_Left},    {124, XK_Right},   {125, XK_Down},
      {126, XK_Up}};
  auto it = k.find(code);
  return it == k.end() ? NoSymbol : it->second;
}

// The process group of a process, from /proc.
std::optional<pid_t> pgrp_of(std::int32_t pid) {
  auto read = base::files::read_file(fmt::format("/proc/{}/stat", pid), 64u << 10);
  if (!read || read->empty()) return std::nullopt;
  std::string stat = read->substr(0, read->find('\n'));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return std::nullopt;
  return static_cast<pid_t>(pgrp);
}

class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
    XSetErrorHandler(ignore_errors);
    int ev, err;
    has_xres_ = XResQueryExtension(d_, &ev, &err);
    has_ss_ = XScreenSaverQueryExtension(d_, &ev, &err);
    int major = 0, minor = 2;
    has_composite_ = XCompositeQueryExtension(d_, &ev, &err) && XCompositeQueryVersion(d_, &major, &minor) &&
                     (major > 0 || minor >= 2);
    auto tree = AtspiTree::connect();
    if (tree) tree_ = std::move(*tree);
    else tree_reason_ = fmt::format("{:#}", tree.error());
  }

  // Input goes through XTest and needs no grant: the tools may act whenever
  // the display answers. The accessibility interface is measured apart.
  bool accessibility_trusted() override { return true; }
  std::optional<std::string> accessibility_denied() override {
    if (!tree_) return tree_reason_;
    return tree_->unreachable();
  }
  // Whether the X connection gives back pixels of the screen.
  bool screen_capture_allowed() override {
    std::lock_guard l(m_);
    XImage* img = XGetImage(d_, root_, 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!img) return false;
    XDestroyImage(img);
    return true;
  }
  std::optional<std::string> outline_unavailable(std::int32_t pid, ElemId window) override {
    constexpr const char* kUse = "; use the screenshot and x/y coordinates";
    if (!tree_) return fmt::format("outline unavailable: no accessibility bus answers ({}){}", tree_reason_, kUse);
    if (root_of(pid, window)) return std::nullopt;
    if (auto why = tree_->unreachable()) return fmt::format("outline unavailable: {}{}", *why, kUse);
    // A toolkit puts its tree on the bus a while after its window shows.
    if (auto age = seconds_running(pid); age && *age < kStartingSecs)
      return fmt::format("outline unavailable yet: this app has no accessibility tree on the accessibility bus yet (it "
                         "started {} s ago and may still be starting: call computer_get_state again in a moment){}",
                         static_cast<int>(*age), kUse);
    return fmt::format("outline unavailable: this app exposes no accessibility tree on the accessibility bus{}", kUse);
  }

  bool starting(std::int32_t pid) override {
    auto age = seconds_running(pid);
    return age && *age < kStartingSecs;
  }

  std::vector<ElemId> ax_windows(std::int32_t pid) override {
    std::lock_guard l(m_);
    std::vector<ElemId> out;
    for (Window w : clients(false))
      if (pid_of(w) == pid) out.push_back(elem_of(w));
    return out;
  }
  ElemId focused_window(std::int32_t pid) override {
    std::lock_guard l(m_);
    Window w = active();
    return w && pid_of(w) == pid ? elem_of(w) : 0;
  }
  ElemId main_window(std::int32_t) override { return 0; }
  ElemId focused_element(std::int32_t pid) override { return tree_ ? tree_->focused(pid) : 0; }
  ElemId menu_bar(std::int32_t pid) override { return tree_ ? tree_->menu_bar(pid) : 0; }
  std::optional<std::uint32_t> window_number(ElemId e) override {
    Window w = window_of(e);
    if (!w) return std::nullopt;
    return static_cast<std::uint32_t>(w);
  }
  std::optional<Attrs> attributes(ElemId e) override {
    if (AtspiTree::owns(e)) return tree_ ? tree_->attributes(e) : std::nullopt;
    Attrs a;
    std::int32_t pid = 0;
    {
      std::lock_guard l(m_);
      Window w = window_of(e);
      if (!w) return std::nullopt;
      auto b = bounds(w);
      if (!b) return std::nullopt;
      a.role = "AXWindow";
      a.title = title(w);
      a.frame = b;
      pid = pid_of(w);
    }
    // The window's elements are those of its accessible frame.
    if (ElemId root = root_of(pid, e))
      if (auto r = tree_->attributes(root)) a.children = std::move(r->children);
    return a;
  }
  ElemId parent(ElemId e) override { return AtspiTree::owns(e) && tree_ ? tree_->parent(e) : 0; }
  std::optional<nlohmann::json> get(ElemId e, const std::string& attr) override {
    return AtspiTree::owns(e) && tree_ ? tree_->get(e, attr) : std::nullopt;
  }
  bool settable(ElemId e, const std::string& attr) override {
    return AtspiTree::owns(e) && tree_ && tree_->settable(e, attr);
  }
  int set(ElemId e, const std::string& attr, const nlohmann::json& value) override {
    return AtspiTree::owns(e) && tree_ ? tree_->set(e, attr, value) : kAxFailure;
  }
  int action_names(ElemId e, std::vector<std::string>& out) override {
    if (AtspiTree::owns(e)) return tree_ ? tree_->action_names(e, out) : kAxInvalidElement;
    if (window_of(e)) out.push_back("AXRaise");
    return 0;
  }
  int perform(ElemId e, const std::string& action) override {
    if (AtspiTree::owns(e)) return tree_ ? tree_->perform(e, action) : kAxInvalidElement;
    std::lock_guard l(m_);
    Window w = window_of(e);
    if (!w || action != "AXRaise") return kAxFailure;
    XRaiseWindow(d_, w);
    XFlush(d_);
    return 0;
  }
  ElemId element_at_point(std::int32_t pid, double x, double y) override {
    if (!tree_) return 0;
    // The windows' places as they are now, so the point goes back to the
    // toolkit's coordinates as the outline's positions came from them.
    std::vector<Window> mine;
    {
      std::lock_guard l(m_);
      for (Window w : clients(false))
        if (pid_of(w) == pid) mine.push_back(w);
    }
    for (Window w : mine) root_of(pid, elem_of(w));
    return tree_->at_point(pid, x, y);
  }

  std::vector<WindowInfo> on_screen_windows() override {
    std::lock_guard l(m_);
    std::vector<WindowInfo> out;
    auto list = clients(true);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(d_, *it, &wa) || wa.map_state != IsViewable) continue;
      auto b = bounds(*it);
      if (!b) continue;
      WindowInfo i;
      i.number = static_cast<std::uint32_t>(*it);
      i.owner_pid = pid_of(*it);
      i.bounds = *b;
      i.name = title(*it).value_or("");
      i.owner_name = class_name(*it);
      keep_pixels(*it, false);
      out.push_back(std::move(i));
    }
    return out;
  }
  // The app's id names one app: the desktop entry it was started from (by
  // us, or as the launcher told it in GIO_LAUNCHED_DESKTOP_FILE), else the
  // entry its application id (GTK's _GTK_APPLICATION_ID), its window class
  // or its executable names, else its executable's name. So the id is the
  // same whoever started the app and whenever it is asked. Copies that
  // share an id are told apart by the app listing.
  std::optional<BundleInfo> app_info_of_pid(std::int32_t pid) override {
    if (auto g = pgrp_of(pid)) {
      std::lock_guard l(launched_m_);
      for (const auto& [group, entry] : launched_)
        if (group == *g) return BundleInfo{entry.id, {entry.name}};
    }
    auto exe_link = base::files::read_link(fmt::format("/proc/{}/exe", pid));
    if (!exe_link || exe_link->empty()) return std::nullopt;
    const std::filesystem::path exe = *exe_link;
    if (auto file = launched_desktop_file(pid)) {
      std::string id = std::filesystem::path(*file).filename().string();
      for (const auto& e : cached_entries())
        if (e.id == id) return BundleInfo{e.id, {e.name}};
      if (id.size() > 8 && id.ends_with(".desktop")) return BundleInfo{id, {}};
    }
    std::pair<std::string, std::string> cls;
    std::optional<std::string> gtk_id;
    {
      std::lock_guard l(m_);
      for (Window w : clients(false))
        if (pid_of(w) == pid) {
          cls = class_hint(w);
          gtk_id = utf8_property(w, "_GTK_APPLICATION_ID");
          break;
        }
    }
    if (gtk_id && !gtk_id->empty())
      for (const auto& e : cached_entries())
        if (e.id == *gtk_id + ".desktop") return BundleInfo{e.id, {e.name}};
    if (!cls.first.empty() || !cls.second.empty()) {
      for (const auto& e : cached_entries()) {
        std::string stem = e.id.substr(0, e.id.size() - std::min<std::size_t>(e.id.size(), 8));
        bool hit = (!e.wm_class.empty() && (e.wm_class == cls.first || e.wm_class == cls.second)) ||
                   (e.wm_class.empty() && !stem.empty() && (base::ascii::iequals(stem, cls.first) || base::ascii::iequals(stem, cls.second)));
        if (hit) return BundleInfo{e.id, {e.name}};
      }
    }
    // The entry that runs this very program ("mousepad %U" for /usr/bin/mousepad).
    for (const auto& e : cached_entries()) {
      if (e.argv.empty()) continue;
      std::filesystem::path prog(e.argv.front());
      bool hit = prog.is_absolute() ? base::files::same_file(prog, exe) : prog == exe.filename();
      if (hit && !is_interpreter(exe.filename().string())) return BundleInfo{e.id, {e.name}};
    }
    BundleInfo b;
    b.bundle_id = exe.filename().string();
    return b;
  }
  std::vector<InstalledApp> installed_apps() override {
    std::vector<InstalledApp> out;
    for (auto& e : entries::installed()) {
      std::string stem = e.id.size() > 8 ? e.id.substr(0, e.id.size() - 8) : e.id;
      out.push_back({e.id, e.name, stem});
    }
    return out;
  }
  base::Result<void> open_app(const std::string& bundle_id) override {
    for (auto& e : entries::installed()) {
      if (e.id != bundle_id) continue;
      BASE_ASSIGN_OR_RETURN(pid_t group, entries::launch(e));
      std::lock_guard l(launched_m_);
      if (launched_.size() >= 64) launched_.erase(launched_.begin());
      launched_.emplace_back(group, std::move(e));
      return {};
    }
    return base::make_error("could not open {}: no such app in the desktop's applications folders", bundle_id);
  }
  std::int32_t frontmost_pid() override {
    std::lock_guard l(m_);
    Window w = active();
    return w ? pid_of(w) : 0;
  }
  void activate(std::int32_t pid, ElemId window) override {
    std::lock_guard l(m_);
    Window w = window_of(window);
    if (!w)
      for (Window c : clients(false))
        if (pid_of(c) == pid) w = c;
    if (!w) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: honoured at once
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XRaiseWindow(d_, w);
    XFlush(d_);
  }
  std::int32_t own_pid() override { return static_cast<std::int32_t>(::getpid()); }

  Rect shown_area(std::uint32_t number, const Rect& frame) override {
    std::lock_guard l(m_);
    Rect area = frame;
    for (const auto& [popup, at] : popups_over(number, frame)) area = unite(area, at);
    return area;
  }

  // The window's pixels from its own picture (Composite keeps one whole,
  // whatever covers it: our overlay, another app), the app's menus and
  // popups over it drawn in, and what a person does not see said.
  base::Result<Shot> capture(std::uint32_t number) override {
    std::lock_guard l(m_);
    Window w = number;
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d_, w, &wa) || wa.map_state != IsViewable) return base::Error("the window is not shown");
    auto frame = bounds(w);
    if (!frame) return base::Error("the window is not shown");
    auto popups = popups_over(w, *frame);
    Rect area = *frame;
    for (const auto& [popup, at] : popups) area = unite(area, at);
    // An app decides its window's size: a picture larger than any screen is refused.
    if (area.w * area.h > 8192.0 * 8192.0)
      return base::make_error("the window is too large to capture ({:.0f}x{:.0f})", area.w, area.h);
    bool whole = keep_pixels(w, true);
    Shot shot;
    shot.area = area;
    Pixels& p = shot.pixels;
    p.width = static_cast<int>(area.w);
    p.height = static_cast<int>(area.h);
    p.rgb.assign(static_cast<std::size_t>(p.width) * p.height * 3, 0);
    Rect screen{0, 0, static_cast<double>(DisplayWidth(d_, DefaultScreen(d_))),
                static_cast<double>(DisplayHeight(d_, DefaultScreen(d_)))};
    // Without a picture of its own, only what is on the screen can be read.
    Rect readable = whole ? *frame : intersect(*frame, screen);
    if (readable.w <= 0 || readable.h <= 0 || !paste_window(w, *frame, readable, area, p))
      return base::Error("XGetImage failed");
    for (const auto& [popup, at] : popups)
      if (Rect r = intersect(at, screen); r.w > 0 && r.h > 0) paste_window(popup, at, r, area, p);
    for (const Rect& off : outside(*frame, screen))
      shot.parts.push_back({whole ? Shot::Part::Kind::OffScreen : Shot::Part::Kind::Missing, off, ""});
    for (const auto& [r, by] : covering(w, area))
      shot.parts.push_back({whole ? Shot::Part::Kind::Covered : Shot::Part::Kind::Missing, r, by});
    return shot;
  }

  std::optional<std::string> no_background_input() override {
    return "X11 has no way to send input to one app in the background; retry with foreground: true";
  }
  void post(const Event& ev, std::int32_t, bool foreground) override {
    if (!foreground) return;  // no X11 form: the actions refuse before posting
    std::lock_guard l(m_);
    switch (ev.kind) {
      case Event::Kind::MouseMove:
      case Event::Kind::MouseDrag:
        XTestFakeMotionEvent(d_, -1, static_cast<int>(ev.x), static_cast<int>(ev.y), CurrentTime);
        break;
      case Event::Kind::MouseDown:
      case Event::Kind::MouseUp:
        XTestFakeMotionEvent(d_, -1, static_cast<int>(ev.x), static_cast<int>(ev.y), CurrentTime);
        XTestFakeButtonEvent(d_, ev.button == 0 ? 1 : ev.button == 1 ? 3 : 2, ev.kind == Event::Kind::MouseDown,
                             CurrentTime);
        break;
      case Event::Kind::Scroll: {
        XTestFakeMotionEvent(d_, -1, static_cast<int>(ev.x), static_cast<int>(ev.y), CurrentTime);
        unsigned button = ev.wheel_v > 0 ? 4 : ev.wheel_v < 0 ? 5 : ev.wheel_h > 0 ? 6 : 7;
        int n = std::max(std::abs(ev.wheel_v), std::abs(ev.wheel_h));
        for (int i = 0; i < n; ++i) {
          XTestFakeButtonEvent(d_, button, True, CurrentTime);
          XTestFakeButtonEvent(d_, button, False, CurrentTime);
        }
        break;
      }
      case Event::Kind::KeyDown:
      case Event::Kind::KeyUp:
        key(ev);
        break;
    }
    XFlush(d_);
  }
  double idle_seconds() override {
    std::lock_guard l(m_);
    if (!has_ss_) return 3600;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    double idle = 3600;
    if (info && XScreenSaverQueryInfo(d_, root_, info)) idle = info->idle / 1000.0;
    XFree(info);
    return idle;
  }

  void show_status(const std::string& text, const std::string& button) override {
    overlay_.show_status(text, button);
  }
  void hide_status() override { overlay_.hide_status(); }
  void show_highlight(const Rect& r) override { overlay_.show_highlight(r); }
  void hide_highlight() override { overlay_.hide_highlight(); }
  void on_stop(std::function<void()> pressed) override { overlay_.on_stop(std::move(pressed)); }
  void overlay_passes_input(bool through) override { overlay_.passes_input(through); }
  bool chinese() override {
    const char* lang = std::getenv("LANG");
    return lang && std::strlen(lang) > 1 && std::strncmp(lang, "zh", 2) == 0;
  }

  std::chrono::steady_clock::time_point now() override { return clock_->now(); }
  void sleep(std::chrono::milliseconds d) override { clock_->block_for(d); }
  std::uint64_t unix_seconds() override { return clock_->epoch_ms() / 1000; }

 private:
  Atom atom(const char* n) { return XInternAtom(d_, n, False); }

  // Copies an image into the picture with its top left corner at (ox, oy).
  static void paste(XImage* img, Pixels& p, int ox, int oy) {
    auto shift = [](unsigned long mask) {
      int s = 0;
      while (mask && !(mask & 1)) mask >>= 1, ++s;
      return s;
    };
    int rs = shift(img->red_mask), gs = shift(img->green_mask), bs = shift(img->blue_mask);
    for (int y = 0; y < img->height && oy + y < p.height; ++y)
      for (int x = 0; x < img->width && ox + x < p.width; ++x) {
        unsigned long px = XGetPixel(img, x, y);
        auto* o = &p.rgb[(static_cast<std::size_t>(oy + y) * p.width + (ox + x)) * 3];
        o[0] = static_cast<std::uint8_t>((px & img->red_mask) >> rs);
        o[1] = static_cast<std::uint8_t>((px & img->green_mask) >> gs);
        o[2] = static_cast<std::uint8_t>((px & img->blue_mask) >> bs);
      }
  }
  // Copies the part `r` (screen coordinates) of window `w`, which lies at
  // `at`, into the picture of `area`.
  bool paste_window(Window w, const Rect& at, const Rect& r, const Rect& area, Pixels& p) {
    XImage* img = XGetImage(d_, w, static_cast<int>(r.x - at.x), static_cast<int>(r.y - at.y),
                            static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
    if (!img) return false;
    paste(img, p, static_cast<int>(r.x - area.x), static_cast<int>(r.y - area.y));
    XDestroyImage(img);
    return true;
  }
  static Rect unite(const Rect& a, const Rect& b) {
    double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    return {x0, y0, std::max(a.x + a.w, b.x + b.w) - x0, std::max(a.y + a.h, b.y + b.h) - y0};
  }
  static Rect intersect(const Rect& a, const Rect& b) {
    double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    return {x0, y0, std::max(0.0, std::min(a.x + a.w, b.x + b.w) - x0),
            std::max(0.0, std::min(a.y + a.h, b.y + b.h) - y0)};
  }
  // The parts of `r` outside `screen`: strips left, right, above and below.
  static std::vector<Rect> outside(const Rect& r, const Rect& screen) {
    std::vector<Rect> out;
    Rect in = intersect(r, screen);
    if (in.w <= 0 || in.h <= 0) return {r};
    if (in.x > r.x) out.push_back({r.x, r.y, in.x - r.x, r.h});
    if (in.x + in.w < r.x + r.w) out.push_back({in.x + in.w, r.y, r.x + r.w - in.x - in.w, r.h});
    if (in.y > r.y) out.push_back({in.x, r.y, in.w, in.y - r.y});
    if (in.y + in.h < r.y + r.h) out.push_back({in.x, in.y + in.h, in.w, r.y + r.h - in.y - in.h});
    return out;
  }
  // The top-level window (a child of the root) that holds `w`: its frame
  // from the window manager, or itself.
  Window top_of(Window w) {
    Window top = w;
    for (int depth = 0; depth < 16; ++depth) {
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, top, &r, &parent, &kids, &n)) break;
      if (kids) XFree(kids);
      if (parent == root_ || !parent) break;
      top = parent;
    }
    return top;
  }
  // The root's children, bottom to top.
  std::vector<Window> stacking() {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, root_, &r, &parent, &kids, &n) || !kids) return {};
    std::vector<Window> stack(kids, kids + std::min(n, 8192u));
    XFree(kids);
    return stack;
  }
  static Rect rect_of(const XWindowAttributes& wa) {
    return {static_cast<double>(wa.x), static_cast<double>(wa.y), static_cast<double>(wa.width + 2 * wa.border_width),
            static_cast<double>(wa.height + 2 * wa.border_width)};
  }
  // The app's menus, popups and tooltips are windows of their own, laid over
  // its window by the X server and left out of the window's own pixels: each
  // one of the same app stacked above the window and over it, with its place.
  std::vector<std::pair<Window, Rect>> popups_over(Window w, const Rect& frame) {
    std::vector<std::pair<Window, Rect>> out;
    std::int32_t pid = pid_of(w);
    if (pid <= 0) return out;
    auto stack = stacking();
    auto from = std::find(stack.begin(), stack.end(), top_of(w));
    if (from == stack.end()) return out;
    for (auto it = from + 1; it != stack.end(); ++it) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(d_, *it, &wa) || wa.map_state != IsViewable || !wa.override_redirect) continue;
      if (pid_of(*it) != pid) continue;
      Rect at = rect_of(wa);
      if (Rect over = intersect(at, frame); over.w > 0 && over.h > 0) out.emplace_back(*it, at);
    }
    return out;
  }
  // Other apps' windows stacked above `w` over `area`: the part each covers
  // and its name.
  std::vector<std::pair<Rect, std::string>> covering(Window w, const Rect& area) {
    std::vector<std::pair<Rect, std::string>> out;
    std::int32_t pid = pid_of(w), self = static_cast<std::int32_t>(::getpid());
    auto stack = stacking();
    auto from = std::find(stack.begin(), stack.end(), top_of(w));
    if (from == stack.end()) return out;
    auto managed = clients(false);
    for (auto it = from + 1; it != stack.end() && out.size() < 16; ++it) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(d_, *it, &wa) || wa.map_state != IsViewable) continue;
      Rect over = intersect(rect_of(wa), area);
      if (over.w <= 0 || over.h <= 0) continue;
      // The window manager's frame stands for the client inside it.
      Window client = 0;
      for (Window c : managed)
        if (top_of(c) == *it) client = c;
      std::int32_t owner = pid_of(client ? client : *it);
      if (owner == pid || owner == self || (!client && !wa.override_redirect)) continue;
      std::string by = client ? title(client).value_or(class_name(client)) : class_name(*it);
      out.emplace_back(over, by);
    }
    return out;
  }
  // Keeps the window's pixels in a picture of its own (Composite; the screen
  // shows it as before), so what covers it leaves them whole; false without
  // Composite. A window redirected just now draws what was covered a moment
  // later: `settle` waits for that.
  bool keep_pixels(Window w, bool settle) {
    if (!has_composite_) return false;
    auto now = clock_->now();
    auto it = redirected_.find(w);
    if (it == redirected_.end()) {
      if (redirected_.size() >= 1024) redirected_.clear();
      XCompositeRedirectWindow(d_, w, CompositeRedirectAutomatic);
      XSync(d_, False);
      it = redirected_.emplace(w, now).first;
    }
    auto settled = it->second + std::chrono::milliseconds(kRepaintMs);
    if (settle && now < settled) clock_->block_until(settled);
    return true;
  }
  // How long the process has run, from /proc.
  static std::optional<double> seconds_running(std::int32_t pid) {
    auto read = base::files::read_file(fmt::format("/proc/{}/stat", pid), 64u << 10);
    auto up = base::files::read_file("/proc/uptime", 4096);
    if (!read || read->empty() || !up) return std::nullopt;
    std::string stat = read->substr(0, read->find('\n'));
    char* up_end = nullptr;
    double uptime = std::strtod(up->c_str(), &up_end);
    if (up_end == up->c_str()) return std::nullopt;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 22 is the start time in clock ticks after boot; field 3 comes first after the name.
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22) return uptime - std::strtod(field.c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return std::nullopt;
  }

  // The accessible frame of an X window of the app; 0 when it has none.
  ElemId root_of(std::int32_t pid, ElemId window) {
    if (!tree_) return 0;
    std::optional<std::string> t;
    std::optional<Rect> b;
    std::vector<Rect> popups;
    {
      std::lock_guard l(m_);
      Window w = window_of(window);
      if (!w) return 0;
      t = title(w);
      b = bounds(w);
      if (b)
        for (const auto& [popup, at] : popups_over(w, *b)) popups.push_back(at);
    }
    return tree_->window_root(pid, t, b, popups);
  }

  std::vector<Window> clients(bool stacking) {
    std::vector<Window> out;
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, root_, atom(stacking ? "_NET_CLIENT_LIST_STACKING" : "_NET_CLIENT_LIST"), 0, 4096,
                           False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data && format == 32) {
      auto* ws = reinterpret_cast<Window*>(data);
      out.assign(ws, ws + n);
    }
    if (data) XFree(data);
    return out;
  }
  Window active() {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d_, root_, atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1)
      w = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return w;
  }
  std::int32_t pid_of(Window w) {
    if (has_xres_) {
      XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
      long count = 0;
      XResClientIdValue* values = nullptr;
      std::int32_t pid = 0;
      if (XResQueryClientIds(d_, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i)
          if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = static_cast<std::int32_t>(XResGetClientPid(&values[i]));
        XResClientIdsDestroy(count, values);
      }
      if (pid > 0) return pid;
    }
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::int32_t pid = 0;
    if (XGetWindowProperty(d_, w, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1)
      pid = static_cast<std::int32_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }
  std::optional<std::string> utf8_property(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::optional<std::string> t;
    if (XGetWindowProperty(d_, w, atom(name), 0, 1024, False, atom("UTF8_STRING"), &type, &format, &n, &after,
                           &data) == Success &&
        data && n > 0 && format == 8)
      t = std::string(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return t;
  }
  // Programs that run other programs' code: their name says nothing of the app.
  static bool is_interpreter(const std::string& name) {
    for (std::string_view p : {"python", "perl", "ruby", "node", "java", "sh", "bash", "env", "wine", "flatpak"}) {
      if (!std::string_view(name).starts_with(p)) continue;
      // "python3.11" is python; "shotwell" is not sh.
      if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(p.size()), name.end(),
                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return true;
    }
    return false;
  }
  std::optional<std::string> title(Window w) {
    std::optional<std::string> t = utf8_property(w, "_NET_WM_NAME");
    if (!t) {
      char* name = nullptr;
      if (XFetchName(d_, w, &name) && name) t = name;
      if (name) XFree(name);
    }
    return t;
  }
  // WM_CLASS: the class, then the instance name.
  std::pair<std::string, std::string> class_hint(Window w) {
    XClassHint hint{};
    std::pair<std::string, std::string> out;
    if (XGetClassHint(d_, w, &hint)) {
      if (hint.res_class) out.first = hint.res_class;
      if (hint.res_name) out.second = hint.res_name;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  }
  // The desktop file a launcher started this very process from (its
  // children inherit the variable, so the pid beside it must be this one).
  static std::optional<std::string> launched_desktop_file(std::int32_t pid) {
    auto read = base::files::read_file(fmt::format("/proc/{}/environ", pid), 1u << 20);
    if (!read) return std::nullopt;
    const std::string& env = *read;
    std::optional<std::string> file, file_pid;
    std::size_t at = 0;
    while (at < env.size()) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      std::string_view kv(env.data() + at, end - at);
      if (kv.starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) file = std::string(kv.substr(26));
      if (kv.starts_with("GIO_LAUNCHED_DESKTOP_FILE_PID=")) file_pid = std::string(kv.substr(30));
      at = end + 1;
    }
    if (!file || file->empty() || file_pid != std::to_string(pid)) return std::nullopt;
    return file;
  }
  // The installed entries, read again at most every 10 seconds.
  const std::vector<entries::Entry>& cached_entries() {
    auto now = clock_->now();
    if (!entries_read_ || now - entries_at_ > std::chrono::seconds(10)) {
      entries_ = entries::installed();
      entries_at_ = now;
      entries_read_ = true;
    }
    return entries_;
  }
  std::string class_name(Window w) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(d_, w, &hint)) {
      if (hint.res_class) out = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  }
  std::optional<Rect> bounds(Window w) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d_, w, &wa)) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    if (!XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child)) return std::nullopt;
    return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(wa.width),
                static_cast<double>(wa.height)};
  }

  KeyCode code_for(KeySym sym) {
    KeyCode c = XKeysymToKeycode(d_, sym);
    if (c) return c;
    // A spare key code takes the symbol for this press.
    int min = 0, max = 0;
    XDisplayKeycodes(d_, &min, &max);
    KeyCode spare = static_cast<KeyCode>(max - 1);
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d_, spare, 2, syms, 1);
    XSync(d_, False);
    return spare;
  }
  void key(const Event& ev) {
    bool down = ev.kind == Event::Kind::KeyDown;
    std::vector<KeySym> mods;
    if (ev.flags & 0x20000) mods.push_back(XK_Shift_L);
    if (ev.flags & 0x40000) mods.push_back(XK_Control_L);
    if (ev.flags & 0x80000) mods.push_back(XK_Alt_L);
    if (ev.flags & 0x100000) mods.push_back(XK_Control_L);  // the command key's role on this desktop
    KeySym sym = NoSymbol;
    if (!ev.text.empty()) {
      char32_t cp = ev.text[0];
      if (ev.text.size() == 2) cp = 0x10000 + ((ev.text[0] - 0xD800) << 10) + (ev.text[1] - 0xDC00);
      sym = cp < 0x100 ? static_cast<KeySym>(cp) : static_cast<KeySym>(0x01000000 | cp);
      if (cp == '\n') sym = XK_Return;
    } else {
      sym = keysym_of(ev.key_code);
    }
    if (sym == NoSymbol) return;
    KeyCode code = code_for(sym);
    bool shifted = !ev.text.empty() && XkbKeycodeToKeysymShifted(code, sym);
    if (down) {
      for (KeySym m : mods) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, m), True, CurrentTime);
      if (shifted) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, XK_Shift_L), True, CurrentTime);
      XTestFakeKeyEvent(d_, code, True, CurrentTime);
    } else {
      XTestFakeKeyEvent(d_, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, XK_Shift_L), False, CurrentTime);
      for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, *it), False, CurrentTime);
    }
  }
  // Whether the key's unshifted symbol differs from `sym` (an upper-case
  // letter or a shifted punctuation mark).
  bool XkbKeycodeToKeysymShifted(KeyCode code, KeySym sym) {
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_, code, 1, &per);
    bool shifted = map && per > 1 && map[0] != sym && map[1] == sym;
    if (map) XFree(map);
    return shifted;
  }

  std::mutex m_;
  std::unique_ptr<AtspiTree> tree_;  // none when no accessibility bus answers
  std::string tree_reason_;
  std::mutex launched_m_;
  std::vector<std::pair<pid_t, entries::Entry>> launched_;  // process group -> the entry started in it
  std::vector<entries::Entry> entries_;
  std::chrono::steady_clock::time_point entries_at_;
  bool entries_read_ = false;
  Display* d_;
  Window root_;
  bool has_xres_ = false, has_ss_ = false, has_composite_ = false;
  std::map<Window, std::chrono::steady_clock::time_point> redirected_;  // windows whose pixels we keep, since when
  std::shared_ptr<base::Clock> clock_ = base::Clock::system();

  X11Overlay overlay_{chinese()};
};

}  // namespace

std::shared_ptr<Desktop> make_x11_desktop() {
  const char* disp = std::getenv("DISPLAY");
  if (!disp || !*disp) return nullptr;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::make_shared<X11Desktop>(d);
}

}  // namespace runner::computer
