// The helper on a real X11 desktop: Xvfb, openbox and our small test app.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "testing/support/prerequisite.h"
#include "base/base64.h"
#include "runner/computer/x11_desktop.h"
#include "runner/computer/tests/helper_pipe.h"
#include "testing/support/children.h"
#include "testing/support/window_manager.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner::computer::testing::HelperPipe;
using namespace std::chrono_literals;

// Looks in three fixed directories, not in PATH, so a tool installed elsewhere counts as missing.
bool on_path(const std::string& prog) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

// A child on `display` with its output sent away, ended with its group.
using Proc = corvane_testing::GroupChild;
Proc on_display(std::vector<std::string> args, const std::string& display) {
  return Proc(std::move(args), {{"DISPLAY", display}});
}

// A file that does not exist yet reads as an empty string, so callers can poll a log before its
// writer has created it.
std::string read_all(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each test gets its own X server, window manager, test app and helper, started in that order
// because each needs the ones before it. Requests go to the helper through `ask` and `tool`; what
// really reached the app is read from its log with `log_has`.
class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "openbox", "xdotool", "xprop"})
      if (!on_path(p)) CORVANE_PREREQUISITE_MISSING(std::string(p) + " is not installed (scripts/setup.sh installs it)");
    display_ = corvane_testing::start_xvfb(xvfb_);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not name its display";
    // The app's window must be mapped after openbox took the screen, or it is never managed nor listed.
    std::string wm_failure = corvane_testing::start_openbox(wm_, {{"DISPLAY", display_}}, dir_.path() / "openbox.log");
    ASSERT_EQ(wm_failure, "");
    const char* b = std::getenv("CORVANE_BUILD_DIR");
    fs::path app = fs::path(b ? b : ".") / "testing" / "x11app" / "corvane-x11-app";
    // The app takes its log path as an argument, which is how two copies can be told apart by what
    // they write.
    app_ = on_display({app.string(), (dir_.path() / "app.log").string()}, display_);
    fs::create_directories(dir_.path() / "home");
    // The empty TAVIK_COMPUTER_FAKE makes `HelperPipe` choose the ordinary executable and remove
    // the variable from the child, so a value set in the test's own environment cannot bring in
    // the scripted desktop.
    helper_ = std::make_unique<HelperPipe>(std::map<std::string, std::string>{
        {"DISPLAY", display_}, {"TAVIK_HOME", (dir_.path() / "home").string()}, {"TAVIK_COMPUTER_FAKE", ""}});
    ASSERT_TRUE(helper_->started());
  }
  // A missing reply fails the test but does not end it: the caller gets a null value. Indexing
  // that gives null again, while reading a string from it throws.
  json ask(json rq, std::chrono::milliseconds bound = 20s) {
    auto r = helper_->ask(rq, bound);
    EXPECT_TRUE(r) << "no reply to " << rq.dump();
    return r.value_or(json());
  }
  // The app is filled in here, over any "app" in `args`. The session matters once one has been
  // stopped: a stopped session's calls are refused, so later steps must name another.
  json tool(const std::string& name, json args, const std::string& session = "a") {
    args["app"] = "corvane-x11-app";
    return ask({{"op", "tool"}, {"tool", name}, {"args", args}, {"session", session}});
  }
  // Searches the whole log from its start, so a line written before the call matches too. A key
  // can therefore prove an action only if nothing earlier in the test logged it.
  bool log_has(const std::string& line, std::chrono::milliseconds bound = 3s) {
    return corvane_testing::eventually([&] { return read_all(dir_.path() / "app.log").find(line + "\n") != std::string::npos; },
                                       bound, 20ms);
  }

  corvane_testing::TempDir dir_{"computer-x11"};
  std::string display_;
  // Members are destroyed in reverse order: the helper first, then the app, the window manager and
  // the X server, and the directory with their logs last. Reordering them would take the display
  // away from programs still using it.
  Proc xvfb_, wm_, app_;
  std::unique_ptr<HelperPipe> helper_;
};

// The steps build on each other and cannot be shuffled: session "a" is stopped halfway, and
// everything after that runs as "b".
TEST_F(X11Desktop, SeesClicksTypesStopsAndWaitsForThePerson) {
  // The app shows up once the window manager has listed its window.
  bool listed = corvane_testing::eventually(
      [&] {
        json r = ask({{"op", "list_apps"}});
        for (const auto& a : r["result"]["apps"])
          if (a["bundle_id"] == "corvane-x11-app" && !a["windows"].empty()) return true;
        return false;
      },
      30s, 100ms);  // a loaded machine under the sanitizers starts the app slowly
  ASSERT_TRUE(listed);

  json state = tool("computer_get_state", json::object());
  ASSERT_EQ(state["ok"], true) << state.dump();
  json& st = state["result"];
  EXPECT_THAT(st["tree"].get<std::string>(), ::testing::HasSubstr("outline unavailable"));
  // These are the window's pixels, so the clicks at 80, 40 below fall inside it.
  EXPECT_EQ(st["screenshot"]["width"], 400);
  EXPECT_EQ(st["screenshot"]["height"], 300);
  auto jpeg = base::base64::decode(st["images"][0]["data"].get<std::string>());
  ASSERT_TRUE(jpeg);
  std::ofstream(dir_.path() / "shot.jpg", std::ios::binary) << *jpeg;
  // The copy in the test's directory goes away with it; CORVANE_KEEP_SHOT names a path where the
  // picture outlives the run.
  if (const char* keep = std::getenv("CORVANE_KEEP_SHOT")) std::ofstream(keep, std::ios::binary) << *jpeg;

  // No background form: said so, nothing sent.
  json bg = tool("computer_click", {{"x", 80}, {"y", 40}});
  EXPECT_THAT(bg["error"].get<std::string>(), ::testing::HasSubstr("no way to send input to one app in the background"));
  // The same click as the refused one: only `foreground` lets it through.
  json click = tool("computer_click", {{"x", 80}, {"y", 40}, {"foreground", true}, {"return_state", false}});
  ASSERT_EQ(click["ok"], true) << click.dump();
  EXPECT_TRUE(log_has("clicked"));
  json typed = tool("computer_type", {{"text", "hi"}, {"foreground", true}, {"return_state", false}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_TRUE(log_has("key h") && log_has("key i"));

  // Stop on the overlay: 400x40, 16 from the bottom right; its button at 328..390 x 6..34.
  ASSERT_EQ(tool("computer_get_state", {{"screenshot", false}})["ok"], true);
  // The point fits a 1280x800 screen: the overlay's left edge is 1280 - 16 - 400 = 864 and its top
  // 800 - 16 - 40 = 744, so 1220, 764 is 356, 20 within it, inside the button. Another screen or
  // overlay size needs a new point.
  Proc press = on_display({"xdotool", "mousemove", "1220", "764", "click", "1"}, display_);
  EXPECT_TRUE(press.wait_for(5s));
  // xdotool exiting means only that the click was sent. The stops file shows that the helper has
  // handled it, so the next request cannot overtake the stop.
  EXPECT_TRUE(corvane_testing::eventually([&] { return fs::exists(dir_.path() / "home" / "computer-stops.json"); }, 5s, 50ms));
  json stopped = tool("computer_get_state", json::object());
  EXPECT_THAT(stopped["error"].get<std::string>(), ::testing::StartsWith("stopped_by_user:"));

  // The person starts typing right after our own key (well within 0.3 s):
  // their keys are theirs, so a foreground action waits, then gives up.
  json own = tool("computer_key", {{"keys", "x"}, {"foreground", true}, {"return_state", false}}, "b");
  ASSERT_EQ(own["ok"], true) << own.dump();
  // 90 keys at 120 ms are about 10.8 s of typing, enough to outlast the helper's wait. A shorter
  // text could end early and let the foreground key through.
  Proc person = on_display({"xdotool", "type", "--delay", "120", std::string(90, 'z')}, display_);
  // Waiting for the first z makes sure the person is already typing when the clock starts.
  ASSERT_TRUE(log_has("key x") && log_has("key z", 5s)) << "our key, then the person's, reached the app";
  auto started = std::chrono::steady_clock::now();
  json busy = tool("computer_key", {{"keys", "return"}, {"foreground", true}}, "b");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(busy.contains("error")) << "went through while the person typed: " << busy.dump();
  EXPECT_THAT(busy["error"].get<std::string>(), ::testing::StartsWith("person_active:"));
  // The lower bound shows that the helper waited its time before giving up. The upper one leaves 3
  // s for a slow machine and stays below the 10.8 s of typing.
  EXPECT_GE(took, 6s);
  EXPECT_LT(took, 9s);
}

// Uses a second helper with its own data directories; the fixture's helper stays idle, but its app
// keeps running and counts as the first copy.
TEST_F(X11Desktop, OpensAnInstalledAppFromItsDesktopEntry) {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  fs::path app = fs::path(b ? b : ".") / "testing" / "x11app" / "corvane-x11-app";
  fs::path apps = dir_.path() / "data" / "applications";
  fs::create_directories(apps);
  // The entry runs the same program as the fixture but logs to second.log. %F stands for files to
  // open, and none are passed here.
  std::ofstream(apps / "x11-test.desktop") << "[Desktop Entry]\nType=Application\nName=X11 Test\nExec=\""
                                           << app.string() << "\" \"" << (dir_.path() / "second.log").string()
                                           << "\" %F\n";
  std::ofstream(apps / "idle-tool.desktop") << "[Desktop Entry]\nType=Application\nName=Idle Tool\nExec=/bin/true\n";
  // XDG_DATA_DIRS points at a directory that is never created, so the entries installed on the
  // machine cannot add apps or match a name.
  HelperPipe h({{"DISPLAY", display_}, {"TAVIK_HOME", (dir_.path() / "home").string()}, {"TAVIK_COMPUTER_FAKE", ""},
                {"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"XDG_DATA_DIRS", (dir_.path() / "none").string()}});
  ASSERT_TRUE(h.started());
  // The fixture's copy runs the entry's program: once its window is listed
  // it is that app (one copy: no pid in its id), and the name resolves to it,
  // running, named as running apps are.
  const std::string first = "x11-test.desktop";
  ASSERT_TRUE(corvane_testing::eventually(
      [&] {
        auto r = h.ask({{"op", "list_apps"}}, 10s);
        // No reply within 10 s gives an empty list, so the poll just tries again.
        for (const auto& a : r ? (*r)["result"]["apps"] : json())
          if (a["bundle_id"] == first && !a["windows"].empty()) return true;
        return false;
      },
      30s, 100ms));
  auto resolved = h.ask({{"op", "resolve"}, {"args", {{"app", "x11 test"}, {"installed", true}}}}, 10s);
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["result"], (json{{"bundle_id", first}, {"name", "CorvaneTestApp"}, {"running", true}})) << resolved->dump();
  // An entry nothing runs resolves to itself.
  auto idle = h.ask({{"op", "resolve"}, {"args", {{"app", "idle tool"}, {"installed", true}}}}, 10s);
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["result"], (json{{"bundle_id", "idle-tool.desktop"}, {"name", "Idle Tool"}, {"running", false}})) << idle->dump();

  // The second copy of the app is told apart from the first by the entry it was started from.
  auto opened = h.ask({{"op", "tool"}, {"tool", "computer_open_app"}, {"session", "a"},
                       {"args", {{"bundle_id", "x11-test.desktop"}, {"screenshot", false}}}},
                      20s);
  ASSERT_TRUE(opened);
  ASSERT_EQ((*opened)["ok"], true) << opened->dump();
  EXPECT_EQ((*opened)["result"]["done"], "opened CorvaneTestApp") << "named by its window class, as running apps are";
  // Only the copy started from the entry writes to second.log, so "ready" there proves that a new
  // process ran, not that the first copy was brought forward.
  EXPECT_TRUE(corvane_testing::eventually([&] { return read_all(dir_.path() / "second.log").find("ready\n") != std::string::npos; },
                                          5s, 20ms));
  auto listed = h.ask({{"op", "list_apps"}}, 10s);
  ASSERT_TRUE(listed);
  // Both copies run the entry's program, so both are that app, whoever
  // started them: each is told apart by its pid.
  std::vector<std::string> ids;
  std::int32_t opened_pid = (*opened)["result"]["app"]["pid"];
  EXPECT_EQ((*opened)["result"]["app"]["bundle_id"], "x11-test.desktop:" + std::to_string(opened_pid));
  for (const auto& a : (*listed)["result"]["apps"]) {
    ids.push_back(a["bundle_id"]);
    // The helper started this copy, so no `Proc` here owns it and the test must end it itself. The
    // list was fetched before, so the kill does not change the ids compared below.
    if (a["pid"] == opened_pid) ::kill(opened_pid, SIGKILL);
  }
  // Exactly two apps, in either order. With one copy the id was plain "x11-test.desktop"; with
  // two, the first copy's id has gained its pid as well.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(::testing::StartsWith("x11-test.desktop:"),
                                                    "x11-test.desktop:" + std::to_string(opened_pid)));

  auto missing = h.ask({{"op", "tool"}, {"tool", "computer_open_app"}, {"session", "a"}, {"args", {{"bundle_id", "nope.desktop"}}}}, 10s);
  ASSERT_TRUE(missing);
  EXPECT_THAT((*missing)["error"].get<std::string>(), ::testing::HasSubstr("no such app"));
}

// Drives the desktop class in this process, without the helper, and checks the result over a
// separate X connection, as another client would see it.
TEST_F(X11Desktop, TheHighlightFramesTheTargetWithoutCoveringIt) {
  corvane_testing::EnvScope env;
  env.set("DISPLAY", display_);
  // DISPLAY must be set before this call, which is given no display name of its own.
  auto desk = runner::computer::make_x11_desktop();
  ASSERT_TRUE(desk);
  Display* x = XOpenDisplay(display_.c_str());
  ASSERT_NE(x, nullptr);
  struct Bar {
    int x, y, w, h;
  };
  // The mapped override-redirect windows of 3 pixels' thickness.
  auto bars = [&] {
    std::vector<Bar> out;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    // Lists only direct children of the root. Override-redirect windows are left alone by the
    // window manager, so the bars stay there and are not moved into a frame.
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(x, kids[i], &a) || !a.override_redirect || a.map_state != IsViewable) continue;
      if (a.width == 3 || a.height == 3) out.push_back({a.x, a.y, a.width, a.height});
    }
    // Xlib allocates the list and the caller frees it; it is null when the root has no children.
    if (kids) XFree(kids);
    return out;
  };
  // Nothing else on this screen may pass the filter, or the count of four below would mean
  // nothing.
  EXPECT_TRUE(bars().empty());
  desk->show_highlight({100, 200, 50, 20});
  auto shown = bars();  // on screen once the call returns
  ASSERT_EQ(shown.size(), 4u);
  // The minimums start at 1048576, beyond any screen position, so the first bar replaces them.
  int x0 = 1 << 20, y0 = 1 << 20, x1 = 0, y1 = 0;
  for (const auto& b : shown) {
    x0 = std::min(x0, b.x), y0 = std::min(y0, b.y);
    x1 = std::max(x1, b.x + b.w), y1 = std::max(y1, b.y + b.h);
    // The target spans 100..150 by 200..220, and touching is no overlap: a bar at x 97, 3 wide,
    // ends at 100, and 100 > 100 is false.
    bool overlaps = b.x < 150 && b.x + b.w > 100 && b.y < 220 && b.y + b.h > 200;
    EXPECT_FALSE(overlaps) << "a bar over the target would take its clicks";
  }
  // The frame's outer edges lie one bar's thickness outside the target: 100 - 3 = 97, 200 - 3 =
  // 197, 150 + 3 = 153 and 220 + 3 = 223.
  EXPECT_EQ(x0, 97);
  EXPECT_EQ(y0, 197);
  EXPECT_EQ(x1, 153);
  EXPECT_EQ(y1, 223);
  desk->hide_highlight();
  // Hiding is polled for, unlike showing, which must be complete when the call returns.
  EXPECT_TRUE(corvane_testing::eventually([&] { return bars().empty(); }, 3s, 20ms));
  XCloseDisplay(x);
}

}  // namespace
