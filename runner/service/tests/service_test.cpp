// The autostart service: the agent file as text, the systemd unit through a
// recording systemctl, and who counts as started by the service.
#include "runner/service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "runner/brand/brand.h"
#include "testing/support/support.h"
#include "base/files/env.h"


namespace {

namespace fs = std::filesystem;
using corvane_testing::EnvScope;
using corvane_testing::read_file;
using corvane_testing::TempDir;

TEST(Unit, QuotesWhatSystemdWouldSplitOrExpand) {
  std::string u = runner::service::unit_text("com.x", "X Host", "/opt/a b/x\"%", "/bin:/usr/bin", "/h/d.log");
  EXPECT_NE(u.find("ExecStart=\"/opt/a b/x\\\"%%\" daemon\n"), std::string::npos) << u;
  EXPECT_NE(u.find("Environment=\"PATH=/bin:/usr/bin\"\n"), std::string::npos);
  EXPECT_NE(u.find("Environment=\"CORVANE_SERVICE_UNIT=com.x\"\n"), std::string::npos);
  EXPECT_EQ(u.find("XPC_SERVICE_NAME"), std::string::npos) << "the Linux unit names no launchd variable";
  EXPECT_NE(u.find("StandardOutput=append:/h/d.log\n"), std::string::npos);
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runner::brand::Brand b = runner::brand::Brand::default_brand();
    b.service_label = "com.example.test";
    b.systemd_unit = "example-test.service";
    ASSERT_TRUE(runner::brand::set(b));
  }
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    dir.write("bin/systemctl",
              "#!/bin/sh\necho \"$*\" >> \"$SYSTEMCTL_LOG\"\n"
              "[ \"$2\" = enable ] && [ -n \"$SYSTEMCTL_FAIL\" ] && { echo 'no bus' >&2; exit 1; }\n"
              "[ \"$2\" = restart ] && [ -n \"$SYSTEMCTL_RESTART_FAIL\" ] && { echo 'unit failed' >&2; exit 1; }\n"
              // As systemd 252 does: with no manager, enable still makes its link and succeeds.
              "[ -n \"$SYSTEMCTL_NO_MANAGER\" ] && [ \"$2\" != enable ] && { echo 'Failed to connect to bus' >&2; exit 1; }\n"
              "exit 0\n",
              0755);
    env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    env.set("HOME", dir.path().string());
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("TAVIK_HOME", (dir.path() / "home").string());
    env.set("SYSTEMCTL_LOG", (dir.path() / "calls").string());
    env.set("CORVANE_SERVICE_UNIT", nullptr);
    env.set("XPC_SERVICE_NAME", nullptr);
  }
  std::string calls() { return read_file(dir.path() / "calls"); }
  fs::path unit() { return dir.path() / ".config/systemd/user/example-test.service"; }

  TempDir dir;
  EnvScope env;
};

TEST_F(ServiceTest, InstallWritesTheUnitAndEnablesIt) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(runner::service::install());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "autostart installed (" + unit().string() + ")\n");
  EXPECT_EQ(calls(), "--user show-environment\n--user daemon-reload\n--user enable example-test.service\n"
                     "--user restart example-test.service\n");
  EXPECT_TRUE(runner::service::restarts_the_daemon());
  std::string text = read_file(unit());
  EXPECT_NE(text.find("Environment=\"CORVANE_SERVICE_UNIT=com.example.test\""), std::string::npos);
  EXPECT_NE(text.find("StandardOutput=append:" + (dir.path() / "home/daemon.log").string()), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "home/daemon.log"));
  EXPECT_TRUE(runner::service::is_installed());

  EXPECT_FALSE(runner::service::runs_this_process());
  // The marker the unit sets, and the one units of older versions set.
  for (const char* marker : {"CORVANE_SERVICE_UNIT", "XPC_SERVICE_NAME"}) {
    env.set(marker, "com.example.test");
    EXPECT_TRUE(runner::service::runs_this_process()) << marker;
    env.set(marker, "com.example.test.dev");
    EXPECT_FALSE(runner::service::runs_this_process()) << marker;
    env.set(marker, nullptr);
  }
  EXPECT_EQ(runner::service::kickstart_command(), "systemctl --user restart example-test.service");

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(runner::service::uninstall());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "autostart removed\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_NE(calls().find("--user disable --now example-test.service\n"), std::string::npos);
  env.set("CORVANE_SERVICE_UNIT", "com.example.test");
  EXPECT_FALSE(runner::service::runs_this_process());  // not installed any more

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(runner::service::uninstall());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "autostart not installed\n");
}

TEST_F(ServiceTest, RefusedEnableIsAnErrorWithItsText) {
  env.set("SYSTEMCTL_FAIL", "1");
  ::testing::internal::CaptureStdout();
  auto r = runner::service::install();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "systemctl enable failed: no bus\n");
  // A restart the manager refuses is no success either.
  env.set("SYSTEMCTL_FAIL", nullptr);
  env.set("SYSTEMCTL_RESTART_FAIL", "1");
  ::testing::internal::CaptureStdout();
  r = runner::service::install();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "systemctl restart failed: unit failed\n");
}

// Where no user manager answers (a container, CI), `corvane-host service
// install` still writes the unit and leaves a running daemon behind.
TEST_F(ServiceTest, NoUserManagerStillLeavesARunningDaemon) {
  const char* build = std::getenv("CORVANE_BUILD_DIR");
  fs::path exe = fs::path(build ? build : ".") / "corvane_host" / "corvane-host";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  env.set("SYSTEMCTL_NO_MANAGER", "1");
  fs::path home = dir.path() / "home";
  fs::create_directories(home);
  dir.write("home/config.json", "{\"port\": 0}");
  std::string out = (dir.path() / "install.out").string();
  base::files::UniqueFd log = base::files::open_file(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto child = base::process::spawn(base::process::Command(exe.string())
                                        .args({"service", "install"})
                                        .stdin_from(base::process::Stdio::kNull)
                                        .stdout_to_fd(log.get())
                                        .stderr_to_fd(log.get()));
  ASSERT_TRUE(child) << child.error();
  auto st = child->wait_for(std::chrono::seconds(30));
  bool exited = st && *st;
  if (!exited) (void)child->kill(), (void)child->wait_blocking();
  ASSERT_TRUE(exited) << read_file(out);
  EXPECT_TRUE((*st)->success()) << read_file(out);
  EXPECT_NE(read_file(out).find("the daemon was started directly"), std::string::npos) << read_file(out);

  // The unit is there for the next login, and the daemon answers now.
  bool unit = false;
  for (const auto& e : fs::directory_iterator(dir.path() / ".config/systemd/user"))
    unit = unit || e.path().extension() == ".service";
  EXPECT_TRUE(unit);
  // Nothing would start the daemon again after a stop.
  EXPECT_FALSE(runner::service::restarts_the_daemon());
  EXPECT_EQ(calls().find("restart"), std::string::npos) << calls();
  long daemon = 0;
  bool ready = corvane_testing::eventually(
      [&] {
        auto text = read_file(home / "daemon.json");
        auto at = text.find("\"pid\":");
        if (at == std::string::npos) return false;
        daemon = std::strtol(text.c_str() + at + 6, nullptr, 10);
        return daemon > 0 && ::kill(static_cast<pid_t>(daemon), 0) == 0;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(20));
  EXPECT_TRUE(ready) << read_file(home / "daemon.log");
  if (daemon > 0) {
    ::kill(static_cast<pid_t>(daemon), SIGTERM);
    corvane_testing::eventually([&] { return ::kill(static_cast<pid_t>(daemon), 0) != 0; }, std::chrono::seconds(10),
                                std::chrono::milliseconds(20));
  }
}

}  // namespace
