/*
 * Checks the Linux probes of the updater against real processes and files: finding the app and its
 * command line, telling an installer run of its package from other commands, watching the process
 * table, and starting the app. The first two groups feed paths and argument lists straight to free
 * functions. The process tests share a fixture that copies small system programs into a temporary
 * tree, runs them through an owning child wrapper and compares what the probes report. Because a
 * process table changes on its own schedule, positive answers are mostly polled with a bound,
 * while negative ones are asked once the scene is set.
 */
#include "updater/proc_probes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane_testing::eventually;
using corvane_testing::TempDir;

using Words = std::vector<std::string>;

// Where a Linux install puts the app: an executable and its desktop entry.
TEST(LocateApp, ByItsEntryItsExecutableOrItsIdentifier) {
  TempDir d("updater-locate");
  fs::path exe = d.write("opt/Corvane/corvane", "#!/bin/sh\n", 0755);
  d.write("bin/corvane", "#!/bin/sh\n", 0755);
  // The field code has to drop out of the command: `<exe> --flag %U` must come back as the two
  // words `<exe>` and `--flag`.
  d.write("data/applications/app.corvane.desktop.desktop",
          "[Desktop Entry]\nType=Application\nExec=" + exe.string() + " --flag %U\n");
  // Same identifier as the entry above but another command, so the argv found tells which folder
  // was used.
  d.write("home/applications/app.corvane.desktop.desktop", "[Desktop Entry]\nExec=corvane\n");
  d.write("data/applications/plain.desktop", "[Desktop Entry]\nExec=corvane\n");
  d.write("data/applications/missing.desktop", "[Desktop Entry]\nExec=/nonexistent/x\n");
  // The Exec line is valid and names a real program, so the size is what sets this entry apart
  // from a good one.
  d.write("data/applications/big.desktop", "[Desktop Entry]\nExec=" + exe.string() + "\n" + std::string(70000, '#'));
  // Opening a FIFO for reading blocks until a writer comes, and none does here: a lookup that
  // simply opened it would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((d.path() / "data/applications/fifo.desktop").c_str(), 0600), 0);
  d.write("opt/Corvane/data.txt", "not a program", 0644);
  const std::string data = (d.path() / "data/applications").string(), home = (d.path() / "home/applications").string();
  const std::string path = (d.path() / "bin").string();
  // An `argv` of nullopt means the lookup must find no app; an empty `app_path` makes it search
  // `dirs` by identifier.
  struct Case {
    const char* name;
    std::string app_path;
    std::vector<std::string> dirs;
    std::optional<Words> argv;
  } cases[] = {
      {"entry", data + "/app.corvane.desktop.desktop", {}, Words{exe.string(), "--flag"}},
      {"entry naming a program on PATH", data + "/plain.desktop", {}, Words{path + "/corvane"}},
      {"executable", exe.string(), {}, Words{exe.string()}},
      {"by identifier", "", {data}, Words{exe.string(), "--flag"}},
      {"the first folder wins", "", {home, data}, Words{path + "/corvane"}},
      {"no entry of that identifier", "", {d.path().string()}, std::nullopt},
      {"entry of a missing program", data + "/missing.desktop", {}, std::nullopt},
      {"entry past its bound", data + "/big.desktop", {}, std::nullopt},
      {"a FIFO for an entry", data + "/fifo.desktop", {}, std::nullopt},
      {"not a program", (d.path() / "opt/Corvane/data.txt").string(), {}, std::nullopt},
      {"a macOS bundle", "/Applications/Corvane.app", {}, std::nullopt},
      {"relative", "opt/Corvane/corvane", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = updater::locate_app(c.app_path, "app.corvane.desktop", c.dirs, path);
    ASSERT_EQ(app.has_value(), c.argv.has_value());
    if (!app) continue;
    EXPECT_EQ(app->argv, *c.argv);
    EXPECT_EQ(app->executable, app->argv[0]);
    EXPECT_EQ(app->package, "corvane");
  }
  // An identifier goes into a file name, so one that climbs out of the folder must find nothing.
  EXPECT_FALSE(updater::locate_app("", "../x", {data}, path));
}

TEST(Installer, ADpkgRunNamingThePackage) {
  // `name` is the process name and `args` its whole argument list, program included. For package
  // corvane, `corvane_1.2.0_amd64.deb` and `corvane:amd64` count, while
  // `corvane-tools_1_amd64.deb` does not: a shared prefix is not enough.
  struct Case {
    const char* name;
    Words args;
    bool installer;
  } cases[] = {
      {"dpkg", {"dpkg", "-i", "/tmp/x/corvane_1.2.0_amd64.deb"}, true},
      {"dpkg", {"/usr/bin/dpkg", "--status-fd", "35", "--unpack", "/var/cache/apt/archives/corvane_1.2_amd64.deb"}, true},
      {"dpkg", {"/usr/bin/dpkg", "--configure", "corvane:amd64"}, true},
      {"dpkg", {"dpkg", "--remove", "corvane"}, true},
      {"dpkg", {"dpkg", "-i", "/tmp/corvane-tools_1_amd64.deb"}, false},  // another package
      {"dpkg", {"dpkg", "-i", "/tmp/other_1_amd64.deb"}, false},
      {"dpkg", {"dpkg", "-i", "/tmp/corvane_1_amd64.txt"}, false},
      {"dpkg", {"corvane"}, false},  // the program's own name is no argument
      {"apt", {"apt", "install", "corvane"}, false},  // apt itself replaces no file
      {"sleep", {"sleep", "corvane"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(updater::is_installer(c.name, c.args, "corvane"), c.installer) << c.name << ": " << line;
  }
  // With no package known, an empty argument must not pass as a match for the empty name.
  EXPECT_FALSE(updater::is_installer("dpkg", {"dpkg", ""}, ""));
}

// A child of the test, killed and reaped by its owner.
struct Child {
  // Stays -1 when the spawn failed, which makes killing and reaping do nothing.
  pid_t pid = -1;
  base::process::Child child;
  // The default argument is the seconds for the copied sleep.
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
  // Forgets the pid, since the kernel may give it to another process once this one is reaped; the
  // destructor then has nothing left to signal.
  void reap() {
    if (pid > 0) (void)child.wait_blocking();
    pid = -1;
  }
  // The kill comes first: waiting alone would block until the child ended by itself, up to 30 s
  // for a sleep.
  ~Child() {
    kill_now();
    reap();
  }
};

class LinuxProbes : public ::testing::Test {
 protected:
  // The probes are built after the executable is in place. The callback stands for the question
  // whether a pid has finished launching, and says yes to pid 1 alone.
  void SetUp() override {
    exe_ = copy_to(kSleep, "opt/" + package_ + "/" + package_);
    other_ = copy_to(kSleep, "opt/other/other");
    probes_.emplace(app(), [](int pid) { return pid == 1; });
  }
  // The copies run under other names, so this must be a binary that does not pick its behaviour by
  // its own name, as multi-call ones do.
  static constexpr const char* kSleep = "/bin/sleep";
  // Overwrites an existing target in place, which Linux refuses while that file is being executed;
  // replacing a running program needs a new file and a rename.
  fs::path copy_to(const fs::path& from, const std::string& rel) {
    fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  updater::LinuxApp app() const { return {exe_.string(), {exe_.string()}, package_}; }
  // Entries marked terminated are left out, so a killed child can vanish from this list before it
  // is reaped.
  std::vector<int> app_pids() {
    std::vector<int> out;
    for (auto& a : probes_->running_apps())
      if (!a.terminated) out.push_back(a.pid);
    return out;
  }
  fs::path fake_installer() {
    const char* b = std::getenv("CORVANE_BUILD_DIR");
    return fs::path(b ? b : ".") / "updater" / "corvane-updater-fake-installer";
  }

  // The watch sees every process of the machine: names of this run's own, so
  // tests running beside it cannot add their apps to its answers.
  const std::string package_ = "corvane-t" + std::to_string(::getpid());
  TempDir dir_{"updater-probes"};
  fs::path exe_, other_;
  std::optional<updater::ProcProbes> probes_;
};

TEST_F(LinuxProbes, SignalZeroOnLiveGoneAndNonPositivePids) {
  EXPECT_EQ(probes_->signal_zero(::getpid()), 0);
  Child c(copy_to(kSleep, "sleep"));
  ASSERT_GT(c.pid, 0);
  EXPECT_EQ(probes_->signal_zero(c.pid), 0);
  // Kept apart because `reap` resets the child's own field to -1.
  const pid_t pid = c.pid;
  c.kill_now();
  // A zombie still holds its pid: it answers until it is reaped.
  EXPECT_EQ(probes_->signal_zero(c.pid), 0);
  c.reap();
  EXPECT_EQ(probes_->signal_zero(pid), ESRCH);
  // To kill(2), 0 means the caller's process group and -1 every process it may signal, so handing
  // these on would answer for processes nobody asked about.
  for (int pid : {0, -1}) EXPECT_EQ(probes_->signal_zero(pid), EINVAL);
}

TEST_F(LinuxProbes, RunningAppsAreTheProcessesOfItsExecutable) {
  // Started through a link, as /usr/bin/<name> often is: the file counts, not the spelling.
  fs::path link = dir_.path() / "bin" / package_;
  fs::create_directories(link.parent_path());
  fs::create_symlink(exe_, link);
  Child app(link);
  Child other(other_);
  Child loose(copy_to(kSleep, "elsewhere/" + package_));  // the same name elsewhere is another program
  ASSERT_GT(app.pid, 0);
  // Equality with a one-element list also proves that `other` and `loose` are left out.
  ASSERT_TRUE(eventually([&] { return app_pids() == std::vector<int>{app.pid}; }, 5s, 10ms));
  // Once it ended it is no running app, reaped or not.
  app.kill_now();
  EXPECT_TRUE(eventually([&] { return app_pids().empty(); }, 5s, 10ms));
  EXPECT_TRUE(probes_->finished_launching(1));
  EXPECT_FALSE(probes_->finished_launching(app.pid));
}

TEST_F(LinuxProbes, AnAppsOwnHelpersAreNotAnotherApp) {
  // The app starts a helper of its own executable, as a browser engine's app does.
  fs::path sh = copy_to("/bin/sh", "opt/" + package_ + "/" + package_);
  base::process::Command cmd(sh.string());
  // The `:` after the sleep keeps the inner shell from turning into sleep itself, so the helper
  // goes on running the app's executable; `wait` keeps the outer one alive as its parent. The
  // group of its own lets one signal to `-pid` end them all.
  cmd.args({"-c", "'" + sh.string() + "' -c 'sleep 30; :' & wait"}).new_process_group().kill_on_drop();
  auto app = base::process::spawn(cmd);
  ASSERT_TRUE(app);
  const int pid = app->pid();
  fs::path children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  // Without this wait the check below could pass merely because the helper had not started.
  ASSERT_TRUE(eventually([&] { return !corvane_testing::read_file(children).empty(); }, 5s, 10ms));
  EXPECT_EQ(app_pids(), std::vector<int>{pid});
  ::kill(-pid, SIGKILL);
}

TEST_F(LinuxProbes, AnUpgradedExecutableIsTheNewAppAndTheReplacedOneIsNot) {
  Child old_app(exe_);
  ASSERT_TRUE(eventually([&] { return app_pids() == std::vector<int>{old_app.pid}; }, 5s, 10ms));
  // What dpkg does: the new file renamed over the old one while it runs.
  copy_to(kSleep, "opt/" + package_ + "/" + package_ + ".dpkg-new");
  fs::rename(exe_.string() + ".dpkg-new", exe_);
  // The old process still runs, but from the replaced file, which no longer has that path.
  EXPECT_TRUE(app_pids().empty());
  Child new_app(exe_);
  EXPECT_TRUE(eventually([&] { return app_pids() == std::vector<int>{new_app.pid}; }, 5s, 10ms));
  // Mid-install the path may hold nothing at all.
  fs::remove(exe_);
  EXPECT_TRUE(app_pids().empty());
}

TEST_F(LinuxProbes, InstallerIsADpkgRunOfThePackage) {
  fs::path dpkg = copy_to(fake_installer(), "sbin/dpkg");
  EXPECT_FALSE(probes_->installer_running());
  {
    // Another package's install, and our package's name under another program.
    Child other(dpkg, {"-i", "/tmp/other_1.0_amd64.deb"});
    Child named(copy_to(fake_installer(), "sbin/dpkg-query"), {"-i", "/tmp/" + package_ + "_2.0_amd64.deb"});
    ASSERT_GT(other.pid, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists("/proc/" + std::to_string(named.pid) + "/cmdline"); }, 5s, 10ms));
    // Both children are alive here and end with this block, before the matching run starts.
    EXPECT_FALSE(probes_->installer_running());
  }
  Child installer(dpkg, {"--unpack", "/var/cache/apt/archives/" + package_ + "_2.0_amd64.deb"});
  ASSERT_GT(installer.pid, 0);
  EXPECT_TRUE(eventually([&] { return probes_->installer_running(); }, 5s, 10ms));
  installer.kill_now();
  installer.reap();
  EXPECT_FALSE(probes_->installer_running());
}

TEST_F(LinuxProbes, NoAppOrNoProcessTableSeesNothing) {
  Child running(exe_);
  Child installer(copy_to(fake_installer(), "sbin/dpkg"), {"-i", package_ + "_1_all.deb"});
  // Both are seen first by the ordinary probes, so the empty answers below come from how the other
  // probes were built and not from an idle machine.
  ASSERT_TRUE(eventually([&] { return app_pids().size() == 1 && probes_->installer_running(); }, 5s, 10ms));
  // The last argument is the root of the process table, here a folder that does not exist. With no
  // callback, even pid 1 has not finished launching.
  updater::ProcProbes none(app(), nullptr, (dir_.path() / "no-proc").string());
  EXPECT_FALSE(none.installer_running());
  EXPECT_TRUE(none.running_apps().empty());
  EXPECT_FALSE(none.finished_launching(1));
  updater::ProcProbes unknown(std::nullopt, nullptr);
  EXPECT_FALSE(unknown.installer_running());
  EXPECT_TRUE(unknown.running_apps().empty());
}

TEST(OpenApp, RunsItsCommandInItsOwnSessionWithOnlyItsStandardDescriptors) {
  TempDir dir("updater-open");
  fs::path marker = dir.path() / "ran";
  // The script writes the plain marker last, so once that has text the other three files are
  // complete. Field 6 of the stat line is the session id, equal to the pid for a session leader.
  fs::path exe = dir.write("opt/Corvane/corvane",
            "#!/bin/sh\nls -l /proc/$$/fd > '" + marker.string() + ".fds'\n"
            "cut -d' ' -f6 /proc/$$/stat > '" + marker.string() + ".sid'\necho \"$*\" > '" + marker.string() + ".args'\n"
            "echo $$ > '" + marker.string() + "'\n",
            0755);
  // A descriptor of ours that a careless spawn would hand on.
  int leak[2];
  // A plain pipe has no close-on-exec flag, so if inherited it would show as `pipe:` in the
  // script's descriptor listing.
  ASSERT_EQ(::pipe(leak), 0);
  EXPECT_TRUE(updater::open_app({exe.string(), {exe.string(), "--from-entry", "a b"}, "corvane"}));
  ASSERT_TRUE(eventually([&] { return !corvane_testing::read_file(marker).empty(); }, 5s, 10ms));
  std::string pid = corvane_testing::read_file(marker);
  EXPECT_EQ(corvane_testing::read_file(marker.string() + ".sid"), pid);
  EXPECT_EQ(corvane_testing::read_file(marker.string() + ".args"), "--from-entry a b\n");
  std::string fds = corvane_testing::read_file(marker.string() + ".fds");
  EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
  EXPECT_NE(fds.find("/dev/null"), std::string::npos) << fds;
  ::close(leak[0]);
  ::close(leak[1]);

  // A program that cannot be started has to be reported to the caller as false.
  EXPECT_FALSE(updater::open_app({"/nonexistent/corvane", {"/nonexistent/corvane"}, "corvane"}));
}

}  // namespace
