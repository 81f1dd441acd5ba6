#pragma once
// The desktop as the computer-use helper sees it: accessibility elements,
// the window list, window pictures, input posting, idle time, apps, the
// overlay and a clock. One implementation per platform (X11 here), and a
// scripted one that only test builds carry.
//
// Thread safety: the helper's request loop makes every call but `on_stop`'s
// callback, which the overlay's own thread may run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace runner::computer {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// An accessibility element; 0 is none. Ids stay valid for the life of the
// desktop object (an element that went away answers no attributes).
using ElemId = std::uint64_t;

// The attributes the outline reads of one element, in one round trip.
struct Attrs {
  std::string role;
  std::optional<std::string> subrole, title, description, value, placeholder;
  bool value_is_number = false;
  bool enabled = true, focused = false, selected = false;
  std::optional<Rect> frame;
  std::vector<ElemId> children;
};

struct WindowInfo {
  std::string owner_name;
  std::uint32_t number = 0;
  std::int32_t owner_pid = 0;
  std::int64_t layer = 0;
  double alpha = 1.0;
  Rect bounds;
  std::string name;  // the window's title
};

struct BundleInfo {
  std::string bundle_id;
  std::vector<std::string> names;  // display name, then the bundle file name
};

struct InstalledApp {
  std::string bundle_id, name, stem;
};

// Packed RGB, 3 bytes a pixel, rows top to bottom.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// A window's picture as the screen shows it without our overlay, with what
// a person does not see as drawn there.
struct Shot {
  Pixels pixels;
  // Where the picture lies on the screen; none: on the window's frame. It
  // grows past the window to hold the app's menus and popups over it.
  std::optional<Rect> area;
  struct Part {
    enum class Kind { Covered, OffScreen, Missing };
    Kind kind = Kind::Covered;
    Rect rect;        // screen coordinates
    std::string by;   // what covers it (an app's name)
  };
  std::vector<Part> parts;
};

struct Event {
  enum class Kind { MouseMove, MouseDown, MouseUp, MouseDrag, KeyDown, KeyUp, Scroll };
  Kind kind = Kind::MouseMove;
  double x = 0, y = 0;
  int button = 0;       // 0 left, 1 right, 2 middle
  int click_state = 0;  // 1 single, 2 double, ...
  std::uint16_t key_code = 0;
  std::uint64_t flags = 0;
  std::u16string text;  // typed characters of a key event
  std::int32_t wheel_v = 0, wheel_h = 0;
};

// Accessibility error codes the actions act on.
inline constexpr int kAxOk = 0;
inline constexpr int kAxInvalidElement = -25202;
inline constexpr int kAxCannotComplete = -25204;
inline constexpr int kAxApiDisabled = -25211;
inline constexpr int kAxFailure = -25200;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Permissions.
  virtual bool accessibility_trusted() = 0;
  virtual bool request_accessibility() { return accessibility_trusted(); }
  virtual bool screen_capture_allowed() = 0;
  virtual bool request_screen_capture() { return screen_capture_allowed(); }
  // Why the accessibility interface cannot read apps' elements, measured
  // now; none when it can. The tools may still act by picture and input.
  virtual std::optional<std::string> accessibility_denied() {
    if (accessibility_trusted()) return std::nullopt;
    return std::string("not granted");
  }
  // Why this window of the app has no outline, when it has none.
  virtual std::optional<std::string> outline_unavailable(std::int32_t pid, ElemId window) { return std::nullopt; }
  // Whether the app started so lately that its tree may not be on the bus yet.
  virtual bool starting(std::int32_t pid) { return false; }

  // Accessibility.
  virtual std::vector<ElemId> ax_windows(std::int32_t pid) = 0;
  virtual ElemId focused_window(std::int32_t pid) = 0;
  virtual ElemId main_window(std::int32_t pid) = 0;
  virtual ElemId focused_element(std::int32_t pid) = 0;
  virtual ElemId menu_bar(std::int32_t pid) = 0;
  virtual std::optional<std::uint32_t> window_number(ElemId e) = 0;
  virtual std::optional<Attrs> attributes(ElemId e) = 0;
  virtual ElemId parent(ElemId e) = 0;
  virtual std::optional<nlohmann::json> get(ElemId e, const std::string& attr) = 0;
  virtual bool settable(ElemId e, const std::string& attr) = 0;
  virtual int set(ElemId e, const std::string& attr, const nlohmann::json& value) = 0;
  virtual int action_names(ElemId e, std::vector<std::string>& out) = 0;
  virtual int perform(ElemId e, const std::string& action) = 0;
  virtual ElemId element_at_point(std::int32_t pid, double x, double y) = 0;

  // Windows and apps. `on_screen_windows` is front to back, unfiltered.
  virtual std::vector<WindowInfo> on_screen_windows() = 0;
  virtual std::optional<BundleInfo> app_info_of_pid(std::int32_t pid) = 0;
  virtual std::vector<InstalledApp> installed_apps() = 0;
  virtual base::Result<void> open_app(const std::string& bundle_id) = 0;
  virtual std::int32_t frontmost_pid() = 0;
  virtual void activate(std::int32_t pid, ElemId window) = 0;
  virtual std::int32_t own_pid() = 0;

  // One window's picture.
  virtual base::Result<Shot> capture(std::uint32_t window) = 0;
  // What of the screen a window's picture and outline take in: the window
  // and the app's menus and popups over it.
  virtual Rect shown_area(std::uint32_t window, const Rect& frame) { return frame; }

  // Input. Background posting reaches one process only; where the desktop
  // has no such way, `post_to_pid` says why and nothing is posted.
  virtual std::optional<std::string> no_background_input() { return std::nullopt; }
  virtual void post(const Event& ev, std::int32_t pid, bool foreground) = 0;
  virtual double idle_seconds() = 0;

  // The overlay.
  virtual void show_status(const std::string& text, const std::string& button) = 0;
  virtual void hide_status() = 0;
  virtual void show_highlight(const Rect& r) = 0;
  virtual void hide_highlight() = 0;
  // Runs `pressed` when the person presses Stop.
  virtual void on_stop(std::function<void()> pressed) = 0;
  // While true, the overlay lets the pointer through to what lies under it:
  // our own foreground input is meant for the app, and only the person's
  // press on Stop is a Stop. Returns once the server has it.
  virtual void overlay_passes_input(bool through) {}
  virtual bool chinese() { return false; }

  // The clock.
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  virtual std::uint64_t unix_seconds() = 0;
};

// The process's desktop, set once at helper start (tests set their own).
Desktop& desktop();
void set_desktop(std::shared_ptr<Desktop> d);

}  // namespace runner::computer
