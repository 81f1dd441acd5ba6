#include "updater/proc_probes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane_testing::eventually;
using corvane_testing::TempDir;

std::string plist(const std::string& dict) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" + dict + "</dict>\n</plist>\n";
}

TEST(InfoPlist, ReadsIdentifierAndExecutable) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
    std::string exe;
  } cases[] = {
      {plist("<key>CFBundleIdentifier</key>\n\t<string>com.corvane.desktop</string>\n"
             "<key>CFBundleExecutable</key><string>Corvane</string>\n"),
       "com.corvane.desktop", "Corvane"},
      {plist("<key>CFBundleIdentifier</key> <!-- the brand's --> <string>a&amp;b</string>"), "a&b", ""},
      {plist("<key>CFBundleName</key><string>x</string>"), "", ""},
      // The value must follow the key; another type is no identifier.
      {plist("<key>CFBundleIdentifier</key><integer>3</integer>"), "", ""},
      {plist("<key>CFBundleIdentifier</key><string>unterminated"), "", ""},
      {plist("<key>CFBundleIdentifier</key><!-- open comment <string>x</string>"), "", ""},
      {"not a property list", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto info = updater::parse_info_plist(c.text);
    ASSERT_EQ(info.has_value(), c.id.has_value()) << c.text;
    if (!info) continue;
    EXPECT_EQ(info->identifier, *c.id) << c.text;
    EXPECT_EQ(info->executable, c.exe) << c.text;
  }
  // A value past its bound is none rather than a huge text.
  EXPECT_EQ(updater::parse_info_plist(plist("<key>CFBundleIdentifier</key><string>" + std::string(5000, 'a') +
                                            "</string>"))->identifier,
            "");
}

TEST(InfoPlist, FileBoundsAndKinds) {
  TempDir dir("updater-plist");
  dir.write("Big.app/Contents/Info.plist",
            plist("<key>CFBundleIdentifier</key><string>x</string>" + std::string(updater::kMaxPlistBytes, ' ')));
  EXPECT_FALSE(updater::read_bundle_info((dir.path() / "Big.app").string()));
  fs::create_directories(dir.path() / "Dir.app/Contents/Info.plist");
  EXPECT_FALSE(updater::read_bundle_info((dir.path() / "Dir.app").string()));
  EXPECT_FALSE(updater::read_bundle_info((dir.path() / "Missing.app").string()));
  // A FIFO would block a plain open and read for ever.
  fs::create_directories(dir.path() / "Fifo.app/Contents");
  ASSERT_EQ(::mkfifo((dir.path() / "Fifo.app/Contents/Info.plist").c_str(), 0600), 0);
  EXPECT_FALSE(updater::read_bundle_info((dir.path() / "Fifo.app").string()));
}

TEST(BundlePaths, ExecutableInsideABundle) {
  struct Case {
    const char* exe;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/T/Corvane.app/Contents/MacOS/Corvane", "/T/Corvane.app"},
      {"/T/Corvane.app/Contents/MacOS/Helper", "/T/Corvane.app"},
      {"Corvane.app/Contents/MacOS/Corvane", "Corvane.app"},
      {"/T/Corvane.app/Contents/MacOS/", std::nullopt},
      {"/T/Corvane.app/Contents/Frameworks/ShipIt", std::nullopt},
      {"/T/Corvane/Contents/MacOS/Corvane", std::nullopt},
      {"/T/.app/Contents/MacOS/Corvane", std::nullopt},
      {"/T/Corvane.app/Contents/MacOS/sub/Corvane", std::nullopt},
      {"/usr/bin/sleep", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::bundle_of_executable(c.exe), c.bundle) << c.exe;
}

TEST(BundlePaths, ExecutableThatOpeningRuns) {
  TempDir dir("updater-exe");
  struct Case {
    const char* bundle;
    std::optional<std::string> executable_key;
    std::optional<std::string> runs;  // relative to the bundle
  } cases[] = {
      {"A.app", "Main", "Contents/MacOS/Main"},
      {"B.app", std::nullopt, "Contents/MacOS/B"},  // no Info.plist
      {"C.app", "", "Contents/MacOS/C"},
      {"D.app", "../../../evil", std::nullopt},
      {"E.app", "..", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.executable_key)
      dir.write(std::string(c.bundle) + "/Contents/Info.plist",
                plist("<key>CFBundleExecutable</key><string>" + *c.executable_key + "</string>"));
    std::string bundle = (dir.path() / c.bundle).string();
    auto got = updater::bundle_executable(bundle);
    if (!c.runs) {
      EXPECT_EQ(got, std::nullopt) << c.bundle;
    } else {
      EXPECT_EQ(got, bundle + "/" + *c.runs) << c.bundle;
    }
  }
}

// A child of the test, killed and reaped by its owner.
struct Child {
  pid_t pid = -1;
  base::process::Child child;
  explicit Child(const fs::path& exe, std::vector<std::string> args = {"30"}) {
    base::process::Command cmd(exe.string());
    cmd.args(args);
    if (auto c = base::process::spawn(cmd)) {
      child = std::move(*c);
      pid = child.pid();
    }
  }
  // Killed, not reaped: the pid stays the zombie's until `reap`.
  void kill_now() {
    if (pid > 0) (void)child.kill();
  }
  void reap() {
    if (pid > 0) (void)child.wait_blocking();
    pid = -1;
  }
  ~Child() {
    kill_now();
    reap();
  }
};

class LinuxProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    make_bundle("T/Corvane.app", app_id_, "Corvane");
    make_bundle("U/Other.app", other_id_, "Other");
  }
  void make_bundle(const std::string& at, const std::string& id, const std::string& exe) {
    dir_.write(at + "/Contents/Info.plist", plist("<key>CFBundleIdentifier</key><string>" + id + "</string>"));
    copy_sleep(at + "/Contents/MacOS/" + exe);
  }
  fs::path copy_sleep(const std::string& rel) {
    fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/sleep", p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::vector<int> app_pids(const std::string& id) {
    std::vector<int> out;
    for (auto& a : probes_.running_apps(id))
      if (!a.terminated) out.push_back(a.pid);
    return out;
  }
  bool path_listed(const fs::path& p) {
    auto paths = probes_.process_paths();
    return paths && std::find(paths->begin(), paths->end(), p.string()) != paths->end();
  }

  // The watch sees every process of the machine: ids of this run's own, so
  // tests running beside it cannot add their apps to its answers.
  const std::string app_id_ = "com.corvane.desktop.t" + std::to_string(::getpid());
  const std::string other_id_ = "com.other.app.t" + std::to_string(::getpid());
  TempDir dir_{"updater-probes"};
  updater::ProcProbes probes_{[](int pid) { return pid == 1; }};
};

TEST_F(LinuxProbes, SignalZeroOnLiveGoneAndNonPositivePids) {
  EXPECT_EQ(probes_.signal_zero(::getpid()), 0);
  Child c(copy_sleep("sleep"));
  ASSERT_GT(c.pid, 0);
  EXPECT_EQ(probes_.signal_zero(c.pid), 0);
  const pid_t pid = c.pid;
  c.kill_now();
  // A zombie still holds its pid: it answers until it is reaped.
  EXPECT_EQ(probes_.signal_zero(c.pid), 0);
  c.reap();
  EXPECT_EQ(probes_.signal_zero(pid), ESRCH);
  for (int pid : {0, -1}) EXPECT_EQ(probes_.signal_zero(pid), EINVAL);
}

TEST_F(LinuxProbes, RunningAppsByTheirBundlesIdentifier) {
  Child app(dir_.path() / "T/Corvane.app/Contents/MacOS/Corvane");
  Child other(dir_.path() / "U/Other.app/Contents/MacOS/Other");
  Child loose(copy_sleep("T/Corvane"));  // not inside a bundle
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(eventually([&] { return app_pids(app_id_) == std::vector<int>{app.pid}; }, 5s, 10ms));
  EXPECT_EQ(app_pids(other_id_), std::vector<int>{other.pid});
  EXPECT_TRUE(app_pids("com.corvane").empty());
  // Once it ended it is no running app, reaped or not.
  app.kill_now();
  EXPECT_TRUE(eventually([&] { return app_pids(app_id_).empty(); }, 5s, 10ms));
  EXPECT_TRUE(probes_.finished_launching(1));
  EXPECT_FALSE(probes_.finished_launching(app.pid));
}

TEST_F(LinuxProbes, InstallerIsSeenByItsExecutablePath) {
  fs::path ship = copy_sleep("T/Corvane.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt");
  Child installer(ship);
  ASSERT_GT(installer.pid, 0);
  ASSERT_TRUE(eventually([&] { return path_listed(ship); }, 5s, 10ms));
  EXPECT_TRUE(updater::is_installer_path(ship.string(), "Corvane.app"));
  installer.kill_now();
  installer.reap();
  EXPECT_FALSE(path_listed(ship));
}

TEST_F(LinuxProbes, ReplacedExecutableKeepsItsPath) {
  // The installer swaps the bundle while the old process runs.
  fs::path exe = copy_sleep("T/Corvane.app/Contents/MacOS/Corvane");
  Child app(exe);
  ASSERT_TRUE(eventually([&] { return path_listed(exe); }, 5s, 10ms));
  fs::remove(exe);
  EXPECT_TRUE(path_listed(exe));
  EXPECT_EQ(app_pids(app_id_), std::vector<int>{app.pid});
}

TEST_F(LinuxProbes, MissingProcessTableIsAFailedListing) {
  updater::ProcProbes none(nullptr, (dir_.path() / "no-proc").string());
  EXPECT_FALSE(none.process_paths());
  EXPECT_TRUE(none.running_apps("com.corvane.desktop").empty());
  EXPECT_FALSE(none.finished_launching(1));
}

TEST(OpenBundle, RunsTheExecutableInItsOwnSessionWithOnlyItsStandardDescriptors) {
  TempDir dir("updater-open");
  fs::path marker = dir.path() / "ran";
  dir.write("Corvane.app/Contents/MacOS/Corvane",
            "#!/bin/sh\nls -l /proc/$$/fd > '" + marker.string() + ".fds'\n"
            "cut -d' ' -f6 /proc/$$/stat > '" + marker.string() + ".sid'\necho $$ > '" + marker.string() + "'\n",
            0755);
  // A descriptor of ours that a careless spawn would hand on.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  EXPECT_TRUE(updater::open_bundle((dir.path() / "Corvane.app").string()));
  ASSERT_TRUE(eventually([&] { return !corvane_testing::read_file(marker).empty(); }, 5s, 10ms));
  std::string pid = corvane_testing::read_file(marker);
  EXPECT_EQ(corvane_testing::read_file(marker.string() + ".sid"), pid);
  std::string fds = corvane_testing::read_file(marker.string() + ".fds");
  EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
  EXPECT_NE(fds.find("/dev/null"), std::string::npos) << fds;
  ::close(leak[0]);
  ::close(leak[1]);

  EXPECT_FALSE(updater::open_bundle((dir.path() / "Missing.app").string()));
}

}  // namespace
