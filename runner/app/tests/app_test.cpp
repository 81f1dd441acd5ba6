// App names, launcher identifiers and the executable's hidden modes (run
// through the real `corvane-host`, with this test as the runner's daemon).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/env.h"
#include "base/files/tests/fault_env.h"
#include "base/process/process.h"
#include "runner/app/app.h"
#include "testing/support/support.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(AppName, ValidateTrimsAndRefuses) {
  std::string two_byte_48;  // 48 characters in 96 bytes
  for (int i = 0; i < 48; ++i) two_byte_48 += "\u00E9";
  struct Case {
    std::string name;
    std::optional<std::string> ok;  // none with `error` empty: runs as itself
    std::string error;
  } cases[] = {
      {"  TaViK ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {" My App ", "My App", ""},
      {two_byte_48, two_byte_48, ""},
      {std::string(49, 'x'), std::nullopt, "`app_name` is at most 48 characters"},
      {".hidden", std::nullopt, "`app_name` cannot start with `.` or contain `/`, `:` or control characters"},
      {"a/b", std::nullopt, "`app_name` cannot start with `.` or contain `/`, `:` or control characters"},
      {"a:b", std::nullopt, "`app_name` cannot start with `.` or contain `/`, `:` or control characters"},
      {"a\tb", std::nullopt, "`app_name` cannot start with `.` or contain `/`, `:` or control characters"},
      {"a\xC2\x85" "b", std::nullopt, "`app_name` cannot start with `.` or contain `/`, `:` or control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner::app::validate(c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.ok);
    }
  }
}

TEST(AppName, WrapWithoutHiddenModesRunsTheProgramItself) {
  ASSERT_FALSE(runner::app::hidden_modes());
  auto [prog, first] = runner::app::wrap("/bin/echo", std::string("Some App"));
  EXPECT_EQ(prog, "/bin/echo");
  EXPECT_TRUE(first.empty());
}

// On Linux a launcher is a plain second name of this executable: nothing of an
// app bundle, and an older version's bundle of that name goes.
TEST(AppLauncher, ALinkOfThisExecutableMadeAgainWhenItIsNoLongerOne) {
  corvane_testing::TempDir dir("launcher");
  corvane_testing::ScopedEnv home("TAVIK_HOME", dir.path().string());
  runner::app::mark_hidden_modes();
  dir.write("apps/My Tool.app/Contents/Info.plist", "<plist/>");
  dir.write("apps/Other.app/Contents/Info.plist", "<plist/>");
  auto exe = runner::app::launcher("My Tool");
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, dir.path() / "apps" / "My Tool");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*exe))) << "a hard link here, on one file system";
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe")) << "a link to this executable, not a copy of it";
  EXPECT_FALSE(fs::exists(dir.path() / "apps" / "My Tool.app"));
  EXPECT_TRUE(fs::exists(dir.path() / "apps" / "Other.app")) << "only the bundle of the name made";
  auto [prog, first] = runner::app::wrap("/bin/echo", std::string("My Tool"));
  EXPECT_EQ(prog, exe->string());
  EXPECT_EQ(first, (std::vector<std::string>{"__hold", "/bin/echo"}));

  // Another file in its place (an update replaced this executable): made again.
  fs::remove(*exe);
  dir.write("apps/My Tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(runner::app::launcher("My Tool"), exe);
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  // Nothing of a staging stays behind.
  for (const auto& e : fs::directory_iterator(dir.path() / "apps"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

  // Made-up names get launchers up to the cap; past it they run unwrapped.
  for (std::size_t i = 0; i < runner::app::kMaxLaunchers + 8; ++i) runner::app::launcher("App " + std::to_string(i));
  std::size_t made = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "apps")) made += !e.is_directory();
  EXPECT_EQ(made, runner::app::kMaxLaunchers);
  EXPECT_EQ(runner::app::launcher("My Tool"), exe) << "one it has keeps working";
  EXPECT_FALSE(runner::app::launcher("One Too Many"));
}

// A launcher that cannot be made is no launcher: the agent runs unwrapped, the
// log says why, and nothing half-made is left.
TEST(AppLauncher, FailedLinkLeavesNothing) {
  using base::files::testing::Op;
  for (auto op : {Op::rename, Op::mkdir}) {
    corvane_testing::TempDir dir("launcher");
    corvane_testing::ScopedEnv home("TAVIK_HOME", dir.path().string());
    runner::app::mark_hidden_modes();
    std::optional<fs::path> exe;
    ::testing::internal::CaptureStderr();
    {
      base::files::testing::ScopedFaultEnv faults;
      faults.fail(op, ENOSPC, op == Op::mkdir ? "apps" : "Full Disk");
      exe = runner::app::launcher("Full Disk");
      EXPECT_EQ(faults.injected(), 1u);
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exe);
    EXPECT_THAT(log, HasSubstr("app `Full Disk`: no launcher ("));
    EXPECT_THAT(log, HasSubstr(std::strerror(ENOSPC)));
    if (fs::exists(dir.path() / "apps"))
      for (const auto& e : fs::directory_iterator(dir.path() / "apps")) ADD_FAILURE() << "left behind: " << e.path();
    // With room again the launcher is made.
    EXPECT_TRUE(runner::app::launcher("Full Disk"));
  }
}

// The hidden modes of the real executable, with this process as the daemon of
// a temporary runner home.
class HiddenModes : public ::testing::Test {
 protected:
  HiddenModes() {
    fs::create_directories(home_);
    std::ofstream(home_ / "daemon.json") << "{\"pid\":" << ::getpid() << ",\"port\":1,\"token\":\"t\"}";
  }
  base::process::Child spawn(const std::vector<std::string>& args, bool as_daemon = true) {
    base::process::Command cmd(exe().string());
    cmd.args(args).env("TAVIK_HOME", (as_daemon ? home_ : dir_.path() / "other").string());
    base::files::UniqueFd err = base::files::open_file(err_, O_WRONLY | O_CREAT | O_APPEND, 0600);
    cmd.stderr_to_fd(err.get());
    auto c = base::process::spawn(cmd);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : base::process::Child();
  }
  // The exit status within 10 s.
  std::optional<base::process::ExitStatus> wait(base::process::Child child) {
    auto st = child.wait_for(10000ms);
    if (st && *st) return **st;
    (void)child.kill();
    (void)child.wait_blocking();
    return std::nullopt;
  }
  static fs::path exe() {
    const char* b = std::getenv("CORVANE_BUILD_DIR");
    return fs::path(b ? b : ".") / "corvane_host" / "corvane-host";
  }
  std::string errors() {
    std::ifstream in(err_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  corvane_testing::TempDir dir_{"hidden-modes"};
  fs::path home_ = dir_.path() / "home", err_ = dir_.path() / "err";
};

TEST_F(HiddenModes, ExitCodesPassThrough) {
  struct Case {
    std::vector<std::string> args;
    bool as_daemon;
    int code;
    std::string says;
  } cases[] = {
      {{"__held", "/bin/sh", "-c", "exit 3"}, true, 3, ""},
      {{"__hold", "/bin/sh", "-c", "exit 4"}, true, 4, ""},
      {{"__held"}, true, 2, "tavik __hold: no program"},
      {{"__held", "/no/such/program"}, true, 127, "tavik: cannot start /no/such/program"},
      {{"__held", "/bin/true"}, false, 126, "tavik __held: only tavik's daemon starts this"},
      // The computer-use helper keeps the same parent check (its line protocol has tests of its own).
      {{"__computer", "--responsible"}, false, 126, "tavik __computer: only tavik's daemon starts this"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.code));
    auto st = wait(spawn(c.args, c.as_daemon));
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->code) << st->to_string();
    EXPECT_EQ(*st->code, c.code);
    if (!c.says.empty()) {
      EXPECT_THAT(errors(), HasSubstr(c.says));
    }
  }
  // A child ended by a signal ends the holder by the same signal.
  auto st = wait(spawn({"__held", "/bin/sh", "-c", "kill -TERM $$"}));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM) << st->to_string();
}

TEST_F(HiddenModes, AnEarlyTermNeverOrphansTheChild) {
  // The signal comes as soon as the holder exists: whenever its child has
  // started, the child must get it too and nothing may stay behind.
  for (int i = 0; i < 30; ++i) {
    fs::path mark = dir_.path() / ("child" + std::to_string(i));
    auto holder = spawn({"__held", "/bin/sh", "-c", "echo $$ > '" + mark.string() + "'; exec sleep 30"});
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 10)));
    (void)holder.signal(SIGTERM);
    ASSERT_TRUE(wait(std::move(holder))) << "holder " << i << " did not end";
    std::string text;
    // The child may have been stopped before writing its mark, or never started.
    if (corvane_testing::eventually([&] { return fs::exists(mark) && fs::file_size(mark) > 0; }, 300ms, 5ms)) {
      std::ifstream(mark) >> text;
      pid_t child = std::stoi(text);
      bool gone = corvane_testing::eventually([&] { return ::kill(child, 0) != 0; }, 3000ms, 5ms);
      if (!gone) ::kill(child, SIGKILL);
      EXPECT_TRUE(gone) << "run " << i << ": child " << child << " outlived its holder";
    }
  }
}

}  // namespace
