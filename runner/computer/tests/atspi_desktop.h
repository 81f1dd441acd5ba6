#pragma once
// A real Linux desktop with its accessibility bus for the tests of real apps:
// Xvfb, openbox, a private D-Bus session bus with at-spi started on it, and
// the helper, GTK 3 windows of ours and Debian's programs run on it. Nothing
// here skips: a desktop that cannot start fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <turbojpeg.h>

#include "runner/computer/tests/helper_pipe.h"
#include "base/base64.h"
#include "testing/support/children.h"
#include "testing/support/window_manager.h"
#include "testing/support/prerequisite.h"
#include "testing/support/support.h"

namespace runner::computer::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Env = corvane_testing::ChildEnv;
using Proc = corvane_testing::GroupChild;
using corvane_testing::first_line;

inline std::string read_all(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The root window's text property `name`, or "" when it is not set.
inline std::string root_property(const std::string& display, const char* name) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return "";
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, name, False), 0, 4096, False, AnyPropertyType, &type,
                         &format, &n, &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  XCloseDisplay(x);
  return out;
}

// One desktop for the suite: X, a window manager, a session bus and the
// accessibility bus on it.
struct AtspiDesktop {
  corvane_testing::TempDir dir{"computer-atspi"};
  std::string display, bus;
  Proc xvfb, wm, dbus, atspi;
  std::string failure;

  AtspiDesktop() {
    display = corvane_testing::start_xvfb(xvfb);
    if (display.empty()) {
      failure = "Xvfb did not start (scripts/setup.sh installs it)";
      return;
    }
    fs::create_directories(dir.path() / "run");
    ::chmod((dir.path() / "run").c_str(), 0700);
    dbus = Proc({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                {{"DISPLAY", display}}, -1, true);
    bus = dbus.pid > 0 ? first_line(dbus.take_stdout(), 10s) : "";
    if (bus.empty()) {
      failure = "the D-Bus session bus did not start (dbus-daemon, from the dbus package)";
      return;
    }
    atspi = Proc({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env());
    if (atspi.pid <= 0) {
      failure = "at-spi-bus-launcher did not start (the at-spi2-core package)";
      return;
    }
    // An app started before the accessibility bus is up never joins it (on a
    // loaded machine its question even starts a second launcher), and one
    // mapped before the window manager runs is never listed: wait for both.
    auto send = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"/usr/bin/dbus-send", "--print-reply"});
      return corvane_testing::run_captured(corvane_testing::child_command(args, env()), 10s).output;
    };
    std::string a11y;
    bool bus_up = corvane_testing::eventually(
        [&] {
          if (send({"--session", "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner",
                    "string:org.a11y.Bus"})
                  .find("boolean true") == std::string::npos)
            return false;
          std::string out = send({"--session", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
          auto open = out.find("string \""), close = out.rfind('"');
          if (open == std::string::npos || close <= open + 8) return false;
          a11y = out.substr(open + 8, close - open - 8);
          // The registry apps join, started now rather than by the first app
          // (which on a loaded machine may give up waiting for it).
          return send({"--bus=" + a11y, "--dest=org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                       "org.freedesktop.DBus.Properties.Get", "string:org.a11y.atspi.Accessible", "string:ChildCount"})
                     .find("int32") != std::string::npos;
        },
        30s, 50ms);
    if (!bus_up) {
      failure = "the accessibility bus did not come up on the session bus";
      return;
    }
    // Qt 5 apps join the bus whose address the launcher left on the root
    // window; without it they ask the session bus, and register before that
    // answer comes (or not at all unless a screen reader is on).
    if (std::string on_root = root_property(display, "AT_SPI_BUS"); on_root != a11y) {
      failure = "the root window's AT_SPI_BUS is \"" + on_root + "\", not the accessibility bus " + a11y;
      return;
    }
    // Apps start only once openbox has taken the screen: a window mapped
    // before that is never managed.
    if (std::string wm_failure = corvane_testing::start_openbox(wm, env(), dir.path() / "openbox.log"); !wm_failure.empty())
      failure = wm_failure;
  }
  Env env() const {
    return {{"DISPLAY", display},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
            {"AT_SPI_BUS_ADDRESS", ""},
            {"NO_AT_BRIDGE", ""},
            {"GTK_A11Y", ""}};
  }
};

inline AtspiDesktop* g_desk = nullptr;

class Atspi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_desk = new AtspiDesktop(); }
  static void TearDownTestSuite() {
    delete g_desk;
    g_desk = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g_desk->failure.empty()) << g_desk->failure;
    fs::create_directories(dir_.path() / "home");
  }

  // A GTK window of ours titled `title`; its log is in `log`, what the toolkit
  // says (its accessibility bridge's warnings among it) in `stderr_of(log)`.
  Proc window(const std::string& title, const fs::path& log) {
    Proc p({"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", stderr_of(log).string(), "/usr/bin/python3", CORVANE_GTK_WINDOW,
            title, log.string()},
           g_desk->env());
    EXPECT_TRUE(corvane_testing::eventually([&] { return read_all(log).find("ready\n") != std::string::npos; }, 20s, 50ms))
        << "the GTK window did not start (python3-gi, gir1.2-gtk-3.0): " << said(p, log);
    return p;
  }
  static fs::path stderr_of(const fs::path& log) { return log.string() + ".stderr"; }
  // Whether a window of ours still runs, and what it said.
  static std::string said(Proc& p, const fs::path& log) {
    bool ended = p.pid <= 0 || p.child.wait_for(0ms).value_or(std::nullopt).has_value();
    return std::string(ended ? "it has ended" : "it runs") + "; its log: \"" + read_all(log) + "\"; its errors: \"" +
           read_all(stderr_of(log)) + "\"";
  }
  std::unique_ptr<HelperPipe> helper(Env extra = {}) {
    Env env = g_desk->env();
    env["TAVIK_HOME"] = (dir_.path() / "home").string();
    env["TAVIK_COMPUTER_FAKE"] = "";
    for (auto& [k, v] : extra) env[k] = v;
    auto h = std::make_unique<HelperPipe>(env);
    EXPECT_TRUE(h->started());
    return h;
  }
  static json ask(HelperPipe& h, const json& rq, std::chrono::milliseconds bound = 30s) {
    auto r = h.ask(rq, bound);
    EXPECT_TRUE(r) << "no reply to " << rq.dump();
    return r.value_or(json());
  }
  static json tool(HelperPipe& h, const std::string& app, const std::string& name, json args) {
    args["app"] = app;
    return ask(h, {{"op", "tool"}, {"tool", name}, {"args", args}, {"session", "s"}});
  }
  // The listed apps whose window has this title.
  static std::vector<json> apps_titled(HelperPipe& h, const std::string& title) {
    std::vector<json> out;
    json r = ask(h, {{"op", "list_apps"}});
    for (const auto& a : r["result"]["apps"])
      for (const auto& w : a["windows"])
        if (w["title"] == title) out.push_back(a);
    return out;
  }
  // Waits until the app with a window of this title is listed, and gives its id.
  static std::string app_id(HelperPipe& h, const std::string& title) {
    std::string id;
    corvane_testing::eventually(
        [&] {
          auto apps = apps_titled(h, title);
          if (apps.size() == 1) id = apps[0]["bundle_id"];
          return !id.empty();
        },
        20s, 100ms);
    if (id.empty()) ADD_FAILURE() << "no app shows \"" << title << "\"; listed: " << ask(h, {{"op", "list_apps"}}).dump();
    return id;
  }
  // The outline once the app's tree is on the bus (GTK registers a moment
  // after its window shows).
  static json state_with_tree(HelperPipe& h, const std::string& app, const std::string& needle,
                              std::chrono::milliseconds bound = 20s) {
    json st;
    corvane_testing::eventually(
        [&] {
          st = tool(h, app, "computer_get_state", {{"screenshot", false}});
          return st["ok"] == true && st["result"]["tree"].get<std::string>().find(needle) != std::string::npos;
        },
        bound, 200ms);
    return st;
  }
  // The outline of the app with a window titled `title` once it lists
  // `needle`; the app's id in `id`.
  static json titled_state(HelperPipe& h, const std::string& title, const std::string& needle, std::string& id) {
    id = app_id(h, title);
    if (id.empty()) return json();
    json st = state_with_tree(h, id, needle);
    EXPECT_EQ(st["ok"], true) << st.dump();
    return st;
  }
  // gnome-calculator's outline once its keys are listed.
  static json calculator_state(HelperPipe& h, std::string& id) { return titled_state(h, "Calculator", "button \"7", id); }
  // The element number on the first outline line holding `needle`.
  static std::int64_t number_of(const std::string& tree, const std::string& needle) {
    std::istringstream in(tree);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) == std::string::npos) continue;
      auto open = line.rfind('['), close = line.rfind(']');
      if (open != std::string::npos && close > open) return std::stoll(line.substr(open + 1, close - open - 1));
    }
    return 0;
  }
  bool log_has(const fs::path& log, const std::string& line, std::chrono::milliseconds bound = 5s) {
    return corvane_testing::eventually([&] { return read_all(log).find(line + "\n") != std::string::npos; }, bound,
                                       20ms);
  }

  // A program from Debian (scripts/setup.sh installs it) with a home of its own.
  std::optional<Proc> program(const std::vector<std::string>& argv, Env extra = {}) {
    if (!fs::exists(argv.front())) return std::nullopt;
    Env env = g_desk->env();
    fs::create_directories(dir_.path() / "apphome");
    env["HOME"] = (dir_.path() / "apphome").string();
    for (auto& [k, v] : extra) env[k] = v;
    // Its output is kept beside the case, for the failure messages.
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$@\" >>\"$0\" 2>&1", (dir_.path() / "program.log").string()};
    args.insert(args.end(), argv.begin(), argv.end());
    return std::optional<Proc>(std::in_place, args, env);
  }

  corvane_testing::TempDir dir_{"computer-atspi-case"};
};

#define REAL_PROGRAM(var, ...)                                                              \
  auto var = program(__VA_ARGS__);                                                          \
  if (!var) {                                                                               \
    CORVANE_PREREQUISITE_MISSING("a Debian program of the tests is missing (scripts/setup.sh)"); \
  }

struct Pointer {
  Display* x = nullptr;
  explicit Pointer(const std::string& display) : x(XOpenDisplay(display.c_str())) {}
  ~Pointer() {
    if (x) XCloseDisplay(x);
  }
  std::pair<int, int> where() {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  void move(int px, int py) {
    XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, px, py);
    XSync(x, False);
  }
};

}  // namespace runner::computer::testing
