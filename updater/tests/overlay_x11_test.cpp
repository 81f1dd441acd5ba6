// corvane-updater on a real X11 desktop: Xvfb, openbox, a fake app installed as
// on Linux and real processes as the old app, the installer and the new app. Screens are
// compared with goldens taken on the same Xvfb and fonts; run with
// CORVANE_UPDATE_GOLDENS=1 to take them again.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/env.h"
#include "base/process/process.h"
#include "testing/support/children.h"
#include "testing/support/window_manager.h"
#include "testing/support/prerequisite.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane_testing::eventually;
using corvane_testing::read_file;

bool on_path(const std::string& prog) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

fs::path build_dir() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return b ? fs::path(b) : fs::current_path();
}
fs::path golden_dir() {
  const char* s = std::getenv("CORVANE_SOURCE_DIR");
  return fs::path(s ? s : ".") / "updater" / "tests" / "golden";
}

// A child with its output sent away (or appended to `out`; with `piped_stdout`
// its standard output a pipe); SIGKILLed and reaped by its owner.
struct Proc {
  pid_t pid = -1;
  base::process::Child child;
  std::optional<base::process::ExitStatus> status;
  Proc() = default;
  Proc(std::vector<std::string> args, const std::map<std::string, std::string>& env, bool piped_stdout = false,
       const std::string& out = "/dev/null") {
    auto cmd = corvane_testing::child_command(args, env);
    cmd.stdin_from(base::process::Stdio::kNull);
    base::files::UniqueFd log = base::files::open_file(out, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (piped_stdout) cmd.stdout_to(base::process::Stdio::kPipe);
    else cmd.stdout_to_fd(log.get());
    cmd.stderr_to_fd(log.get());
    auto c = base::process::spawn(cmd);
    if (!c) return;
    child = std::move(*c);
    pid = child.pid();
  }
  Proc(Proc&&) noexcept = default;
  Proc& operator=(Proc&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(child, o.child);
    std::swap(status, o.status);
    return *this;
  }
  ~Proc() { kill_and_reap(); }
  // Reaped as well: a zombie would still answer kill(pid, 0).
  void kill_and_reap() {
    if (pid > 0) {
      (void)child.kill();
      (void)child.wait_blocking();
      pid = -1;
    }
  }
  bool running() {
    if (pid <= 0) return false;
    auto st = child.try_wait();
    if (st && *st) {
      status = **st;
      pid = -1;
      return false;
    }
    return true;
  }
  // When it ended within `bound`: the moment it was seen gone.
  std::optional<Clock::time_point> wait_exit(std::chrono::milliseconds bound) {
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      if (!running()) return Clock::now();
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

double between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

class OverlayX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "openbox", "xdotool", "xprop", "import", "compare", "strace"})
      if (!on_path(p)) CORVANE_PREREQUISITE_MISSING(std::string(p) + " is not installed (scripts/setup.sh installs it)");
    // An X server that resets when its last client leaves refuses the panel's connection
    // if a quick xdotool came and went before the panel or the window manager connected.
    std::string display = corvane_testing::start_xvfb(xvfb_);
    ASSERT_FALSE(display.empty()) << "Xvfb did not name its display";
    env_ = {{"DISPLAY", display},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"GSETTINGS_BACKEND", "memory"},
            {"GTK_THEME", "Adwaita"},
            {"LANG", "C.UTF-8"},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
    // Under the sanitizers the toolkit's own caches are no leak of ours.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    env_["LSAN_OPTIONS"] = std::string(lsan && *lsan ? std::string(lsan) + ":" : "") +
                           "print_suppressions=0:suppressions=" + (golden_dir().parent_path() / "toolkit.lsan.supp").string();
    // A panel mapped before the window manager took the screen is never given the focus,
    // and then Escape goes elsewhere.
    ASSERT_EQ(corvane_testing::start_openbox(wm_, env_, dir_.path() / "openbox.log"), "");

    // The fake app "T/opt/corvane-<tag>/corvane-<tag>" with its desktop entry named after
    // its identifier. The watch sees every process of the machine, so each test has its
    // own program and package name: tests running side by side must not see each other's.
    std::string tag = dir_.path().filename().string();
    tag = tag.substr(tag.rfind('-') + 1);
    bundle_id_ = "com.corvane.test." + tag;
    package_ = "corvane-" + tag;
    app_exe_ = dir_.path() / "T" / "opt" / package_ / package_;
    copy_exe(build_dir() / "updater" / "corvane-updater-fake-app", app_exe_);
    entry_ = dir_.write("T/share/applications/" + bundle_id_ + ".desktop",
                        "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" + app_exe_.string() + " %U\n");
    old_ = Proc({"sleep", "300"}, {});
    ASSERT_GT(old_.pid, 0);
  }

  void copy_exe(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
  }

  // With `by_id` no --app-path: the entry is found by its identifier in the data folders.
  Proc start_overlay(std::vector<std::string> extra = {}, bool by_id = false) {
    std::vector<std::string> args{(build_dir() / "updater" / "corvane-updater").string(),
                                  "--bundle-id", bundle_id_,
                                  "--old-pid", std::to_string(old_.pid)};
    if (!by_id) args.insert(args.end(), {"--app-path", entry_.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = env_;
    env["XDG_DATA_HOME"] = (dir_.path() / "nothing").string();
    env["XDG_DATA_DIRS"] = (dir_.path() / "T" / "share").string();
    return Proc(args, env, false, (dir_.path() / "overlay.out").string());
  }

  std::string run(std::vector<std::string> args) {
    fs::path out = dir_.path() / "cmd.out";
    fs::remove(out);
    std::string line;
    for (auto& a : args) line += a + " ";
    Proc p(std::move(args), env_, false, out.string());
    if (!p.wait_exit(10s)) ADD_FAILURE() << "command did not end: " << line << read_file(out);
    return read_file(out);
  }

  // The viewable toplevel of `p` (the panel or the app), once it is mapped; empty when it
  // did not map one in time or ended first (its exit then said in the failure).
  std::string window_of(Proc& p) {
    std::string id;
    pid_t pid = p.pid;
    eventually([&] {
      std::string out = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
      id = out.substr(0, out.find('\n'));
      return !id.empty() || !p.running();
    }, 30s, 50ms);
    if (id.empty())
      ADD_FAILURE() << "no window of " << pid << ": "
                    << (p.status ? "it ended, " + p.status->to_string() : std::string("it still runs")) << "; "
                    << read_file(dir_.path() / "overlay.out");
    return id;
  }

  fs::path shot(const std::string& window, const std::string& name) {
    fs::path p = dir_.path() / (name + ".png");
    run({"import", "-window", window, p.string()});
    return p;
  }

  // The moving part of the indeterminate bar is painted over before comparing.
  fs::path masked(const fs::path& png) {
    fs::path out = png.parent_path() / (png.stem().string() + "-masked.png");
    run({"/usr/bin/convert", png.string(), "-fill", "black", "-draw", kBarBand, out.string()});
    return out;
  }

  // Pixels that differ by more than a small fuzz; -1 when they cannot be compared.
  long differing_pixels(const fs::path& a, const fs::path& b) {
    std::string out = run({"compare", "-metric", "AE", "-fuzz", "6%", a.string(), b.string(), "null:"});
    try {
      return std::stol(out);
    } catch (...) {
      return -1;
    }
  }

  // Compares with the golden of that name, or makes it when asked to.
  void expect_golden(const fs::path& png, const std::string& name) {
    fs::path golden = golden_dir() / (name + ".png");
    if (std::getenv("CORVANE_UPDATE_GOLDENS")) {
      fs::create_directories(golden.parent_path());
      fs::copy_file(png, golden, fs::copy_options::overwrite_existing);
      return;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden;
    long diff = differing_pixels(png, golden);
    EXPECT_GE(diff, 0) << "could not compare " << png << " with " << golden;
    EXPECT_LE(diff, kMaxDifferingPixels) << png << " differs from " << golden;
  }

  bool matches_golden(const fs::path& png, const std::string& name) {
    long diff = differing_pixels(png, golden_dir() / (name + ".png"));
    return diff >= 0 && diff <= kMaxDifferingPixels;
  }

  // Polls the screen until it shows the stalled panel; the moment it did.
  std::optional<Clock::time_point> wait_stalled(const std::string& window, std::chrono::milliseconds bound) {
    if (std::getenv("CORVANE_UPDATE_GOLDENS")) {
      // No golden to look for yet: the stall is due well within this.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(bound, 16500ms));
      return Clock::now();
    }
    auto deadline = Clock::now() + bound;
    for (int i = 0; Clock::now() < deadline; ++i) {
      auto t = Clock::now();
      if (matches_golden(shot(window, "poll"), "stalled")) return t;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  static constexpr int kReopenX = 280, kReopenY = 139;
  static constexpr long kMaxDifferingPixels = 40;
  static constexpr const char* kBarBand = "rectangle 0,96 419,116";

  corvane_testing::TempDir dir_{"updater-x11"};
  std::map<std::string, std::string> env_;
  corvane_testing::GroupChild xvfb_;
  corvane_testing::GroupChild wm_;
  Proc old_;
  std::string bundle_id_, package_;
  fs::path entry_, app_exe_;

  // A dpkg run (the fake installer under that name) with these arguments.
  Proc dpkg(const std::string& deb) {
    fs::path exe = dir_.path() / "sbin" / "dpkg";
    if (!fs::exists(exe)) copy_exe(build_dir() / "updater" / "corvane-updater-fake-installer", exe);
    return Proc({exe.string(), "--unpack", deb}, {});
  }
};

TEST_F(OverlayX11, PanelStaysWhileTheOldAppRunsAndEscapeCloses) {
  Proc overlay = start_overlay();
  std::string win = window_of(overlay);
  ASSERT_FALSE(win.empty()) << read_file(dir_.path() / "overlay.out");

  std::string geometry = run({"xdotool", "getwindowgeometry", win});
  EXPECT_NE(geometry.find("Geometry: 420x172"), std::string::npos) << geometry;
  // Centred on the 1280x800 screen.
  EXPECT_NE(geometry.find("Position: 430,314"), std::string::npos) << geometry;
  std::string props = run({"xprop", "-id", win, "_NET_WM_STATE", "_NET_WM_DESKTOP", "_MOTIF_WM_HINTS"});
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << props;  // on all desktops

  expect_golden(masked(shot(win, "waiting")), "waiting");
  // Each turn of the watch asks whether the old app still runs (a signal 0 to
  // it): traced, those asks show the turns going by while the panel stays.
  // The tracer is the panel's sibling: a Yama scope above 0 refuses it.
  if (auto scope = corvane_testing::try_read_file("/proc/sys/kernel/yama/ptrace_scope"); scope && std::atoi(scope->c_str()) > 0)
    CORVANE_PREREQUISITE_MISSING("tracing the panel needs kernel.yama.ptrace_scope 0, not " + scope->substr(0, 1));
  fs::path asks = dir_.path() / "asks";
  Proc trace({"strace", "-qq", "-e", "trace=kill", "-e", "signal=none", "-o", asks.string(), "-p",
              std::to_string(overlay.pid)},
             {}, false, (dir_.path() / "strace.out").string());
  const std::string ask = "kill(" + std::to_string(old_.pid) + ", 0)";
  auto turns = [&] {
    std::istringstream in(read_file(asks));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(ask, 0) == 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return turns() >= 3 || !overlay.running(); }, 20s, 20ms))
      << read_file(asks) << read_file(dir_.path() / "strace.out");
  EXPECT_TRUE(overlay.running());
  ::kill(trace.pid, SIGINT);  // detaches
  EXPECT_TRUE(trace.wait_exit(10s));
  run({"xdotool", "key", "Escape"});
  ASSERT_TRUE(overlay.wait_exit(5s)) << "Escape did not close the panel";
  ASSERT_TRUE(overlay.status);
  EXPECT_TRUE(overlay.status->success()) << overlay.status->to_string();
  EXPECT_EQ(read_file(dir_.path() / "overlay.out"), "");  // nothing on standard output or error
  EXPECT_FALSE(fs::exists(app_exe_.parent_path() / "launched"));
}

TEST_F(OverlayX11, ADisplayThatCannotBeOpenedIsSaid) {
  env_["DISPLAY"] = ":" + std::to_string(65000 + ::getpid() % 500);  // no server there
  Proc overlay = start_overlay();
  ASSERT_TRUE(overlay.wait_exit(30s));
  ASSERT_TRUE(overlay.status);
  EXPECT_FALSE(overlay.status->success());
  EXPECT_EQ(read_file(dir_.path() / "overlay.out"),
            "corvane-updater: cannot open the display `" + env_["DISPLAY"] + "`\n");
}

TEST_F(OverlayX11, PreviewEndsThePanelWhileTheOldAppRuns) {
  auto t0 = Clock::now();
  Proc overlay = start_overlay({"--preview-seconds", "1"});
  auto end = overlay.wait_exit(10s);
  ASSERT_TRUE(end);
  EXPECT_GE(between(t0, *end), 1.0);
  EXPECT_TRUE(old_.running());
}

TEST_F(OverlayX11, StallsAfterItsWaitOnceTheOldAppQuitsThenReopenOpensTheApp) {
  // Another package's installer does not hold the stall off.
  Proc other_installer = dpkg("/var/cache/apt/archives/other_1.0_amd64.deb");

  // The waits' rules are proved on the virtual clock (overlay_logic_test); here the
  // real program, with a short wait, shows the panel it stalls to.
  Proc overlay = start_overlay({"--stall-seconds", "4"});
  std::string win = window_of(overlay);
  ASSERT_FALSE(win.empty()) << read_file(dir_.path() / "overlay.out");
  old_.kill_and_reap();
  auto quit = Clock::now();
  auto stalled = wait_stalled(win, 14s);
  ASSERT_TRUE(stalled) << "no stalled panel";
  EXPECT_GE(between(quit, *stalled), 3.5);
  EXPECT_LE(between(quit, *stalled), 6.5);
  expect_golden(shot(win, "stalled"), "stalled");

  // Reopen: the button left of Close.
  run({"xdotool", "mousemove", "--window", win, std::to_string(kReopenX), std::to_string(kReopenY), "click", "1"});
  ASSERT_TRUE(overlay.wait_exit(5s)) << "Reopen did not end the panel";
  fs::path marker = app_exe_.parent_path() / "launched";
  ASSERT_TRUE(eventually([&] { return !read_file(marker).empty(); }, 5s, 20ms)) << "the app was not started";
  int app_pid = std::atoi(read_file(marker).c_str());
  ASSERT_GT(app_pid, 1);
  // It runs apart from us: its own session, our descriptors left behind.
  EXPECT_EQ(::getsid(app_pid), app_pid);
  ::kill(app_pid, SIGKILL);
}

TEST_F(OverlayX11, InstallerHoldsTheStallOffUntilThreeSecondsAfterItEnds) {
  Proc installer = dpkg("/var/cache/apt/archives/" + package_ + "_2.0_amd64.deb");
  Proc overlay = start_overlay({"--stall-seconds", "4"});
  std::string win = window_of(overlay);
  ASSERT_FALSE(win.empty()) << read_file(dir_.path() / "overlay.out");
  old_.kill_and_reap();
  auto quit = Clock::now();
  // Past the 4 s that would stall it without an installer.
  EXPECT_FALSE(wait_stalled(win, 5500ms)) << "stalled while the installer ran";
  installer.kill_and_reap();
  auto gone = Clock::now();
  auto stalled = wait_stalled(win, 10s);
  ASSERT_TRUE(stalled);
  EXPECT_GE(between(gone, *stalled), 2.9);
  EXPECT_LE(between(gone, *stalled), 4.5);
  EXPECT_GE(between(quit, *stalled), 7.0);
  EXPECT_TRUE(overlay.running());
}

TEST_F(OverlayX11, NewAppEndsThePanel) {
  struct Case {
    const char* name;
    const char* map_after_ms;  // the fake app's window; -1 never
    double min_s, max_s;       // from the old app's end to the panel's end
    bool by_id = false;
  } cases[] = {
      // The new app already shows its window: the panel sees the old app gone at its next
      // tick, the new app one tick later, and goes at the first tick 0.5 s after that.
      // The upper bounds leave a loaded machine room; a stall would take 15 s.
      {"window", "0", 0.85, 2.6},
      // No window ever: 1.8 s after it first saw the app.
      {"no window", "-1", 2.05, 4.5},
      {"entry found by the identifier", "0", 0.85, 2.6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    old_ = Proc({"sleep", "300"}, {});
    Proc overlay = start_overlay({}, c.by_id);
    std::string win = window_of(overlay);
    ASSERT_FALSE(win.empty()) << read_file(dir_.path() / "overlay.out");
    // Started before the old app ends, so that only the panel's own ticks are timed.
    Proc app({app_exe_.string(), c.map_after_ms}, env_);
    if (std::string(c.map_after_ms) == "0") {
      ASSERT_FALSE(window_of(app).empty()) << "the fake app shows no window";
    } else {
      // The app has noted its start (beside its executable) before it opens its display.
      fs::path launched = app_exe_.parent_path() / "launched";
      std::string pid_line = std::to_string(app.pid) + "\n";
      ASSERT_TRUE(corvane_testing::eventually([&] {
        auto text = corvane_testing::try_read_file(launched);
        return text && text->find(pid_line) != std::string::npos;
      }, 10s)) << "the fake app did not start";
    }
    ASSERT_TRUE(overlay.running());
    old_.kill_and_reap();
    auto quit = Clock::now();
    auto end = overlay.wait_exit(10s);
    ASSERT_TRUE(end);
    EXPECT_GE(between(quit, *end), c.min_s);
    EXPECT_LE(between(quit, *end), c.max_s);
    EXPECT_TRUE(app.running());
  }
}

}  // namespace
