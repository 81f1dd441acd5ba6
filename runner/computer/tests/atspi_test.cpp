// The helper on a real Linux desktop with its accessibility bus: Xvfb,
// openbox, a private D-Bus session bus with at-spi started on it, and GTK 3
// windows of ours. Nothing here skips: a desktop that cannot start fails.
#include "base/base64.h"
#include "runner/computer/tests/atspi_desktop.h"

namespace {

using namespace runner::computer::testing;
using ::testing::HasSubstr;
using nlohmann::json;
namespace fs = std::filesystem;

TEST_F(Atspi, OutlineNumbersElementsAndActsOnThemInTheBackground) {
  fs::path log = dir_.path() / "one.log";
  Proc win = window("Atspi One", log);
  auto h = helper();
  std::string id = app_id(*h, "Atspi One");
  ASSERT_FALSE(id.empty());

  json perms = ask(*h, {{"op", "permissions"}});
  EXPECT_EQ(perms["result"]["accessibility"], "granted") << perms.dump();
  EXPECT_EQ(perms["result"]["screen_recording"], "granted") << perms.dump();

  json st = state_with_tree(*h, id, "Press me");
  ASSERT_EQ(st["ok"], true) << st.dump();
  std::string tree = st["result"]["tree"];
  EXPECT_THAT(tree, HasSubstr("window \"Atspi One\" [1]")) << tree;
  std::int64_t button = number_of(tree, "button \"Press me\"");
  std::int64_t field = number_of(tree, "textfield value=\"\"");
  EXPECT_GT(button, 1) << tree;
  EXPECT_GT(field, button) << tree;

  // A press by number: the app's own action, the pointer left where it was.
  Pointer ptr(g_desk->display);
  ptr.move(1200, 700);
  json click = tool(*h, id, "computer_click", {{"element", button}, {"state_id", st["result"]["state_id"]}});
  ASSERT_EQ(click["ok"], true) << click.dump();
  EXPECT_EQ(click["result"]["done"], "performed AXPress on");
  EXPECT_TRUE(log_has(log, "pressed"));
  EXPECT_EQ(ptr.where(), std::make_pair(1200, 700)) << "a background click must not move the pointer";

  // A check box shows its state, and a press by number turns it on.
  std::int64_t check = number_of(tree, "checkbox \"Remember\"");
  ASSERT_GT(check, 0) << tree;
  EXPECT_EQ(tree.find("checkbox \"Remember\" checked"), std::string::npos) << tree;
  json checked = tool(*h, id, "computer_click", {{"element", check}});
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_THAT(checked["result"]["tree"].get<std::string>(), HasSubstr("checkbox \"Remember\" checked"));

  // Typing by number sets the field's text through the accessibility interface.
  st = tool(*h, id, "computer_get_state", {{"screenshot", false}});
  field = number_of(st["result"]["tree"], "textfield");
  json typed = tool(*h, id, "computer_type", {{"element", field}, {"text", "hello"}, {"state_id", st["result"]["state_id"]}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_THAT(typed["result"]["done"].get<std::string>(), HasSubstr("inserted the text at the cursor (accessibility)"));
  EXPECT_TRUE(log_has(log, "text hello"));
  EXPECT_THAT(typed["result"]["tree"].get<std::string>(), HasSubstr("textfield value=\"hello\"")) << typed.dump();

  json replaced = tool(*h, id, "computer_type", {{"element", number_of(typed["result"]["tree"], "textfield")},
                                                 {"text", "bye"}, {"clear", true}});
  ASSERT_EQ(replaced["ok"], true) << replaced.dump();
  EXPECT_THAT(replaced["result"]["done"].get<std::string>(), HasSubstr("replaced the text (accessibility)"));
  EXPECT_TRUE(log_has(log, "text bye"));

  // A value set by number, then select-all and a replacing insert in the background.
  json set = tool(*h, id, "computer_set_value", {{"element", number_of(replaced["result"]["tree"], "textfield")},
                                                  {"value", "abc"}});
  ASSERT_EQ(set["ok"], true) << set.dump();
  EXPECT_EQ(set["result"]["done"], "set the value");
  EXPECT_TRUE(log_has(log, "text abc"));
  json all = tool(*h, id, "computer_key", {{"keys", "cmd+a"}, {"return_state", false}});
  ASSERT_EQ(all["ok"], true) << all.dump();
  EXPECT_EQ(all["result"]["done"], "pressed cmd+a (done in the background: select all text)");
  json over = tool(*h, id, "computer_type", {{"text", "Z"}, {"return_state", false}});
  ASSERT_EQ(over["ok"], true) << over.dump();
  EXPECT_TRUE(log_has(log, "text Z")) << "the insert replaced the selection";

  // A shortcut in the background presses the menu item that has it.
  json saved = tool(*h, id, "computer_key", {{"keys", "cmd+s"}, {"return_state", false}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["result"]["done"], "pressed cmd+s (done in the background: Save)");
  EXPECT_TRUE(log_has(log, "saved"));

  // A background click at a point finds the element there.
  json shot = tool(*h, id, "computer_get_state", json::object());
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  double scale = shot["result"]["screenshot"]["scale"];
  int bx = 0, by = 0, bw = 0, bh = 0;
  ASSERT_EQ(std::sscanf(read_all(log).substr(read_all(log).find("button at ")).c_str(), "button at %d %d %d %d", &bx, &by,
                        &bw, &bh),
            4);
  json at = tool(*h, id, "computer_click", {{"x", (bx + bw / 2) * scale}, {"y", (by + bh / 2) * scale}});
  ASSERT_EQ(at["ok"], true) << at.dump();
  EXPECT_EQ(at["result"]["done"], "performed AXPress on the button at that point");
  EXPECT_TRUE(corvane_testing::eventually(
      [&] {
        std::string s = read_all(log);
        return s.find("pressed\n") != s.rfind("pressed\n");
      },
      5s, 20ms));
  EXPECT_EQ(ptr.where(), std::make_pair(1200, 700));

  // What the element lacks is listed by name.
  json act = tool(*h, id, "computer_action", {{"element", number_of(at["result"]["tree"], "button")}, {"action", "AXNope"}});
  EXPECT_THAT(act["error"].get<std::string>(), HasSubstr("it supports: AXPress"));
}

TEST_F(Atspi, TwoCopiesOfOneProgramAreListedAndTargetedApart) {
  fs::path la = dir_.path() / "a.log", lb = dir_.path() / "b.log";
  Proc a = window("Copy A", la);
  Proc b = window("Copy B", lb);
  auto h = helper();
  std::string ida = app_id(*h, "Copy A"), idb = app_id(*h, "Copy B");
  ASSERT_FALSE(ida.empty()) << said(a, la);
  ASSERT_FALSE(idb.empty()) << said(b, lb);
  EXPECT_NE(ida, idb);
  EXPECT_THAT(ida, HasSubstr(":" + std::to_string(a.pid)));

  // The shared name asks which one, naming ids that work.
  json listed = ask(*h, {{"op", "list_apps"}});
  std::string name;
  for (const auto& app : listed["result"]["apps"])
    if (app["bundle_id"] == ida) name = app["name"];
  json resolved = ask(*h, {{"op", "resolve"}, {"args", {{"app", name}}}});
  EXPECT_THAT(resolved["error"].get<std::string>(), HasSubstr(ida)) << resolved.dump();
  EXPECT_THAT(resolved["error"].get<std::string>(), HasSubstr(idb));
  json by_id = ask(*h, {{"op", "resolve"}, {"args", {{"app", idb}}}});
  EXPECT_EQ(by_id["result"]["bundle_id"], idb) << by_id.dump();

  json sb = state_with_tree(*h, idb, "Press me");
  ASSERT_EQ(sb["ok"], true) << sb.dump() << "; copy B: " << said(b, lb);
  ASSERT_THAT(sb["result"]["tree"].get<std::string>(), HasSubstr("Press me")) << "copy B: " << said(b, lb);
  EXPECT_EQ(sb["result"]["window"]["title"], "Copy B");
  json click = tool(*h, idb, "computer_click", {{"element", number_of(sb["result"]["tree"], "button \"Press me\"")}});
  ASSERT_EQ(click["ok"], true) << click.dump();
  EXPECT_TRUE(log_has(lb, "pressed"));
  EXPECT_EQ(read_all(la).find("pressed"), std::string::npos) << "the other copy was pressed";
}

TEST_F(Atspi, AppIdsComeFromTheLaunchersEntryOrTheWindowClass) {
  // One copy as a launcher starts it (the entry named in its environment, with
  // its own pid beside it), one known by the entry whose StartupWMClass it has.
  fs::path apps = dir_.path() / "data" / "applications";
  fs::create_directories(apps);
  for (const char* e : {"org.example.Launched", "org.example.ByClass"})
    std::ofstream(apps / (std::string(e) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << e << "\nExec=/bin/true\n"
        << (std::string(e) == "org.example.ByClass" ? "StartupWMClass=Gtk_window.py\n" : "");
  fs::path la = dir_.path() / "launched.log", lb = dir_.path() / "byclass.log";
  Env env = g_desk->env();
  env["GIO_LAUNCHED_DESKTOP_FILE"] = (apps / "org.example.Launched.desktop").string();
  Proc launched({"/bin/sh", "-c", "GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec /usr/bin/python3 \"$0\" \"$1\" \"$2\"",
                 CORVANE_GTK_WINDOW, "Launched", la.string()},
                env);
  ASSERT_TRUE(log_has(la, "ready", 20s));
  Proc by_class = window("By Class", lb);
  auto h = helper({{"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"XDG_DATA_DIRS", (dir_.path() / "none").string()}});
  EXPECT_EQ(app_id(*h, "Launched"), "org.example.Launched.desktop");
  EXPECT_EQ(app_id(*h, "By Class"), "org.example.ByClass.desktop");
  json r = ask(*h, {{"op", "resolve"}, {"args", {{"app", "org.example.ByClass.desktop"}}}});
  EXPECT_EQ(r["result"]["running"], true) << r.dump();
}

TEST_F(Atspi, WithoutATreeTheOutlineSaysWhyAndScreenshotsStillWork) {
  // Our plain Xlib app puts nothing on the accessibility bus.
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  fs::path app = fs::path(b ? b : ".") / "testing" / "x11app" / "corvane-x11-app";
  auto started = std::chrono::steady_clock::now();
  Proc plain({app.string(), (dir_.path() / "plain.log").string()}, g_desk->env());
  fs::path log = dir_.path() / "gtk.log";
  Proc win = window("Atspi Beside", log);  // an app on the bus, so the bus itself answers
  auto h = helper();
  std::string id;
  corvane_testing::eventually(
      [&] {
        json r = ask(*h, {{"op", "list_apps"}});
        for (const auto& a : r["result"]["apps"])
          if (a["bundle_id"] == "corvane-x11-app") id = "corvane-x11-app";
        return !id.empty();
      },
      20s, 100ms);
  ASSERT_EQ(id, "corvane-x11-app");
  json st = tool(*h, id, "computer_get_state", json::object());
  ASSERT_EQ(st["ok"], true) << st.dump();
  // Just started, it may yet put a tree on the bus: said so. On a loaded machine
  // the app may be past its 20 s of starting by now: then it has no tree, plainly.
  const std::string starting =
      "outline unavailable yet: this app has no accessibility tree on the accessibility "
      "bus yet \\(it started [0-9]+ s ago and may still be starting: call "
      "computer_get_state again in a moment\\); use the screenshot and x/y coordinates\n";
  const std::string none =
      "outline unavailable: this app exposes no accessibility tree on the accessibility bus; use the screenshot and "
      "x/y coordinates\n";
  bool young = std::chrono::steady_clock::now() - started < 19s;
  EXPECT_THAT(st["result"]["tree"].get<std::string>(),
              ::testing::MatchesRegex(young ? starting : "(" + starting + "|" + none + ")"));
  EXPECT_EQ(st["result"]["screenshot"]["width"], 400);

  // No bus at all: said in the outline and in the permissions, measured.
  auto nobus = helper({{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir_.path() / "home").string()}});
  json perms = ask(*nobus, {{"op", "permissions"}});
  EXPECT_EQ(perms["result"]["accessibility"], "denied") << perms.dump();
  EXPECT_THAT(perms["result"]["accessibility_reason"].get<std::string>(), HasSubstr("no D-Bus session bus"));
  EXPECT_EQ(perms["result"]["screen_recording"], "granted");
  json gtk = tool(*nobus, app_id(*nobus, "Atspi Beside"), "computer_get_state", json::object());
  ASSERT_EQ(gtk["ok"], true) << gtk.dump();
  EXPECT_THAT(gtk["result"]["tree"].get<std::string>(), HasSubstr("outline unavailable: no accessibility bus answers"));
  // Without a tree, a background click has no element to press and says how to retry.
  json bg = tool(*nobus, app_id(*nobus, "Atspi Beside"), "computer_click", {{"x", 10}, {"y", 10}});
  EXPECT_THAT(bg.dump(), HasSubstr("retry with foreground: true"));
}

// Qt names its actions "Press", "Toggle", "ShowMenu": a Qt widget is pressed
// in the background all the same, and an action is found whatever its case.
// The app is started as a person's is, with no accessibility switch of its
// own: it joins through the address on the root window.
TEST_F(Atspi, QtWidgetsArePressedInTheBackground) {
  REAL_PROGRAM(app, {"/usr/bin/featherpad", "--standalone"}, {{"QT_LOGGING_RULES", "qt.accessibility.atspi=true"}});
  auto h = helper();
  std::string id = app_id(*h, "Untitled");
  ASSERT_EQ(id, "featherpad.desktop");
  json st = state_with_tree(*h, id, "Match Case", 40s);
  ASSERT_EQ(st["ok"], true) << st.dump();
  std::string tree = st["result"]["tree"];
  std::int64_t box = number_of(tree, "checkbox \"Match Case");
  ASSERT_GT(box, 0) << tree << "; what it said: " << read_all(dir_.path() / "program.log");
  EXPECT_EQ(tree.find("checkbox \"Match Case (F5)\" checked"), std::string::npos) << tree;

  Pointer ptr(g_desk->display);
  ptr.move(5, 5);
  json click = tool(*h, id, "computer_click", {{"element", box}});
  ASSERT_EQ(click["ok"], true) << click.dump();
  EXPECT_EQ(click["result"]["done"], "performed AXPress on");
  EXPECT_THAT(click["result"]["tree"].get<std::string>(), HasSubstr("checkbox \"Match Case (F5)\" checked"));
  EXPECT_EQ(ptr.where(), std::make_pair(5, 5)) << "a background click must not move the pointer";

  // The toolkit's own word, in any case, names the same action.
  for (const char* word : {"Press", "press", "AXPress"}) {
    json now = tool(*h, id, "computer_get_state", {{"screenshot", false}});
    std::string t = now["result"]["tree"];
    bool was = t.find("checkbox \"Match Case (F5)\" checked") != std::string::npos;
    json act = tool(*h, id, "computer_action", {{"element", number_of(t, "checkbox \"Match Case")}, {"action", word}});
    ASSERT_EQ(act["ok"], true) << word << ": " << act.dump();
    EXPECT_EQ(act["result"]["done"], "performed AXPress") << word;
    EXPECT_EQ(act["result"]["tree"].get<std::string>().find("checkbox \"Match Case (F5)\" checked") == std::string::npos,
              was)
        << word << " did not toggle the box";
  }
  // A combo box's "ShowMenu" is the outline's show-menu action.
  json none = tool(*h, id, "computer_action", {{"element", number_of(tree, "combobox")}, {"action", "AXNope"}});
  EXPECT_THAT(none.dump(), HasSubstr("it supports: AXPress, AXShowMenu")) << none.dump();

  // A press that opens a modal dialog is answered only when the dialog
  // closes: it was performed all the same.
  json now = tool(*h, id, "computer_get_state", {{"screenshot", false}});
  json open = tool(*h, id, "computer_click",
                   {{"element", number_of(now["result"]["tree"], "button \"Open\"")}, {"return_state", false}});
  ASSERT_EQ(open["ok"], true) << open.dump();
  EXPECT_EQ(open["result"]["done"], "performed AXPress on");
  EXPECT_EQ(app_id(*h, "Open file..."), id) << "no file dialog opened";
}

// GTK 4 sets "visible" but never "showing", and gives positions inside its
// window: its widgets are listed all the same, where they are on the screen.
TEST_F(Atspi, Gtk4WindowsListTheirWidgets) {
  REAL_PROGRAM(app, {"/usr/bin/gnome-calculator"}, {{"GSETTINGS_BACKEND", "memory"}});
  auto h = helper();
  std::string id;
  json st = calculator_state(*h, id);
  ASSERT_EQ(st["ok"], true) << st.dump();
  std::string tree = st["result"]["tree"];
  EXPECT_GT(st["result"]["elements"].get<int>(), 20) << tree;
  std::int64_t seven = number_of(tree, "button \"7");
  ASSERT_GT(seven, 0) << tree;

  auto display_shows = [&](const std::string& value) {
    return corvane_testing::eventually(
        [&] {
          json now = tool(*h, id, "computer_get_state", {{"screenshot", false}});
          return now["result"]["tree"].get<std::string>().find("value=\"" + value + "\"") != std::string::npos;
        },
        10s, 200ms);
  };

  // Pressed by number in the background.
  json click = tool(*h, id, "computer_click", {{"element", seven}});
  ASSERT_EQ(click["ok"], true) << click.dump();
  EXPECT_EQ(click["result"]["done"], "performed AXPress on");
  EXPECT_TRUE(display_shows("7")) << "the display does not show the 7";

  // A click with the pointer lands on the element's place on the screen.
  json st2 = tool(*h, id, "computer_get_state", {{"screenshot", false}});
  json fg = tool(*h, id, "computer_click",
                 {{"element", number_of(st2["result"]["tree"], "button \"8")}, {"foreground", true}});
  ASSERT_EQ(fg["ok"], true) << fg.dump();
  EXPECT_TRUE(display_shows("78")) << "the pointer's click missed the 8";
}

// An app's id is what the app is, not who started it: the id the helper
// gave the app it opened is the one the next helper (the daemon restarted)
// knows it by, and it names the running app, so opening it again starts
// nothing new.
TEST_F(Atspi, AnAppKeepsItsIdWhoeverStartedIt) {
  if (!fs::exists("/usr/bin/mousepad")) {
    CORVANE_PREREQUISITE_MISSING("mousepad is missing (scripts/setup.sh)");
  }
  fs::create_directories(dir_.path() / "apphome");
  Env home{{"HOME", (dir_.path() / "apphome").string()}};
  auto first = helper(home);
  json opened = ask(*first, {{"op", "tool"},
                             {"tool", "computer_open_app"},
                             {"args", {{"bundle_id", "org.xfce.mousepad.desktop"}, {"screenshot", false}}},
                             {"session", "s"}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  std::int32_t pid = opened["result"]["app"]["pid"];
  std::shared_ptr<void> reap(nullptr, [pid](void*) { ::kill(pid, SIGKILL); });
  EXPECT_EQ(opened["result"]["app"]["bundle_id"], "org.xfce.mousepad.desktop");
  first.reset();

  auto second = helper(home);
  EXPECT_EQ(app_id(*second, "Untitled 1 - Mousepad"), "org.xfce.mousepad.desktop");
  json r = ask(*second, {{"op", "resolve"}, {"args", {{"app", "org.xfce.mousepad.desktop"}}}});
  EXPECT_EQ(r["result"]["running"], true) << r.dump();
  json st = tool(*second, "org.xfce.mousepad.desktop", "computer_get_state", {{"screenshot", false}});
  EXPECT_EQ(st["ok"], true) << st.dump();
}

// The app's menus are windows of their own over its window: its screenshot
// shows them as the screen does, not as a black hole.
TEST_F(Atspi, AnOpenMenuIsInTheAppsScreenshot) {
  REAL_PROGRAM(app, {"/usr/bin/mousepad"});
  auto h = helper();
  std::string id = app_id(*h, "Untitled 1 - Mousepad");
  ASSERT_FALSE(id.empty());
  json st = state_with_tree(*h, id, "menu \"Edit\"");
  ASSERT_EQ(st["ok"], true) << st.dump();
  json open = tool(*h, id, "computer_click", {{"element", number_of(st["result"]["tree"], "menu \"Edit\"")},
                                              {"return_state", false}});
  ASSERT_EQ(open["ok"], true) << open.dump();

  // The menu as the screen shows it.
  Display* x = XOpenDisplay(g_desk->display.c_str());
  ASSERT_NE(x, nullptr);
  std::shared_ptr<Display> close_x(x, XCloseDisplay);
  XWindowAttributes menu{};
  ASSERT_TRUE(corvane_testing::eventually(
      [&] {
        Window r, p, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(x, DefaultRootWindow(x), &r, &p, &kids, &n)) return false;
        bool found = false;
        for (unsigned i = n; i-- > 0 && !found;) {
          XWindowAttributes wa;
          XClassHint hint{};
          if (!XGetWindowAttributes(x, kids[i], &wa) || !wa.override_redirect || wa.map_state != IsViewable ||
              wa.width < 50 || wa.height < 50 || !XGetClassHint(x, kids[i], &hint))
            continue;
          found = hint.res_name && std::string(hint.res_name) == "mousepad";
          if (hint.res_name) XFree(hint.res_name);
          if (hint.res_class) XFree(hint.res_class);
          if (found) menu = wa;
        }
        if (kids) XFree(kids);
        return found;
      },
      10s, 50ms))
      << "the Edit menu did not open";

  json shot = tool(*h, id, "computer_get_state", json::object());
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  auto win = static_cast<Window>(shot["result"]["window"]["id"].get<std::uint64_t>());
  int wx = 0, wy = 0;
  Window child;
  XTranslateCoordinates(x, win, DefaultRootWindow(x), 0, 0, &wx, &wy, &child);
  // The part of the menu over the window, a few pixels in from its edges.
  int x0 = std::max(menu.x, wx) + 4, y0 = std::max(menu.y, wy) + 4;
  int x1 = menu.x + menu.width - 4, y1 = menu.y + menu.height - 4;
  XWindowAttributes wa;
  ASSERT_TRUE(XGetWindowAttributes(x, win, &wa));
  x1 = std::min(x1, wx + wa.width - 4);
  y1 = std::min(y1, wy + wa.height - 4);
  ASSERT_GT(x1 - x0, 20);
  ASSERT_GT(y1 - y0, 20);
  XImage* screen = XGetImage(x, DefaultRootWindow(x), x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
  ASSERT_NE(screen, nullptr);
  double on_screen = 0;
  for (int yy = 0; yy < screen->height; ++yy)
    for (int xx = 0; xx < screen->width; ++xx) {
      unsigned long px = XGetPixel(screen, xx, yy);
      on_screen += ((px >> 16) & 0xff) + ((px >> 8) & 0xff) + (px & 0xff);
    }
  on_screen /= 3.0 * screen->width * screen->height;
  XDestroyImage(screen);

  std::string jpeg = base::base64::decode(shot["result"]["images"][0]["data"].get<std::string>()).value_or("");
  tjhandle tj = tjInitDecompress();
  int jw = 0, jh = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &jw, &jh, &sub,
                                &space),
            0);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(jw) * jh * 3);
  ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), jw, 0, jh,
                          TJPF_RGB, 0),
            0);
  tjDestroy(tj);
  double scale = shot["result"]["screenshot"]["scale"];
  double in_shot = 0;
  int count = 0;
  for (int yy = static_cast<int>((y0 - wy) * scale); yy < static_cast<int>((y1 - wy) * scale) && yy < jh; ++yy)
    for (int xx = static_cast<int>((x0 - wx) * scale); xx < static_cast<int>((x1 - wx) * scale) && xx < jw; ++xx) {
      const unsigned char* px = &rgb[(static_cast<std::size_t>(yy) * jw + xx) * 3];
      in_shot += px[0] + px[1] + px[2];
      ++count;
    }
  ASSERT_GT(count, 0);
  in_shot /= 3.0 * count;
  EXPECT_GT(on_screen, 100) << "the menu is light on the screen";
  EXPECT_NEAR(in_shot, on_screen, 25) << "the screenshot's menu differs from the screen's";
}

// The overlay's text is UTF-8 and fits its panel: whole when it can be,
// cut with "…" at a character when even the screen is too narrow for it.
TEST_F(Atspi, TheOverlayShowsItsTextWholeAndWithinThePanel) {
  REAL_PROGRAM(app, {"/usr/bin/mousepad"});
  auto h = helper();
  std::string id = app_id(*h, "Untitled 1 - Mousepad");
  ASSERT_FALSE(id.empty());
  Display* x = XOpenDisplay(g_desk->display.c_str());
  ASSERT_NE(x, nullptr);
  std::shared_ptr<Display> close_x(x, XCloseDisplay);
  int screen_w = DisplayWidth(x, DefaultScreen(x));
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "Größe·";
  struct Case {
    std::string op, shown;
  } cases[] = {
      {"Corvane Host", "Corvane Host is using Mousepad · Looking at the window"},
      {wide, ""},  // too wide for any screen: cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op.substr(0, 20));
    json st = ask(*h, {{"op", "tool"},
                       {"tool", "computer_get_state"},
                       {"args", {{"app", id}, {"screenshot", false}}},
                       {"session", "s"},
                       {"operator", c.op}});
    ASSERT_EQ(st["ok"], true) << st.dump();
    std::string name;
    XWindowAttributes panel{};
    Window found = 0;
    bool seen = corvane_testing::eventually(
        [&] {
          Window r, p, *kids = nullptr;
          unsigned n = 0;
          if (!XQueryTree(x, DefaultRootWindow(x), &r, &p, &kids, &n)) return false;
          for (unsigned i = 0; i < n; ++i) {
            char* wm = nullptr;
            if (!XFetchName(x, kids[i], &wm) || !wm) continue;
            bool ours = std::string(wm) == "computer use";
            XFree(wm);
            if (!ours || !XGetWindowAttributes(x, kids[i], &panel) || panel.map_state != IsViewable) continue;
            Atom type;
            int format;
            unsigned long count = 0, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(x, kids[i], XInternAtom(x, "_NET_WM_NAME", False), 0, 4096, False,
                                   XInternAtom(x, "UTF8_STRING", False), &type, &format, &count, &after,
                                   &data) == Success &&
                data)
              name.assign(reinterpret_cast<char*>(data), count);
            if (data) XFree(data);
            found = kids[i];
          }
          if (kids) XFree(kids);
          return found && (c.shown.empty() ? name.ends_with("…") : name == c.shown);
        },
        10s, 50ms);
    ASSERT_TRUE(seen) << "the panel shows \"" << name << "\"";
    EXPECT_LE(panel.x + panel.width, screen_w) << "the panel runs off the screen";
    EXPECT_GE(panel.x, 0);
    if (c.shown.empty()) {
      EXPECT_GT(name.size(), 40u);
      EXPECT_EQ(c.op.rfind(name.substr(0, name.size() - std::string("…").size()), 0), 0u)
          << "the cut splits a character or changes the text: " << name;
    }
    // No text runs into the gap before the Stop button.
    XImage* img = XGetImage(x, found, panel.width - 72 - 12, 8, 10, 24, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    int lit = 0;
    for (int yy = 0; yy < img->height; ++yy)
      for (int xx = 0; xx < img->width; ++xx)
        if (((XGetPixel(img, xx, yy) >> 8) & 0xff) > 0x80) ++lit;
    XDestroyImage(img);
    EXPECT_EQ(lit, 0) << "text drawn under the Stop button's margin";
  }
}

// A web page's field named only by its placeholder shows it as the
// placeholder, as GTK's fields do.
TEST_F(Atspi, ChromiumFieldsShowTheirPlaceholders) {
  fs::path page = dir_.path() / "form.html";
  std::ofstream(page) << "<html><head><title>Form</title></head><body><input placeholder=\"Your name\">"
                         "<textarea placeholder=\"Notes here\"></textarea></body></html>";
  // Root has no user namespace for Chromium's sandbox here.
  REAL_PROGRAM(app,
               {"/usr/lib/chromium/chromium", "--no-sandbox", "--force-renderer-accessibility", "--no-first-run",
                "--user-data-dir=" + (dir_.path() / "profile").string(), "file://" + page.string()},
               {{"ACCESSIBILITY_ENABLED", "1"}});
  auto h = helper();
  std::string id = app_id(*h, "Form - Chromium");
  ASSERT_FALSE(id.empty());
  json st = state_with_tree(*h, id, "placeholder=\"Notes here\"", 40s);
  ASSERT_EQ(st["ok"], true) << st.dump();
  std::string tree = st["result"]["tree"];
  EXPECT_THAT(tree, HasSubstr("textfield value=\"\" placeholder=\"Your name\" ")) << tree;
  EXPECT_THAT(tree, HasSubstr("textarea value=\"\" placeholder=\"Notes here\" ")) << tree;
}

}  // namespace
