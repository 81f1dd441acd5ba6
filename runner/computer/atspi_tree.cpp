#include "runner/computer/atspi_tree.h"

// Before the accessibility headers, which bring Xlib's macros.
#include "base/clock.h"

#include <atspi/atspi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/files/env.h"
#include "runner/computer/apps.h"

namespace runner::computer {

using base::ascii::iequals;

using nlohmann::json;

namespace {

// Every call to an app waits at most this long: a hung app costs that much.
constexpr int kCallTimeoutMs = 3000;
// Bounds on what one app may make us read.
constexpr int kMaxChildren = 5000;
constexpr int kMaxApps = 512;
constexpr int kMaxTextChars = 65536;
constexpr int kMaxPointDepth = 60;
// Element references kept before the table starts over (older numbers then
// answer as gone).
constexpr std::size_t kMaxRefs = 100000;

struct Err {
  GError* e = nullptr;
  ~Err() {
    if (e) g_error_free(e);
  }
  GError** out() {
    if (e) g_error_free(e), e = nullptr;
    return &e;
  }
  explicit operator bool() const { return e != nullptr; }
  // The code an action gives back for this failure.
  int code() const {
    if (!e) return kAxOk;
    std::string_view m = e->message ? e->message : "";
    if (m.find("UnknownObject") != m.npos || m.find("ServiceUnknown") != m.npos || m.find("UnknownMethod") != m.npos ||
        m.find("not exist") != m.npos || m.find("was not provided") != m.npos)
      return kAxInvalidElement;
    if (m.find("NoReply") != m.npos || m.find("Timeout") != m.npos || m.find("timed out") != m.npos ||
        m.find("not receive a reply") != m.npos)
      return kAxCannotComplete;
    return kAxFailure;
  }
};

template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* q) : p(q) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Ref() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct GStr {
  gchar* s = nullptr;
  explicit GStr(gchar* q) : s(q) {}
  ~GStr() { g_free(s); }
  std::optional<std::string> text() const { return s ? std::optional<std::string>(s) : std::nullopt; }
};

bool has_state(AtspiStateSet* s, AtspiStateType t) { return s && atspi_state_set_contains(s, t); }

bool is_text_role(AtspiRole r) {
  return r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_PASSWORD_TEXT ||
         r == ATSPI_ROLE_SPIN_BUTTON || r == ATSPI_ROLE_EDITBAR;
}

// An AT-SPI role as the outline's role (and subrole) words.
std::pair<std::string, std::optional<std::string>> ax_role(AtspiRole r, AtspiStateSet* st, const char* role_name) {
  using S = std::optional<std::string>;
  switch (r) {
    case ATSPI_ROLE_PUSH_BUTTON: return {"AXButton", S()};
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX: return {"AXCheckBox", S()};
    case ATSPI_ROLE_RADIO_BUTTON: return {"AXRadioButton", S()};
    case ATSPI_ROLE_PASSWORD_TEXT: return {"AXTextField", S("AXSecureTextField")};
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_EDITBAR:
      return {has_state(st, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField", S()};
    case ATSPI_ROLE_COMBO_BOX: return {"AXComboBox", S()};
    case ATSPI_ROLE_SLIDER: return {"AXSlider", S()};
    case ATSPI_ROLE_SPIN_BUTTON: return {"AXIncrementor", S()};
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW: return {"AXWindow", S()};
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER: return {"AXDialog", S()};
    case ATSPI_ROLE_MENU_BAR: return {"AXMenuBar", S()};
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU: return {"AXMenu", S()};
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return {"AXMenuItem", S()};
    case ATSPI_ROLE_PAGE_TAB: return {"AXRadioButton", S("AXTabButton")};
    case ATSPI_ROLE_PAGE_TAB_LIST: return {"AXTabGroup", S()};
    case ATSPI_ROLE_LINK: return {"AXLink", S()};
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return {"AXList", S()};
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TABLE_ROW: return {"AXRow", S()};
    case ATSPI_ROLE_TABLE: return {"AXTable", S()};
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return {"AXOutline", S()};
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TREE_ITEM: return {"AXCell", S()};
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return {"AXStaticText", S()};
    case ATSPI_ROLE_HEADING: return {"AXHeading", S()};
    case ATSPI_ROLE_TOOL_BAR: return {"AXToolbar", S()};
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME: return {"AXWebArea", S()};
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return {"AXImage", S()};
    case ATSPI_ROLE_SCROLL_PANE: return {"AXScrollArea", S()};
    case ATSPI_ROLE_SCROLL_BAR: return {"AXScrollBar", S()};
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR: return {"AXProgressIndicator", S()};
    case ATSPI_ROLE_DATE_EDITOR: return {"AXDateField", S()};
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_PARAGRAPH: return {"AXGroup", S()};
    default: break;
  }
  // Anything else: "AX" and the role name in words run together.
  std::string out = "AX";
  bool up = true;
  for (const char* c = role_name ? role_name : ""; *c; ++c) {
    if (*c == ' ' || *c == '_' || *c == '-') {
      up = true;
      continue;
    }
    char ch = *c;
    if (up && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    up = false;
    out += ch;
  }
  return {out == "AX" ? std::string() : out, S()};
}

bool contains(const Rect& r, double x, double y) { return r.x <= x && x < r.x + r.w && r.y <= y && y < r.y + r.h; }

bool control_role(const std::string& r) {
  return r == "AXButton" || r == "AXCheckBox" || r == "AXRadioButton" || r == "AXTextField" || r == "AXTextArea" ||
         r == "AXComboBox" || r == "AXSlider" || r == "AXIncrementor" || r == "AXMenuItem" || r == "AXLink" ||
         r == "AXDateField";
}

// A number as the outline writes it: integral values in decimal, others in
// the shortest form that reads back the same, without an exponent.
std::string number_text(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  if (v == std::floor(v) && std::fabs(v) < 9.2e18) return fmt::format("{}", static_cast<long long>(v));
  std::string s = fmt::format("{}", v);
  if (s.find('e') == std::string::npos) return s;
  for (int p = 1; p <= 40; ++p) {
    std::string f = fmt::format("{:.{}f}", v, p);
    if (std::strtod(f.c_str(), nullptr) == v) return f;
  }
  return s;
}

// The press-like actions that the outline's press stands for, in the order
// they are taken; a text field's "activate" (its Enter key) is not one.
// Toolkits spell these differently (GTK "click", Qt "Press", "ShowMenu"), so
// they are compared without case, spaces, dashes or underscores.
constexpr std::string_view kPressNames[] = {"click", "press", "toggle", "jump", "activate"};
constexpr std::string_view kMenuNames[] = {"showmenu", "popup", "menu"};

bool same_action(std::string_view native, std::string_view word) {
  std::size_t j = 0;
  for (char c : native) {
    if (c == ' ' || c == '-' || c == '_') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (j >= word.size() || word[j] != c) return false;
    ++j;
  }
  return j == word.size();
}

}  // namespace

struct AtspiTree::Impl {
  Ref<AtspiAccessible> desktop;
  std::unordered_map<ElemId, AtspiAccessible*> by_id;
  std::unordered_map<AtspiAccessible*, ElemId> by_ptr;
  std::uint64_t counter = 0;
  // GTK 4 on X11 gives positions inside the surface an element is drawn on
  // (its window, or a popover's own window, which it places at the popover's
  // button) and never sets "showing": the elements of such a window carry
  // their surface's place on the screen, and "visible" stands for "showing"
  // (the walker keeps what lies inside the window's bounds). The place is the
  // one owner of the conversion: positions read go to the screen through it,
  // points asked about come back through it.
  struct Place {
    double dx = 0, dy = 0;
    // A window's or a popover's own element, where a look-up at a point starts.
    bool surface = false, popover = false;
    // The app's popup windows on the screen when the window was read.
    std::shared_ptr<const std::vector<Rect>> popups;
    Rect to_screen(Rect r) const { return {r.x + dx, r.y + dy, r.w, r.h}; }
    std::pair<double, double> to_toolkit(double x, double y) const { return {x - dx, y - dy}; }
    // The place of a surface the toolkit reports at `toolkit` and the screen
    // shows at `screen`: the X window may hold a border around the toolkit's
    // surface, which then sits in its middle.
    static Place of_surface(const Rect& screen, const Rect& toolkit) {
      Place p;
      p.dx = screen.x + (screen.w - toolkit.w) / 2 - toolkit.x;
      p.dy = screen.y + (screen.h - toolkit.h) / 2 - toolkit.y;
      p.surface = true;
      return p;
    }
  };
  std::unordered_map<AtspiAccessible*, Place> places;

  ~Impl() { drop_all(); }
  void drop_all() {
    for (auto& [id, p] : by_id) g_object_unref(p);
    by_id.clear();
    by_ptr.clear();
    places.clear();
  }
  // Whether the element's app answers a call now (one the library keeps no
  // copy of).
  static bool alive(AtspiAccessible* a) {
    Err err;
    GHashTable* attrs = atspi_accessible_get_attributes(a, err.out());
    if (attrs) g_hash_table_unref(attrs);
    return !err;
  }
  const Place* place_of(AtspiAccessible* a) {
    auto it = places.find(a);
    return it == places.end() ? nullptr : &it->second;
  }
  static bool window_relative(AtspiAccessible* app) {
    Err err;
    GStr kit(atspi_accessible_get_toolkit_name(app, err.out()));
    if (err || !kit.s || std::string_view(kit.s) != "GTK") return false;
    GStr version(atspi_accessible_get_toolkit_version(app, err.out()));
    return !err && version.s && std::string_view(version.s).starts_with("4.");
  }

  // Takes a reference: the table holds it from now on.
  ElemId adopt(AtspiAccessible* a) {
    if (!a) return 0;
    auto it = by_ptr.find(a);
    if (it != by_ptr.end()) {
      g_object_unref(a);
      return it->second;
    }
    if (by_id.size() >= kMaxRefs) drop_all();
    ElemId id = kElemBit | ++counter;
    by_id.emplace(id, a);
    by_ptr.emplace(a, id);
    return id;
  }
  AtspiAccessible* of(ElemId e) {
    auto it = by_id.find(e);
    return it == by_id.end() ? nullptr : it->second;
  }

  // Lets queued bus messages (cache updates of the library) run.
  void pump() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  std::vector<Ref<AtspiAccessible>> children(AtspiAccessible* a, int bound) {
    std::vector<Ref<AtspiAccessible>> out;
    Err err;
    int n = atspi_accessible_get_child_count(a, err.out());
    if (err || n <= 0) return out;
    n = std::min(n, bound);
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, err.out());
      if (err || !c) continue;
      out.emplace_back(c);
    }
    return out;
  }

  std::vector<Ref<AtspiAccessible>> apps_of(std::int32_t pid) {
    std::vector<Ref<AtspiAccessible>> out;
    for (int pass = 0; pass < 2 && out.empty(); ++pass) {
      if (pass == 1 && !refresh_desktop()) break;
      for (auto& app : children(desktop.get(), kMaxApps)) {
        Err err;
        guint p = atspi_accessible_get_process_id(app.get(), err.out());
        if (!err && static_cast<std::int32_t>(p) == pid) out.push_back(std::move(app));
      }
    }
    return out;
  }
  // The library keeps the list of apps from the registry's signals; an app
  // that joined while we connected can be missing from it for good. When an
  // app is not found, the list is read again (at most once a second).
  std::chrono::steady_clock::time_point refreshed{};
  bool refresh_desktop() {
    auto now = base::Clock::system()->now();
    if (now - refreshed < std::chrono::seconds(1)) return false;
    refreshed = now;
    atspi_accessible_clear_cache(desktop.get());
    return true;
  }

  std::optional<Rect> extents(AtspiAccessible* a) {
    Ref<AtspiComponent> c(atspi_accessible_get_component_iface(a));
    if (!c) return std::nullopt;
    Err err;
    AtspiRect* r = atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, err.out());
    if (err || !r) return std::nullopt;
    Rect out{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
             static_cast<double>(r->height)};
    g_free(r);
    return out;
  }

  // The deepest element under the point from `top` down (a reference the
  // caller takes), or none when `top` holds nothing there. The point is in
  // the toolkit's coordinates.
  AtspiAccessible* deepest_at(AtspiAccessible* top, double x, double y) {
    Ref<AtspiAccessible> cur(static_cast<AtspiAccessible*>(g_object_ref(top)));
    for (int depth = 0; depth < kMaxPointDepth; ++depth) {
      Ref<AtspiComponent> c(atspi_accessible_get_component_iface(cur.get()));
      if (!c) break;
      Err err;
      // Screen coordinates: GTK 4 takes any type as its window's.
      AtspiAccessible* next = atspi_component_get_accessible_at_point(
          c.get(), static_cast<gint>(std::floor(x)), static_cast<gint>(std::floor(y)), ATSPI_COORD_TYPE_SCREEN, err.out());
      if (err || !next) break;
      if (next == cur.get()) {
        g_object_unref(next);
        break;
      }
      cur = Ref<AtspiAccessible>(next);
    }
    if (cur.get() == top) return nullptr;
    return std::exchange(cur.p, nullptr);
  }
  // The look-up at a screen point in a GTK 4 app: on the popover or window
  // the outline placed there, through the same place back to the toolkit's
  // coordinates; what it finds carries that place.
  ElemId at_point_on_surfaces(std::int32_t pid, double x, double y) {
    AtspiAccessible* best = nullptr;
    Place best_place;
    for (auto& [a, place] : places) {
      if (!place.surface || (best && best_place.popover && !place.popover)) continue;
      Err err;
      if (static_cast<std::int32_t>(atspi_accessible_get_process_id(a, err.out())) != pid || err) continue;
      if (place.popover) {
        // A closed popover keeps its elements and its last place.
        Ref<AtspiStateSet> st(atspi_accessible_get_state_set(a));
        if (!has_state(st.get(), ATSPI_STATE_VISIBLE)) continue;
      }
      auto e = extents(a);
      if (!e || !contains(place.to_screen(*e), x, y)) continue;
      best = a;
      best_place = place;
    }
    if (!best) return 0;
    auto [tx, ty] = best_place.to_toolkit(x, y);
    AtspiAccessible* found = deepest_at(best, tx, ty);
    if (!found) return 0;
    ElemId id = adopt(found);
    Place inherited = best_place;
    inherited.surface = inherited.popover = false;
    if (AtspiAccessible* held = of(id)) places[held] = std::move(inherited);
    return id;
  }

  std::optional<std::string> text_of(AtspiAccessible* a) {
    Ref<AtspiText> t(atspi_accessible_get_text_iface(a));
    if (!t) return std::nullopt;
    Err err;
    int n = atspi_text_get_character_count(t.get(), err.out());
    if (err) return std::nullopt;
    if (n <= 0) return std::string();
    GStr s(atspi_text_get_text(t.get(), 0, std::min(n, kMaxTextChars), err.out()));
    if (err) return std::nullopt;
    return s.text().value_or("");
  }

  // A menu item's shortcut from its action's key binding ("mnemonic;path;
  // accelerator", e.g. ";;<Primary>s"): its key, upper-cased, and the menu
  // modifier bits (Shift 1, Alt 2; 8 when Control, the command key's role on
  // this desktop, is not held).
  std::optional<std::pair<std::string, int>> accelerator(AtspiAccessible* a) {
    Ref<AtspiAction> act(atspi_accessible_get_action_iface(a));
    if (!act) return std::nullopt;
    Err err;
    GStr kb(atspi_action_get_key_binding(act.get(), 0, err.out()));
    if (err || !kb.s) return std::nullopt;
    std::string_view text = kb.s;
    auto last = text.rfind(';');
    std::string_view accel = last == std::string_view::npos ? text : text.substr(last + 1);
    int mods = 8;
    while (!accel.empty() && accel.front() == '<') {
      auto close = accel.find('>');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view m = accel.substr(1, close - 1);
      if (m == "Primary" || m == "Control" || m == "Ctrl") mods &= ~8;
      else if (m == "Shift") mods |= 1;
      else if (m == "Alt" || m == "Mod1") mods |= 2;
      accel.remove_prefix(close + 1);
    }
    if (accel.size() != 1) return std::nullopt;
    char c = accel.front();
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return std::make_pair(std::string(1, c), mods);
  }

  // Native action names, and the outline's names for them (press first).
  std::vector<std::pair<std::string, int>> actions(AtspiAccessible* a, int& rc, AtspiRole role) {
    std::vector<std::pair<std::string, int>> out;
    rc = kAxOk;
    Ref<AtspiAction> act(atspi_accessible_get_action_iface(a));
    if (!act) return out;
    Err err;
    int n = atspi_action_get_n_actions(act.get(), err.out());
    if (err) {
      rc = err.code();
      return out;
    }
    std::vector<std::string> names;
    for (int i = 0; i < std::min(n, 64); ++i) {
      GStr s(atspi_action_get_action_name(act.get(), i, err.out()));
      names.push_back(err ? std::string() : s.text().value_or(""));
    }
    auto find = [&](std::string_view want) -> int {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (same_action(names[i], want)) return static_cast<int>(i);
      return -1;
    };
    std::vector<bool> taken(names.size(), false);
    for (std::string_view p : kPressNames) {
      if (p == "activate" && is_text_role(role)) continue;
      if (int i = find(p); i >= 0) {
        out.emplace_back("AXPress", i);
        taken[static_cast<std::size_t>(i)] = true;
        break;
      }
    }
    for (std::string_view m : kMenuNames)
      if (int i = find(m); i >= 0) {
        out.emplace_back("AXShowMenu", i);
        taken[static_cast<std::size_t>(i)] = true;
        break;
      }
    for (std::size_t i = 0; i < names.size(); ++i)
      if (!taken[i] && !names[i].empty()) out.emplace_back(names[i], static_cast<int>(i));
    return out;
  }
};

AtspiTree::AtspiTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AtspiTree::~AtspiTree() = default;

base::Result<std::unique_ptr<AtspiTree>> AtspiTree::connect() {
  // Without any bus address the library would start a bus of its own through
  // X11 autolaunch; that bus would have no apps on it and outlive us.
  bool any_bus = false;
  for (const char* k : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(k); v && *v) any_bus = true;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    if (base::files::path_exists(std::filesystem::path(rt) / "bus")) any_bus = true;
  }
  if (!any_bus) return base::Error("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", fmt::format("unix:path={}/bus", rt).c_str(), 0);
  }
  int rc = atspi_init();
  if (rc != 0 && rc != 1) return base::make_error("the accessibility bus cannot be reached (at-spi error {})", rc);
  atspi_set_timeout(kCallTimeoutMs, 15000);
  auto impl = std::make_unique<Impl>();
  impl->desktop = Ref<AtspiAccessible>(atspi_get_desktop(0));
  if (!impl->desktop) return base::Error("the accessibility bus has no desktop");
  // The library's cache stays: it is kept current by the apps' change
  // events, which it reads before each reply (turning it off makes those
  // event handlers call the app from inside the bus dispatch, and hang).
  return std::unique_ptr<AtspiTree>(new AtspiTree(std::move(impl)));
}

std::optional<std::string> AtspiTree::unreachable() {
  impl_->pump();
  Err err;
  int n = atspi_accessible_get_child_count(impl_->desktop.get(), err.out());
  if (!err && n <= 0 && impl_->refresh_desktop()) n = atspi_accessible_get_child_count(impl_->desktop.get(), err.out());
  if (err)
    return fmt::format("the accessibility bus does not answer ({})", err.e->message ? err.e->message : "no reason given");
  if (n <= 0)
    return std::string("the accessibility bus lists no app (apps started without accessibility support are not on it)");
  return std::nullopt;
}

ElemId AtspiTree::window_root(std::int32_t pid, const std::optional<std::string>& title,
                              const std::optional<Rect>& frame, const std::vector<Rect>& popups) {
  impl_->pump();
  AtspiAccessible* best = nullptr;
  bool best_window_relative = false;
  double best_score = 0;
  std::vector<Ref<AtspiAccessible>> keep;
  for (auto& app : impl_->apps_of(pid)) {
    bool window_relative = Impl::window_relative(app.get());
    for (auto& top : impl_->children(app.get(), 256)) {
      Err err;
      AtspiRole r = atspi_accessible_get_role(top.get(), err.out());
      if (err) continue;
      if (r != ATSPI_ROLE_FRAME && r != ATSPI_ROLE_WINDOW && r != ATSPI_ROLE_DIALOG && r != ATSPI_ROLE_ALERT &&
          r != ATSPI_ROLE_FILE_CHOOSER)
        continue;
      double score = 1;
      GStr name(atspi_accessible_get_name(top.get(), err.out()));
      if (!err && title && name.s && *title == name.s) score += 100;
      if (frame) {
        if (auto e = impl_->extents(top.get())) {
          double d = std::fabs(e->x - frame->x) + std::fabs(e->y - frame->y) + std::fabs(e->w - frame->w) +
                     std::fabs(e->h - frame->h);
          score += 50.0 / (1.0 + d);
        }
      }
      Ref<AtspiStateSet> st(atspi_accessible_get_state_set(top.get()));
      if (has_state(st.get(), ATSPI_STATE_SHOWING)) score += 10;
      if (score > best_score) {
        best_score = score;
        best = top.get();
        best_window_relative = window_relative;
      }
      keep.push_back(std::move(top));
    }
  }
  if (!best) return 0;
  ElemId id = impl_->adopt(static_cast<AtspiAccessible*>(g_object_ref(best)));
  if (frame && best_window_relative)
    if (auto e = impl_->extents(best)) {
      Impl::Place p = Impl::Place::of_surface(*frame, *e);
      p.popups = std::make_shared<const std::vector<Rect>>(popups);
      impl_->places[best] = std::move(p);
    }
  return id;
}

ElemId AtspiTree::menu_bar(std::int32_t pid) {
  impl_->pump();
  for (auto& app : impl_->apps_of(pid)) {
    // Breadth first through the top of each window, where menu bars are.
    std::vector<std::pair<Ref<AtspiAccessible>, int>> queue;
    for (auto& top : impl_->children(app.get(), 256)) queue.emplace_back(std::move(top), 0);
    for (std::size_t i = 0; i < queue.size() && i < 2000; ++i) {
      AtspiAccessible* a = queue[i].first.get();
      Err err;
      if (atspi_accessible_get_role(a, err.out()) == ATSPI_ROLE_MENU_BAR && !err)
        return impl_->adopt(static_cast<AtspiAccessible*>(g_object_ref(a)));
      if (queue[i].second >= 4) continue;
      int depth = queue[i].second;
      for (auto& c : impl_->children(a, 64)) queue.emplace_back(std::move(c), depth + 1);
    }
  }
  return 0;
}

ElemId AtspiTree::focused(std::int32_t pid) {
  for (auto& app : impl_->apps_of(pid)) {
    Ref<AtspiCollection> coll(atspi_accessible_get_collection_iface(app.get()));
    if (!coll) continue;
    GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    AtspiStateType f = ATSPI_STATE_FOCUSED;
    g_array_append_val(states, f);
    Ref<AtspiStateSet> set(atspi_state_set_new(states));
    g_array_free(states, TRUE);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(set.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                  ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                  nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    Err err;
    GArray* found = atspi_collection_get_matches(coll.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                 TRUE, err.out());
    ElemId out = 0;
    if (found) {
      for (guint i = 0; i < found->len; ++i) {
        AtspiAccessible* a = g_array_index(found, AtspiAccessible*, i);
        if (!out && a) out = impl_->adopt(a);
        else if (a) g_object_unref(a);
      }
      g_array_free(found, TRUE);
    }
    if (out) return out;
  }
  return 0;
}

ElemId AtspiTree::at_point(std::int32_t pid, double x, double y) {
  impl_->pump();
  for (auto& app : impl_->apps_of(pid)) {
    if (Impl::window_relative(app.get())) {
      if (ElemId e = impl_->at_point_on_surfaces(pid, x, y)) return e;
      continue;
    }
    for (auto& top : impl_->children(app.get(), 256)) {
      auto e = impl_->extents(top.get());
      if (!e || !contains(*e, x, y)) continue;
      if (AtspiAccessible* found = impl_->deepest_at(top.get(), x, y)) return impl_->adopt(found);
    }
  }
  return 0;
}

std::optional<Attrs> AtspiTree::attributes(ElemId e) {
  AtspiAccessible* a = impl_->of(e);
  if (!a) return std::nullopt;
  Err err;
  AtspiRole role = atspi_accessible_get_role(a, err.out());
  if (err) return std::nullopt;
  Ref<AtspiStateSet> st(atspi_accessible_get_state_set(a));
  if (has_state(st.get(), ATSPI_STATE_DEFUNCT)) return std::nullopt;
  GStr role_name(atspi_accessible_get_role_name(a, err.out()));
  Attrs out;
  std::tie(out.role, out.subrole) = ax_role(role, st.get(), role_name.s);
  GStr name(atspi_accessible_get_name(a, err.out()));
  std::optional<std::string> n = err ? std::nullopt : name.text();
  GStr desc(atspi_accessible_get_description(a, err.out()));
  if (!err && desc.s && *desc.s) out.description = desc.text();
  if (out.role == "AXStaticText") {
    out.value = n;
  } else {
    if (n && !n->empty()) out.title = n;
    if (out.role == "AXCheckBox" || out.role == "AXRadioButton") {
      bool on = has_state(st.get(), ATSPI_STATE_CHECKED) || has_state(st.get(), ATSPI_STATE_PRESSED);
      out.value.emplace(1, on ? '1' : '0');
    } else if (Ref<AtspiValue> v(atspi_accessible_get_value_iface(a)); v && !is_text_role(role)) {
      double cur = atspi_value_get_current_value(v.get(), err.out());
      if (!err) {
        out.value = number_text(cur);
        out.value_is_number = true;
      }
    } else if (is_text_role(role) || out.role == "AXComboBox") {
      out.value = impl_->text_of(a);
      if (!out.value && out.role == "AXComboBox") out.value = n;
      if (is_text_role(role)) {
        GHashTable* attrs = atspi_accessible_get_attributes(a, err.out());
        if (attrs) {
          // GTK says "placeholder-text", Chromium "placeholder"; a web page's
          // field named only by its placeholder gives it as its name.
          for (const char* key : {"placeholder-text", "placeholder"})
            if (auto* p = static_cast<const char*>(g_hash_table_lookup(attrs, key)); p && *p && !out.placeholder)
              out.placeholder = std::string(p);
          auto* from = static_cast<const char*>(g_hash_table_lookup(attrs, "name-from"));
          if (from && std::string_view(from) == "placeholder" && out.title) {
            if (!out.placeholder) out.placeholder = out.title;
            if (out.placeholder == out.title) out.title.reset();
          }
          g_hash_table_unref(attrs);
        }
      }
    }
  }
  bool enabled = has_state(st.get(), ATSPI_STATE_ENABLED) || has_state(st.get(), ATSPI_STATE_SENSITIVE);
  out.enabled = enabled || !control_role(out.role);
  out.focused = has_state(st.get(), ATSPI_STATE_FOCUSED);
  out.selected = has_state(st.get(), ATSPI_STATE_SELECTED) && out.role != "AXTextField" && out.role != "AXTextArea";
  out.frame = impl_->extents(a);
  std::optional<Impl::Place> place;
  if (const Impl::Place* p = impl_->place_of(a)) place = *p;
  if (out.frame && place && !place->surface && place->popups)
    // A popover lies on a popup window of its own, of its very size.
    for (const Rect& s : *place->popups)
      if (std::fabs(s.w - out.frame->w) <= 1 && std::fabs(s.h - out.frame->h) <= 1) {
        auto popups = place->popups;
        place = Impl::Place::of_surface(s, *out.frame);
        place->popover = true;
        place->popups = std::move(popups);
        impl_->places[a] = *place;
        break;
      }
  if (out.frame && place) out.frame = place->to_screen(*out.frame);
  bool showing = has_state(st.get(), ATSPI_STATE_SHOWING) || (place && has_state(st.get(), ATSPI_STATE_VISIBLE));
  // An element that is not on screen (a closed menu's items) lists nothing of
  // its own, yet its children stay reachable for the menu search.
  if (out.frame && !showing) out.frame->w = out.frame->h = 0;
  for (auto& c : impl_->children(a, kMaxChildren)) {
    AtspiAccessible* p = c.get();
    c.p = nullptr;
    ElemId id = impl_->adopt(p);
    if (place)
      if (AtspiAccessible* held = impl_->of(id)) {
        Impl::Place inherited = *place;
        inherited.surface = inherited.popover = false;
        impl_->places[held] = std::move(inherited);
      }
    out.children.push_back(id);
  }
  return out;
}

ElemId AtspiTree::parent(ElemId e) {
  AtspiAccessible* a = impl_->of(e);
  if (!a) return 0;
  Err err;
  AtspiAccessible* p = atspi_accessible_get_parent(a, err.out());
  if (err || !p) return 0;
  Err rerr;
  AtspiRole r = atspi_accessible_get_role(p, rerr.out());
  // The app and the desktop are not elements of a window.
  if (r == ATSPI_ROLE_APPLICATION || r == ATSPI_ROLE_DESKTOP_FRAME) {
    g_object_unref(p);
    return 0;
  }
  return impl_->adopt(p);
}

std::optional<json> AtspiTree::get(ElemId e, const std::string& attr) {
  AtspiAccessible* a = impl_->of(e);
  if (!a) return std::nullopt;
  Err err;
  if (attr == "AXSelected" || attr == "AXFocused") {
    Ref<AtspiStateSet> st(atspi_accessible_get_state_set(a));
    if (!st) return std::nullopt;
    return json(has_state(st.get(), attr == "AXSelected" ? ATSPI_STATE_SELECTED : ATSPI_STATE_FOCUSED));
  }
  if (attr == "AXValue") {
    AtspiRole role = atspi_accessible_get_role(a, err.out());
    if (Ref<AtspiValue> v(atspi_accessible_get_value_iface(a)); v && !is_text_role(role)) {
      double cur = atspi_value_get_current_value(v.get(), err.out());
      if (!err) return json(cur);
    }
    if (auto t = impl_->text_of(a)) return json(*t);
    return std::nullopt;
  }
  if (attr == "AXMenuItemCmdChar" || attr == "AXMenuItemCmdModifiers") {
    auto accel = impl_->accelerator(a);
    if (!accel) return std::nullopt;
    if (attr == "AXMenuItemCmdChar") return json(accel->first);
    return json(accel->second);
  }
  if (attr == "AXNumberOfCharacters") {
    Ref<AtspiText> t(atspi_accessible_get_text_iface(a));
    if (!t) return std::nullopt;
    int n = atspi_text_get_character_count(t.get(), err.out());
    if (err) return std::nullopt;
    return json(n);
  }
  return std::nullopt;
}

bool AtspiTree::settable(ElemId e, const std::string& attr) {
  AtspiAccessible* a = impl_->of(e);
  if (!a) return false;
  Ref<AtspiStateSet> st(atspi_accessible_get_state_set(a));
  Err err;
  AtspiRole role = atspi_accessible_get_role(a, err.out());
  bool editable = has_state(st.get(), ATSPI_STATE_EDITABLE) && Ref<AtspiEditableText>(atspi_accessible_get_editable_text_iface(a));
  if (attr == "AXValue")
    return editable || (!is_text_role(role) && Ref<AtspiValue>(atspi_accessible_get_value_iface(a)));
  if (attr == "AXSelectedText") return editable;
  if (attr == "AXSelectedTextRange") return bool(Ref<AtspiText>(atspi_accessible_get_text_iface(a)));
  if (attr == "AXFocused")
    return has_state(st.get(), ATSPI_STATE_FOCUSABLE) && Ref<AtspiComponent>(atspi_accessible_get_component_iface(a));
  if (attr == "AXSelected") {
    if (!has_state(st.get(), ATSPI_STATE_SELECTABLE)) return false;
    AtspiAccessible* p = atspi_accessible_get_parent(a, err.out());
    if (!p) return false;
    Ref<AtspiAccessible> parent(p);
    return bool(Ref<AtspiSelection>(atspi_accessible_get_selection_iface(p)));
  }
  return false;
}

int AtspiTree::set(ElemId e, const std::string& attr, const json& value) {
  AtspiAccessible* a = impl_->of(e);
  if (!a) return kAxInvalidElement;
  Err err;
  auto done = [&](gboolean ok) { return err ? err.code() : ok ? kAxOk : kAxFailure; };
  if (attr == "AXFocused") {
    if (!value.is_boolean() || !value.get<bool>()) return kAxFailure;
    Ref<AtspiComponent> c(atspi_accessible_get_component_iface(a));
    if (!c) return kAxFailure;
    return done(atspi_component_grab_focus(c.get(), err.out()));
  }
  if (attr == "AXValue") {
    AtspiRole role = atspi_accessible_get_role(a, err.out());
    if (value.is_number() && !is_text_role(role)) {
      Ref<AtspiValue> v(atspi_accessible_get_value_iface(a));
      if (!v) return kAxFailure;
      return done(atspi_value_set_current_value(v.get(), value.get<double>(), err.out()));
    }
    Ref<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(a));
    if (!et) return kAxFailure;
    std::string text = value.is_string() ? value.get<std::string>() : value.is_number() ? number_text(value.get<double>()) : "";
    return done(atspi_editable_text_set_text_contents(et.get(), text.c_str(), err.out()));
  }
  if (attr == "AXSelectedText") {
    if (!value.is_string()) return kAxFailure;
    std::string text = value.get<std::string>();
    Ref<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(a));
    Ref<AtspiText> t(atspi_accessible_get_text_iface(a));
    if (!et || !t) return kAxFailure;
    int at = atspi_text_get_caret_offset(t.get(), err.out());
    if (err) return err.code();
    int sels = atspi_text_get_n_selections(t.get(), err.out());
    if (!err && sels > 0) {
      AtspiRange* r = atspi_text_get_selection(t.get(), 0, err.out());
      if (r && r->end_offset > r->start_offset) {
        int start = r->start_offset, end = r->end_offset;
        g_free(r);
        if (!atspi_editable_text_delete_text(et.get(), start, end, err.out())) return err ? err.code() : kAxFailure;
        at = start;
      } else if (r) {
        g_free(r);
      }
    }
    if (at < 0) at = 0;
    return done(atspi_editable_text_insert_text(et.get(), at, text.c_str(), static_cast<gint>(text.size()), err.out()));
  }
  if (attr == "AXSelectedTextRange") {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() || !value[1].is_number_integer())
      return kAxFailure;
    Ref<AtspiText> t(atspi_accessible_get_text_iface(a));
    if (!t) return kAxFailure;
    int start = value[0].get<int>(), end = start + value[1].get<int>();
    int sels = atspi_text_get_n_selections(t.get(), err.out());
    if (!err && sels > 0) return done(atspi_text_set_selection(t.get(), 0, start, end, err.out()));
    return done(atspi_text_add_selection(t.get(), start, end, err.out()));
  }
  if (attr == "AXSelected") {
    if (!value.is_boolean() || !value.get<bool>()) return kAxFailure;
    AtspiAccessible* p = atspi_accessible_get_parent(a, err.out());
    if (!p) return err ? err.code() : kAxFailure;
    Ref<AtspiAccessible> parent(p);
    Ref<AtspiSelection> sel(atspi_accessible_get_selection_iface(p));
    int index = atspi_accessible_get_index_in_parent(a, err.out());
    if (!sel || err || index < 0) return err ? err.code() : kAxFailure;
    return done(atspi_selection_select_child(sel.get(), index, err.out()));
  }
  return kAxFailure;
}

int AtspiTree::action_names(ElemId e, std::vector<std::string>& out) {
  AtspiAccessible* a = impl_->of(e);
  if (!a) return kAxInvalidElement;
  Err err;
  AtspiRole role = atspi_accessible_get_role(a, err.out());
  if (err) return err.code();
  int rc = kAxOk;
  for (auto& [name, index] : impl_->actions(a, rc, role)) out.push_back(name);
  return rc;
}

int AtspiTree::perform(ElemId e, const std::string& action) {
  AtspiAccessible* a = impl_->of(e);
  if (!a) return kAxInvalidElement;
  Err err;
  AtspiRole role = atspi_accessible_get_role(a, err.out());
  if (err) return err.code();
  int rc = kAxOk;
  for (auto& [name, index] : impl_->actions(a, rc, role)) {
    if (!iequals(name, action)) continue;
    Ref<AtspiAction> act(atspi_accessible_get_action_iface(a));
    if (!act) return kAxFailure;
    gboolean ok = atspi_action_do_action(act.get(), index, err.out());
    // Qt answers an action only once it has run: a press that opens a modal
    // dialog gets no answer while the dialog is up, yet it was performed.
    if (err && err.code() == kAxCannotComplete && Impl::alive(a)) return kAxOk;
    return err ? err.code() : ok ? kAxOk : kAxFailure;
  }
  return rc != kAxOk ? rc : kAxFailure;
}

}  // namespace runner::computer
