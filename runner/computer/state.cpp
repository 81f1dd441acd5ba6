/*
 * Turns an app's window into a numbered text outline plus an optional JPEG, and remembers what is
 * needed to map later coordinates back to the screen. get_state picks a window, walks its
 * elements, captures and scales the picture, then stores a State under session and bundle id.
 * screen_point reads that State back through find_state, so it needs an earlier get_state that
 * produced a screenshot. The shrinking, encoding and JPEG header reading serve the picture step,
 * and their result fixes the scale both directions use.
 */
#include "runner/computer/state.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/base64.h"
#include "runner/computer/outline.h"

namespace runner::computer {

using nlohmann::json;

// The key holds the bundle id and not the pid. The pointer goes into the map's own node: a later
// get_state for the same key overwrites the State behind it, and null means none was stored.
const State* find_state(const StateTable& t, const std::string& session, const AppInfo& app) {
  auto it = t.states.find({session, app.bundle_id});
  return it == t.states.end() ? nullptr : &it->second;
}

// Walks the JPEG segment by segment until a frame header turns up, without decoding any pixels.
// Gives none when the start marker is absent or the data ends first.
std::optional<std::pair<int, int>> jpeg_size(const std::string& jpeg) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  if (jpeg.size() < 12 || b(0) != 0xFF || b(1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  // The bound keeps the furthest read, b(i + 8), inside the data.
  while (i + 9 < jpeg.size()) {
    if (b(i) != 0xFF) {
      ++i;
      continue;
    }
    unsigned m = b(i + 1);
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      i += 2;
    } else if (m == 0xFF) {
      // A marker may be preceded by extra 0xFF fill bytes; moving one byte on lets the last of
      // them introduce the marker.
      i += 1;
    } else if ((m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
               (m >= 0xCD && m <= 0xCF)) {
      // After the marker come two length bytes and one precision byte, then height before width,
      // both big-endian. C4, C8 and CC are left out of the ranges above because they are not frame
      // headers.
      int h = (b(i + 5) << 8) | b(i + 6);
      int w = (b(i + 7) << 8) | b(i + 8);
      return std::make_pair(w, h);
    } else {
      // The stored length counts its own two bytes but not the marker, hence the extra 2: a
      // segment at 2 with length 16 leads to 20.
      i += 2 + ((b(i + 2) << 8) | b(i + 3));
    }
  }
  return std::nullopt;
}

namespace {

// Area-averaging shrink: each output pixel is the mean of the source pixels
// it covers (fixed point, one pass over rows).
Pixels shrink(const Pixels& src, int w, int h) {
  Pixels out;
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  std::vector<int> x0(w + 1);
  // Column boundaries in the source, computed in 64 bits so the product cannot overflow. Shrinking
  // 5 columns to 2 gives 0, 2, 5: the first output pixel averages two columns, the second three.
  for (int x = 0; x <= w; ++x) x0[x] = static_cast<int>(static_cast<long long>(x) * src.width / w);
  std::vector<std::uint32_t> acc(static_cast<std::size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    int ya = static_cast<int>(static_cast<long long>(y) * src.height / h);
    // At least one source row is taken, so the divisor below is never zero.
    int yb = std::max(ya + 1, static_cast<int>(static_cast<long long>(y + 1) * src.height / h));
    std::fill(acc.begin(), acc.end(), 0);
    for (int sy = ya; sy < yb; ++sy) {
      const std::uint8_t* row = src.rgb.data() + static_cast<std::size_t>(sy) * src.width * 3;
      for (int x = 0; x < w; ++x) {
        int xb = std::max(x0[x] + 1, x0[x + 1]);
        std::uint32_t r = 0, g = 0, bl = 0;
        for (int sx = x0[x]; sx < xb; ++sx) {
          r += row[sx * 3];
          g += row[sx * 3 + 1];
          bl += row[sx * 3 + 2];
        }
        acc[x * 3] += r;
        acc[x * 3 + 1] += g;
        acc[x * 3 + 2] += bl;
      }
    }
    std::uint8_t* orow = out.rgb.data() + static_cast<std::size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x) {
      std::uint32_t n = static_cast<std::uint32_t>((yb - ya) * (std::max(x0[x] + 1, x0[x + 1]) - x0[x]));
      // Adding half the count before dividing rounds to nearest: a sum of 11 over 4 pixels gives
      // 3, not 2.
      for (int c = 0; c < 3; ++c) orow[x * 3 + c] = static_cast<std::uint8_t>((acc[x * 3 + c] + n / 2) / n);
    }
  }
  return out;
}

// What the screenshot shows of a part that the screen does not show as
// drawn, in the screenshot's pixels.
std::string part_warning(const Shot::Part& part, const Rect& area, double scale) {
  // Screen position to screenshot pixel: with the area starting at 100 and a scale of 0.5, a part
  // at 300 lands on pixel 100.
  auto px = [&](double v, double origin) { return static_cast<long long>(std::lround((v - origin) * scale)); };
  std::string where = fmt::format("x {}-{}, y {}-{} of the screenshot", px(part.rect.x, area.x),
                                  px(part.rect.x + part.rect.w, area.x), px(part.rect.y, area.y),
                                  px(part.rect.y + part.rect.h, area.y));
  switch (part.kind) {
    case Shot::Part::Kind::Covered:
      return fmt::format("covered: {} lies under another app's window ({}); it shows the app as drawn, but a "
                         "foreground click there reaches that window",
                         where, part.by.empty() ? "unnamed" : part.by);
    case Shot::Part::Kind::OffScreen:
      return fmt::format("off screen: {} lies past the screen's edge; it shows the app as drawn, but no "
                         "foreground click reaches it",
                         where);
    case Shot::Part::Kind::Missing: break;
  }
  return fmt::format("cut: {} could not be read{} and shows black",
                     where, part.by.empty() ? "" : fmt::format(" (under another app's window, {})", part.by));
}

}  // namespace

// Rejects a buffer whose size does not match its dimensions, since both the shrink and the encoder
// index it by width and height alone.
base::Result<std::string> encode_scaled(const Pixels& px, int max_side, int quality) {
  if (px.width <= 0 || px.height <= 0 ||
      px.rgb.size() != static_cast<std::size_t>(px.width) * static_cast<std::size_t>(px.height) * 3)
    return base::Error("unreadable screenshot");
  const Pixels* src = &px;
  Pixels scaled;
  if (px.width > max_side || px.height > max_side) {
    // One factor for both sides keeps the proportions: 2560 by 1440 with a limit of 1280 becomes
    // 1280 by 720. The lower bound of 1 keeps a very thin picture from rounding to no rows or
    // columns.
    double f = static_cast<double>(max_side) / std::max(px.width, px.height);
    int w = std::max(1, static_cast<int>(std::lround(px.width * f)));
    int h = std::max(1, static_cast<int>(std::lround(px.height * f)));
    scaled = shrink(px, std::min(w, max_side), std::min(h, max_side));
    src = &scaled;
  }
  tjhandle tj = tjInitCompress();
  if (!tj) return base::Error("jpeg encoder unavailable");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, src->rgb.data(), src->width, 0, src->height, TJPF_RGB, &buf, &size, TJSAMP_420, quality,
                       TJFLAG_FASTDCT);
  std::string out;
  // The error text is copied here because it belongs to the handle, which is destroyed before the
  // text is used.
  std::string err = rc != 0 ? tjGetErrorStr2(tj) : "";
  if (rc == 0) out.assign(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  if (rc != 0) return base::make_error("encoding the screenshot failed: {}", err);
  return out;
}

// An element id of 0 means none, so each source is asked only when the one before it gave nothing;
// the result is 0 when all fail.
ElemId front_window(Desktop& d, std::int32_t pid, const std::vector<ElemId>& windows) {
  ElemId chosen = d.focused_window(pid);
  if (!chosen) chosen = d.main_window(pid);
  if (!chosen && !windows.empty()) chosen = windows.front();
  return chosen;
}

bool outline_ready(Desktop& d, std::int32_t pid) {
  ElemId w = front_window(d, pid, d.ax_windows(pid));
  if (!w || d.outline_unavailable(pid, w)) return false;
  auto a = d.attributes(w);
  return a && !a->children.empty();
}

// Errors about permission or the window return before the table is touched, so the previous state
// stays usable. A failed screenshot is only a warning, and the outline is still returned.
base::Result<json> get_state(StateTable& t, const std::string& session, const AppInfo& app,
                             std::optional<std::uint32_t> window, bool screenshot, unsigned max_elements) {
  Desktop& d = desktop();
  if (!d.accessibility_trusted()) return base::Error(kNoAccessibility);
  std::vector<ElemId> windows = d.ax_windows(app.pid);
  ElemId chosen = 0;
  if (window) {
    // A window without a number, or with number 0, never matches. A requested window that is not
    // found is an error and does not fall back to the front one.
    for (ElemId w : windows) {
      auto n = d.window_number(w);
      if (n && *n != 0 && *n == *window) {
        chosen = w;
        break;
      }
    }
    if (!chosen) return base::make_error("window {} not found; see computer_list_apps", *window);
  } else {
    chosen = front_window(d, app.pid, windows);
    if (!chosen) return base::Error("the app has no window on this workspace; open one (computer_open_app) or switch to it");
  }
  auto wattrs = d.attributes(chosen);
  std::optional<Rect> frame = wattrs ? wattrs->frame : std::nullopt;
  // 0: the window has no id.
  const std::uint32_t number = d.window_number(chosen).value_or(0);
  // The outline and the picture take in the app's menus and popups over the window.
  std::optional<Rect> area = frame && number ? std::optional<Rect>(d.shown_area(number, *frame)) : frame;

  OutlineWalk walk;
  walk.focused = d.focused_element(app.pid);
  walk.window_frame = area;
  // A request for 10 elements is raised to 50, and one for 9000 lowered to 5000.
  walk.limit = std::clamp(max_elements, 50u, 5000u);
  std::string tree;
  if (auto why = d.outline_unavailable(app.pid, chosen)) {
    tree = *why + "\n";
  } else {
    walk_element(d, walk, chosen, 0, 0);
    tree = std::move(walk.text);
    // Only the window itself: say why, so nobody takes it for an empty window.
    if (walk.elems.size() <= 1 && !walk.truncated)
      tree += walk.visited <= 1
                  ? (d.starting(app.pid) ? "(the window lists no elements yet: the app is still starting; call "
                                           "computer_get_state again in a moment)\n"
                                         : "(the window lists no elements on the accessibility bus; use the "
                                           "screenshot and x/y coordinates)\n")
                  : fmt::format("(none of the window's {} elements is shown inside its bounds; use the screenshot and "
                                "x/y coordinates)\n",
                                walk.visited - 1);
  }

  // The counter belongs to the table, so ids are not repeated between the sessions and apps
  // sharing it.
  ++t.counter;
  std::string state_id = fmt::format("s{}", t.counter);

  json result = json::object();
  result["state_id"] = state_id;
  result["app"] = {{"bundle_id", app.bundle_id}, {"name", app.name}, {"pid", app.pid}};
  result["window"] = {{"id", number ? json(number) : json(nullptr)},
                      {"title", wattrs && wattrs->title ? *wattrs->title : std::string()}};
  result["tree"] = std::move(tree);
  result["truncated"] = walk.truncated;
  result["elements"] = walk.elems.size();

  std::optional<double> scale;
  std::optional<Rect> shot_area;
  if (screenshot) {
    json warnings = json::array();
    if (!d.screen_capture_allowed()) {
      warnings.push_back("permission_missing: screen_recording. No screenshot: the X server gives no image of the "
                         "screen (computer.permissions says what is missing).");
    } else if (!frame || number == 0) {
      warnings.push_back("no screenshot: the window has no id");
    } else {
      auto shot = d.capture(number);
      base::Result<std::string> jpeg =
          shot ? encode_scaled(shot->pixels, kMaxShotSide, 72) : base::Result<std::string>(shot.error());
      std::optional<std::pair<int, int>> size;
      if (jpeg) {
        size = jpeg_size(*jpeg);
        if (!size) jpeg = base::Error("unreadable jpeg");
      }
      if (!jpeg) {
        warnings.push_back(fmt::format("no screenshot: {:#}", jpeg.error()));
      } else {
        shot_area = shot->area.value_or(*frame);
        // Screenshot pixels per screen unit: an area 1600 wide encoded at 1280 gives 0.8. The
        // width is held to at least 1 to avoid dividing by zero. The reply carries a value rounded
        // to three decimals, while the State keeps the exact one.
        scale = size->first / std::max(shot_area->w, 1.0);
        result["screenshot"] = {{"height", size->second},
                                {"scale", std::round(*scale * 1000.0) / 1000.0},
                                {"width", size->first}};
        result["images"] = json::array({{{"data", base::base64::encode(*jpeg)}, {"mime_type", "image/jpeg"}}});
        for (const auto& part : shot->parts) warnings.push_back(part_warning(part, *shot_area, *scale));
      }
    }
    if (!warnings.empty()) result["warnings"] = std::move(warnings);
  }

  // Replaces the whole earlier entry. After a call without a screenshot the scale is empty, so
  // screen_point refuses coordinates until a new picture is taken.
  State s;
  s.window = chosen;
  s.window_frame = frame;
  s.shot_area = shot_area;
  s.screenshot_scale = scale;
  s.state_id = state_id;
  s.elems = std::move(walk.elems);
  s.pid = app.pid;
  t.states[{session, app.bundle_id}] = std::move(s);
  return result;
}

// Undoes the scaling, then adds the area's origin. With scale 0.8 and an area at (100, 50), pixel
// (400, 200) becomes offset (500, 250) and screen point (600, 300).
base::Result<std::pair<double, double>> screen_point(const StateTable& t, const std::string& session,
                                                     const AppInfo& app, double px, double py) {
  const State* s = find_state(t, session, app);
  if (!s) return base::Error("no screenshot of this app yet; call computer_get_state first");
  if (!s->window_frame || !s->screenshot_scale)
    return base::Error("coordinates need a screenshot; call computer_get_state with screenshot: true");
  double sx = px / *s->screenshot_scale, sy = py / *s->screenshot_scale;
  // The captured area can be larger than the window when popups are included, so it takes
  // precedence over the window's frame.
  const Rect& f = s->shot_area ? *s->shot_area : *s->window_frame;
  if (sx >= 0 && sx <= f.w && sy >= 0 && sy <= f.h) return std::make_pair(f.x + sx, f.y + sy);
  return base::make_error("({:.0f}, {:.0f}) is outside the window's screenshot", px, py);
}

}  // namespace runner::computer
