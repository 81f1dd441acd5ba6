#pragma once
// The remembered window state per (session, app): the numbered outline's
// elements, the window's frame and the screenshot's scale, under a state id.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/computer/desktop.h"

namespace runner::computer {

struct AppInfo {
  std::string name;
  std::string bundle_id;
  std::vector<std::string> names;
  std::int32_t pid = 0;
};

struct Elem {
  std::optional<Rect> frame;
  ElemId element = 0;
};

struct State {
  ElemId window = 0;
  std::optional<Rect> window_frame;
  // Where the screenshot lies on the screen (the window and its popups).
  std::optional<Rect> shot_area;
  std::optional<double> screenshot_scale;
  std::string state_id;
  std::vector<Elem> elems;
  std::int32_t pid = 0;
};

struct StateTable {
  std::map<std::pair<std::string, std::string>, State> states;
  std::uint64_t counter = 0;
};

inline constexpr const char* kNoAccessibility =
    "permission_missing: accessibility. The desktop's accessibility bus (AT-SPI) does not answer: turn the "
    "desktop's accessibility on (GNOME: `gsettings set org.gnome.desktop.interface toolkit-accessibility true`) "
    "and start the app again.";
inline constexpr int kMaxShotSide = 1280;

// The window a state is of when none is named: the focused one, else the main, else the first.
ElemId front_window(Desktop& d, std::int32_t pid, const std::vector<ElemId>& windows);
// Whether the app's front window has its outline on the bus, with elements.
bool outline_ready(Desktop& d, std::int32_t pid);
base::Result<nlohmann::json> get_state(StateTable& t, const std::string& session, const AppInfo& app,
                                       std::optional<std::uint32_t> window, bool screenshot, unsigned max_elements);
const State* find_state(const StateTable& t, const std::string& session, const AppInfo& app);
base::Result<std::pair<double, double>> screen_point(const StateTable& t, const std::string& session,
                                                     const AppInfo& app, double px, double py);

// Width and height from a JPEG's start-of-frame marker.
std::optional<std::pair<int, int>> jpeg_size(const std::string& jpeg);
// The picture scaled to at most `max_side` on its longer side (unchanged when
// within it) and encoded as JPEG.
base::Result<std::string> encode_scaled(const Pixels& px, int max_side, int quality);

}  // namespace runner::computer
