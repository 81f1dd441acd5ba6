// Computer use on Debian's own apps, tried as a person would: GTK 4
// (gnome-calculator, gnome-text-editor), GTK 3 (Mousepad), Firefox, on the
// real desktop of atspi_desktop.h. Each case is a way the tools once did
// something else than they said.
#include "base/base64.h"
#include "runner/computer/tests/atspi_desktop.h"

namespace {

using namespace runner::computer::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
namespace fs = std::filesystem;

struct Rgb {
  std::vector<unsigned char> px;
  int w = 0, h = 0;
  // The mean of each channel over [x0, x1) x [y0, y1), clipped to the picture.
  std::array<double, 3> mean(int x0, int y0, int x1, int y1) const {
    std::array<double, 3> sum{};
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x, ++n)
        for (int c = 0; c < 3; ++c) sum[c] += px[(static_cast<std::size_t>(y) * w + x) * 3 + c];
    for (double& s : sum) s = n ? s / n : -1;
    return sum;
  }
};

Rgb screenshot_of(const json& state) {
  Rgb out;
  std::string jpeg = base::base64::decode(state["result"]["images"][0]["data"].get<std::string>()).value_or("");
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(jpeg.size()), &out.w, &out.h, &sub, &space) == 0) {
    out.px.resize(static_cast<std::size_t>(out.w) * out.h * 3);
    if (tjDecompress2(tj, data, static_cast<unsigned long>(jpeg.size()), out.px.data(), out.w, 0, out.h, TJPF_RGB, 0))
      out = Rgb{};
  }
  tjDestroy(tj);
  return out;
}

// A connection to the test desktop's X server, for what the person sees.
struct Screen {
  Display* x = XOpenDisplay(g_desk->display.c_str());
  ~Screen() {
    if (x) XCloseDisplay(x);
  }
  // The window's place on the screen.
  std::pair<int, int> origin(Window w) {
    int wx = 0, wy = 0;
    Window child;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &wx, &wy, &child);
    return {wx, wy};
  }
  std::pair<int, int> size(Window w) {
    XWindowAttributes wa{};
    XGetWindowAttributes(x, w, &wa);
    return {wa.width, wa.height};
  }
  // Moves (and with a width, sizes) a managed window through the window
  // manager, as a person drags it, until it is there.
  bool move(Window w, int px, int py, int width = 0, int height = 0) {
    return corvane_testing::eventually(
        [&] {
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.window = w;
          ev.xclient.message_type = XInternAtom(x, "_NET_MOVERESIZE_WINDOW", False);
          ev.xclient.format = 32;
          // x and y (and width and height) of the client itself (static
          // gravity), from a pager.
          ev.xclient.data.l[0] = StaticGravity | (1 << 8) | (1 << 9) | (width ? (1 << 10) | (1 << 11) : 0) | (2 << 12);
          ev.xclient.data.l[1] = px;
          ev.xclient.data.l[2] = py;
          ev.xclient.data.l[3] = width;
          ev.xclient.data.l[4] = height;
          XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
          XSync(x, False);
          return corvane_testing::eventually(
              [&] {
                return origin(w) == std::make_pair(px, py) && (!width || size(w) == std::make_pair(width, height));
              },
              2s, 20ms);
        },
        10s, 0ms);
  }
  // The overlay's panel once it is on the screen (its place and size).
  std::optional<XWindowAttributes> overlay() {
    std::optional<XWindowAttributes> out;
    corvane_testing::eventually(
        [&] {
          Window r, p, *kids = nullptr;
          unsigned n = 0;
          if (!XQueryTree(x, DefaultRootWindow(x), &r, &p, &kids, &n)) return false;
          for (unsigned i = 0; i < n; ++i) {
            char* name = nullptr;
            XWindowAttributes wa;
            if (!XFetchName(x, kids[i], &name) || !name) continue;
            bool ours = std::string(name) == "computer use";
            XFree(name);
            if (ours && XGetWindowAttributes(x, kids[i], &wa) && wa.map_state == IsViewable) out = wa;
          }
          if (kids) XFree(kids);
          return out.has_value();
        },
        10s, 20ms);
    return out;
  }
};

class Apps : public Atspi {
 protected:
  // The display of gnome-calculator shows `value`.
  bool calculator_shows(HelperPipe& h, const std::string& id, const std::string& value) {
    return corvane_testing::eventually(
        [&] {
          json now = tool(h, id, "computer_get_state", {{"screenshot", false}});
          return now["result"]["tree"].get<std::string>().find("value=\"" + value + "\"") != std::string::npos;
        },
        10s, 200ms);
  }
  // gnome-calculator with "7" pressed by the pointer, by its element: its
  // id, its window and where on the window the pointer pressed the 7 (the
  // key's place, found without the look-up at a point).
  struct Calculator {
    std::string id;
    Window win = 0;
    int seven_x = 0, seven_y = 0;
  };
  Calculator calculator_with_seven(HelperPipe& h, Screen& screen) {
    Calculator c;
    json st = calculator_state(h, c.id);
    EXPECT_EQ(st["ok"], true) << st.dump();
    if (st["ok"] != true) return c;
    c.win = static_cast<Window>(st["result"]["window"]["id"].get<std::uint64_t>());
    json fg = tool(h, c.id, "computer_click",
                   {{"element", number_of(st["result"]["tree"], "button \"7")}, {"foreground", true}, {"return_state", false}});
    EXPECT_EQ(fg["ok"], true) << fg.dump();
    auto [px, py] = Pointer(g_desk->display).where();
    auto [wx, wy] = screen.origin(c.win);
    c.seven_x = px - wx;
    c.seven_y = py - wy;
    EXPECT_TRUE(calculator_shows(h, c.id, "7")) << "the pointer missed the 7";
    return c;
  }
};

// GTK 4 gives positions inside its window: a click at a screenshot's point
// presses the key drawn there, wherever the window is on the screen.
TEST_F(Apps, Gtk4PointClicksPressTheKeyUnderThePointWhereverTheWindowIs) {
  REAL_PROGRAM(app, {"/usr/bin/gnome-calculator"}, {{"GSETTINGS_BACKEND", "memory"}});
  auto h = helper();
  Screen screen;
  auto [id, win, kx, ky] = calculator_with_seven(*h, screen);
  ASSERT_NE(win, 0u);

  std::string shown = "7";
  for (auto [x, y] : {std::pair{0, 100}, std::pair{50, 50}, std::pair{400, 120}}) {
    SCOPED_TRACE(testing::Message() << "the window at (" << x << ", " << y << ")");
    ASSERT_TRUE(screen.move(win, x, y));
    json shot = tool(*h, id, "computer_get_state", json::object());
    ASSERT_EQ(shot["ok"], true) << shot.dump();
    double scale = shot["result"]["screenshot"]["scale"];
    json at = tool(*h, id, "computer_click", {{"x", kx * scale}, {"y", ky * scale}, {"return_state", false}});
    ASSERT_EQ(at["ok"], true) << at.dump();
    EXPECT_THAT(at["result"]["done"].get<std::string>(), HasSubstr("at that point"));
    shown += "7";
    EXPECT_TRUE(calculator_shows(*h, id, shown)) << "another key was pressed: " << at.dump();
  }
}

// The agent's own foreground click on an element under the overlay's Stop
// reaches the app, and is not taken for the person's Stop.
TEST_F(Apps, TheAgentsClickUnderTheOverlayReachesTheAppAndIsNoStop) {
  REAL_PROGRAM(app, {"/usr/bin/gnome-calculator"}, {{"GSETTINGS_BACKEND", "memory"}});
  auto h = helper();
  Screen screen;
  auto [id, win, kx, ky] = calculator_with_seven(*h, screen);
  ASSERT_NE(win, 0u);

  // The 7 right under the Stop button, at the panel's right end.
  auto panel = screen.overlay();
  ASSERT_TRUE(panel) << "the overlay did not show";
  int stop_x = panel->x + panel->width - 10 - 31, stop_y = panel->y + 20;
  ASSERT_TRUE(screen.move(win, stop_x - kx, stop_y - ky));
  json now = state_with_tree(*h, id, "button \"7");
  ASSERT_TRUE(screen.overlay()) << "the overlay is not up";
  json fg = tool(*h, id, "computer_click",
                 {{"element", number_of(now["result"]["tree"], "button \"7")}, {"foreground", true}, {"return_state", false}});
  ASSERT_EQ(fg["ok"], true) << fg.dump();
  EXPECT_EQ(Pointer(g_desk->display).where(), std::make_pair(stop_x, stop_y)) << "the 7 is not under the Stop button";
  EXPECT_TRUE(calculator_shows(*h, id, "77")) << "the click did not reach the app";
  json after = tool(*h, id, "computer_get_state", {{"screenshot", false}});
  EXPECT_EQ(after["ok"], true) << "our own click was taken for a Stop: " << after.dump();
}

// `submit: true` in the background: return is sent for real (a text area's
// line break, a field's activate action), never only claimed.
TEST_F(Apps, SubmitInTheBackgroundSendsReturn) {
  REAL_PROGRAM(app, {"/usr/bin/mousepad"});
  auto h = helper();
  std::string id;
  json st = titled_state(*h, "Untitled 1 - Mousepad", "textarea", id);
  ASSERT_EQ(st["ok"], true) << st.dump();
  std::int64_t area = number_of(st["result"]["tree"], "textarea");
  ASSERT_GT(area, 0) << st.dump();
  json first = tool(*h, id, "computer_type", {{"element", area}, {"text", "first"}, {"submit", true}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_THAT(first["result"]["done"].get<std::string>(), HasSubstr("pressed return"));
  json second = tool(*h, id, "computer_type", {{"text", "second"}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_THAT(second["result"]["tree"].get<std::string>(), HasSubstr("value=\"first\\nsecond\""))
      << "no return reached the app";

  // A one-line field of GTK 3 takes it as its activate action.
  fs::path log = dir_.path() / "field.log";
  Proc win = window("Atspi Field", log);
  std::string fid = app_id(*h, "Atspi Field");
  json fs = state_with_tree(*h, fid, "textfield");
  json typed = tool(*h, fid, "computer_type",
                    {{"element", number_of(fs["result"]["tree"], "textfield")}, {"text", "go"}, {"submit", true}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_TRUE(log_has(log, "activated")) << typed.dump();
  EXPECT_THAT(typed["result"]["done"].get<std::string>(), HasSubstr("pressed return"));
}

// Screenshots leave the overlay out: Firefox's page under it is shown, not
// a black box.
TEST_F(Apps, ScreenshotsShowTheAppUnderTheOverlay) {
  fs::path page = dir_.path() / "shop.html";
  std::ofstream(page) << "<html><head><title>Shop</title></head><body style=\"background:#ffd700;margin:0\">"
                         "<button style=\"position:fixed;right:30px;bottom:30px\">Confirm order</button></body></html>";
  REAL_PROGRAM(app, {"/usr/bin/firefox-esr", "--no-remote", "--new-instance", "-profile",
                     (dir_.path() / "profile").string(), "file://" + page.string()});
  fs::create_directories(dir_.path() / "profile");
  auto h = helper();
  std::string id = app_id(*h, "Shop — Mozilla Firefox");
  ASSERT_FALSE(id.empty()) << read_all(dir_.path() / "program.log");
  Screen screen;
  ASSERT_TRUE(corvane_testing::eventually(
      [&] {
        json st = tool(*h, id, "computer_get_state", json::object());
        if (st["ok"] != true || !screen.overlay()) return false;
        Rgb shot = screenshot_of(st);
        auto m = shot.mean(shot.w / 2 - 40, shot.h / 2 - 20, shot.w / 2 + 40, shot.h / 2 + 20);
        return m[0] > 200 && m[1] > 170 && m[2] < 60;  // the page is drawn
      },
      60s, 500ms))
      << "the page never showed";
  auto panel = screen.overlay();
  ASSERT_TRUE(panel);
  json st = tool(*h, id, "computer_get_state", json::object());
  ASSERT_EQ(st["ok"], true) << st.dump();
  auto win = static_cast<Window>(st["result"]["window"]["id"].get<std::uint64_t>());
  auto [wx, wy] = screen.origin(win);
  double scale = st["result"]["screenshot"]["scale"];
  Rgb shot = screenshot_of(st);
  // The left half of the panel, away from the page's button.
  auto m = shot.mean(static_cast<int>((panel->x + 8 - wx) * scale), static_cast<int>((panel->y + 8 - wy) * scale),
                     static_cast<int>((panel->x + panel->width / 2 - wx) * scale),
                     static_cast<int>((panel->y + panel->height - 8 - wy) * scale));
  EXPECT_GT(m[0], 200) << "under the overlay: " << m[0] << " " << m[1] << " " << m[2];
  EXPECT_GT(m[1], 170);
  EXPECT_LT(m[2], 60);
}

// A GTK 4 app just opened answers with its outline (waited for within the
// open's bound), or says it is still starting: never that it has no tree.
TEST_F(Apps, AGtk4AppJustOpenedListsItsTree) {
  struct Case {
    const char* entry;
    const char* program;
    const char* element;
  } cases[] = {{"org.gnome.Calculator.desktop", "/usr/bin/gnome-calculator", "button \"7"},
               {"org.gnome.TextEditor.desktop", "/usr/bin/gnome-text-editor", "button \"Menu\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    if (!fs::exists(c.program)) CORVANE_PREREQUISITE_MISSING("a Debian program of the tests is missing (scripts/setup.sh)");
    fs::create_directories(dir_.path() / "apphome");
    auto h = helper({{"HOME", (dir_.path() / "apphome").string()}, {"GSETTINGS_BACKEND", "memory"}});
    json opened = ask(*h, {{"op", "tool"},
                           {"tool", "computer_open_app"},
                           {"args", {{"bundle_id", c.entry}, {"screenshot", false}}},
                           {"session", "s"}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    std::int32_t pid = opened["result"]["app"]["pid"];
    std::shared_ptr<void> reap(nullptr, [pid](void*) { ::kill(pid, SIGKILL); });
    std::string tree = opened["result"]["tree"];
    EXPECT_THAT(tree, Not(HasSubstr("exposes no accessibility tree")));
    if (tree.find("still starting") == std::string::npos) {
      EXPECT_THAT(tree, HasSubstr(c.element));
    }
  }
}

// A GTK 4 popover lies on a window of its own: its elements are all listed,
// where they are (a pointer's click by element presses them).
TEST_F(Apps, AGtk4PopoversElementsAreListedWhereTheyAre) {
  REAL_PROGRAM(app, {"/usr/bin/gnome-text-editor"}, {{"GSETTINGS_BACKEND", "memory"}});
  auto h = helper();
  std::string id = app_id(*h, "New Document (Draft) - Text Editor");
  ASSERT_EQ(id, "org.gnome.TextEditor.desktop");
  json st = state_with_tree(*h, id, "button \"Menu\"");
  ASSERT_EQ(st["ok"], true) << st.dump();
  // The menu button is a box around a toggle of its own name: pressed in the
  // background all the same.
  json open = tool(*h, id, "computer_click", {{"element", number_of(st["result"]["tree"], "button \"Menu\"")}});
  ASSERT_EQ(open["ok"], true) << open.dump();
  EXPECT_EQ(open["result"]["done"], "performed AXPress on");
  json menu = state_with_tree(*h, id, "button \"Zoom out\"");
  std::string tree = menu["result"]["tree"];
  EXPECT_THAT(tree, HasSubstr("button \"Zoom in\"")) << tree;
  EXPECT_THAT(tree, HasSubstr("\"100%\"")) << tree;
  std::int64_t zoom_in = number_of(tree, "button \"Zoom in\"");
  ASSERT_GT(zoom_in, 0) << tree;
  json fg = tool(*h, id, "computer_click", {{"element", zoom_in}, {"foreground", true}});
  ASSERT_EQ(fg["ok"], true) << fg.dump();
  EXPECT_TRUE(corvane_testing::eventually(
      [&] {
        json now = tool(*h, id, "computer_get_state", {{"screenshot", false}});
        // Zoomed in: the percentage is no longer 100.
        std::string t = now["result"]["tree"];
        return t.find("\"100%\"") == std::string::npos && t.find("%\"") != std::string::npos;
      },
      10s, 200ms))
      << "the pointer missed Zoom in: " << fg.dump();
}

// A menu that runs past its window's edge is whole in the screenshot, and a
// part under another app's window is said to be covered.
TEST_F(Apps, ScreenshotsHoldMenusPastTheWindowAndSayWhatIsCovered) {
  REAL_PROGRAM(app, {"/usr/bin/mousepad"});
  auto h = helper();
  std::string id;
  json st = titled_state(*h, "Untitled 1 - Mousepad", "textarea", id);
  ASSERT_EQ(st["ok"], true) << st.dump();
  auto win = static_cast<Window>(st["result"]["window"]["id"].get<std::uint64_t>());
  Screen screen;
  ASSERT_TRUE(screen.move(win, 100, 100));
  auto [ww, wh] = screen.size(win);
  // Our GTK window over the lower left of Mousepad.
  fs::path log = dir_.path() / "cover.log";
  Proc cover = window("Atspi Cover", log);
  std::string cid = app_id(*h, "Atspi Cover");
  json cs = tool(*h, cid, "computer_get_state", {{"screenshot", false}});
  auto cwin = static_cast<Window>(cs["result"]["window"]["id"].get<std::uint64_t>());
  ASSERT_TRUE(screen.move(cwin, 150, 100 + wh - 60));
  json shot = tool(*h, id, "computer_get_state", json::object());
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  std::string warnings = shot["result"]["warnings"].dump();
  EXPECT_THAT(warnings, HasSubstr("covered: ")) << warnings;
  EXPECT_THAT(warnings, HasSubstr("Atspi Cover")) << warnings;

  // The text's context menu, opened at the window's right edge (the window
  // in front now), runs past it.
  double scale = shot["result"]["screenshot"]["scale"];
  json menu = tool(*h, id, "computer_click", {{"x", (ww - 12) * scale}, {"y", wh / 2 * scale}, {"button", "right"},
                                              {"foreground", true}, {"return_state", false}});
  ASSERT_EQ(menu["ok"], true) << menu.dump();
  ASSERT_TRUE(corvane_testing::eventually(
      [&] {
        shot = tool(*h, id, "computer_get_state", json::object());
        return shot["ok"] == true &&
               shot["result"]["screenshot"]["width"].get<double>() / shot["result"]["screenshot"]["scale"].get<double>() >
                   ww + 40;
      },
      10s, 200ms))
      << "the menu is cut at the window's edge: " << shot["result"]["screenshot"].dump();
  // The menu's part past the window is drawn (light), not left black.
  Rgb pic = screenshot_of(shot);
  scale = shot["result"]["screenshot"]["scale"];
  auto m = pic.mean(static_cast<int>((ww + 10) * scale), static_cast<int>((wh / 2 + 10) * scale),
                    static_cast<int>((ww + 40) * scale), static_cast<int>((wh / 2 + 60) * scale));
  EXPECT_GT(m[0] + m[1] + m[2], 300) << "the menu past the window is black";
}

}  // namespace
