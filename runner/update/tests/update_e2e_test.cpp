// `daemon.update` on a copy of the real executable: the release is fetched from a
// loopback release location, checked, put in place, and the daemon comes back
// as the new program with the options it was started with.
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"
#include "testing/support/children.h"
#include "runner/update/tests/release_server.h"
#include "runner/update/update.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runner::testing;
using runner::update::testing::ReleaseServer;

// Each test gets its own temporary home, copy of the executable and release server. Children
// started here are kept in `started`, so a test that stops early still has them killed in
// TearDown.
class DaemonUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(h.root / "bin");
    exe = h.root / "bin" / "corvane-host";
    fs::copy_file(host_exe(), exe);
    fs::permissions(exe, fs::perms(0755));
    // Set in the test process too: `connect_from_home` runs here and has to look in the same home
    // as the daemon that `start` launches.
    env.set("TAVIK_HOME", h.home.string());
  }
  // Has to equal the path update.cpp builds from version, program name and target label; otherwise
  // the update asks for a file this server does not offer.
  std::string exe_url() const { return "/download/v99.0.0/corvane-host-" + runner::update::target_label(); }

  // Starts the copied executable as a daemon of the temporary home.
  pid_t start(const std::vector<std::string>& extra) {
    base::process::Command cmd(exe.string());
    cmd.arg("daemon").args(extra);
    // MARK is for the shell script that one test installs as the release. It gets there by
    // inheritance, from this daemon through the relaunching shell to the new program.
    cmd.env("TAVIK_HOME", h.home.string())
        .env("TAVIK_RELEASES_BASE", server.base())
        .env("MARK", (h.root / "mark").string())
        .env_remove("TAVIK_LOCAL_TOKEN")
        .env_remove("TAVIK_PORT")
        .env_remove("CORVANE_SERVICE_UNIT")
        .env_remove("XPC_SERVICE_NAME");
    using base::process::Stdio;
    cmd.stdin_from(Stdio::kNull).stdout_to(Stdio::kNull).stderr_to(Stdio::kNull);
    auto c = base::process::spawn(cmd);
    // An ASSERT cannot be used in a function that returns a value, so a failed spawn is recorded
    // here and reported as pid -1.
    EXPECT_TRUE(c) << c.error();
    if (!c) return -1;
    started.push_back(std::move(*c));
    return started.back().pid();
  }
  // Waits only for a child that could be signalled, so teardown does not block on one that was not
  // killed.
  void TearDown() override {
    for (auto& c : started)
      if (c.kill()) (void)c.wait_blocking();
  }
  // A failed connection or request comes back as an object with an `error` member, so the tests
  // can dump the reason instead of crashing on it.
  json update(const json& params) {
    auto c = rt.run(runner::client::Client::connect_from_home());
    if (!c) return json{{"error", c.error().chain()}};
    auto r = rt.run(c->request("daemon.update", params));
    if (!r) return json{{"error", r.error().chain()}};
    return *r;
  }
  // The exit code, or 128 plus the signal number as a shell reports it: a child ended by SIGKILL
  // (9) gives 137. Empty for a pid not in `started`, a failed wait or a child still running after
  // `bound`.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
    for (auto& c : started) {
      if (c.pid() != pid) continue;
      auto st = c.wait_for(bound);
      if (!st || !*st) return std::nullopt;
      return (*st)->code ? *(*st)->code : 128 + (*st)->signal;
    }
    return std::nullopt;
  }

  TempHome h;
  corvane_testing::EnvScope env;
  fs::path exe;
  std::vector<base::process::Child> started;
  ReleaseServer server;
  Runtime rt;
};

TEST_F(DaemonUpdate, NoNewerReleaseChangesNothing) {
  server.route("/latest", {"HTTP/1.1 302 Found\r\nLocation: /tag/v0.0.1", ""});
  start({});
  ASSERT_TRUE(eventually([&] { return fs::exists(h.home / "daemon.json"); }));
  json r = update(json::object());
  EXPECT_EQ(r.size(), 3u) << r.dump();
  EXPECT_EQ(r["latest"], "0.0.1");
  EXPECT_EQ(r["updated"], false);
  // The version comparison has to end the update before the executable or its checksum is asked
  // for.
  for (const auto& p : server.requests()) EXPECT_EQ(p.find("/download/"), std::string::npos) << p;
}

TEST_F(DaemonUpdate, InstallsTheReleaseAndComesBackAsIt) {
  // The new program answers --version and, started as a daemon, notes its arguments.
  std::string body = "#!/bin/sh\n[ \"$1\" = daemon ] && echo \"$@\" > \"$MARK\"\necho corvane-host 99.0.0\n";
  server.route("/latest", {"HTTP/1.1 302 Found\r\nLocation: /tag/v99.0.0", ""});
  server.ok(exe_url(), body);
  server.ok(exe_url() + ".sha256", base::crypto::sha256_hex(body) + "\n");
  // The test's own pid is a parent that stays alive during the test, and the option is one that
  // `kept_daemon_args` carries over, so it must show up in the mark.
  std::string parent = std::to_string(::getpid());
  pid_t pid = start({"--parent-pid", parent});
  ASSERT_TRUE(eventually([&] { return fs::exists(h.home / "daemon.json"); }));
  json r = update(json::object());
  ASSERT_EQ(r.value("updated", false), true) << r.dump();
  EXPECT_EQ(r["latest"], "99.0.0");
  EXPECT_EQ(read_file(exe), body);
  // The old daemon stops by itself about two seconds after the reply.
  EXPECT_EQ(wait_exit(pid, std::chrono::milliseconds(6000)), 0);
  // The old daemon has been waited for above, so TearDown has nothing left to kill.
  started.clear();
  // The relaunching shell sleeps 5 seconds before it starts the new program, so the bound must
  // stay well above that.
  ASSERT_TRUE(eventually([&] { return fs::exists(h.root / "mark"); }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(read_file(h.root / "mark"), "daemon --parent-pid " + parent + "\n");
  struct stat st;
  ASSERT_EQ(::stat((h.home / "daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The command line's `update` on the copied executable, with no daemon running.
TEST_F(DaemonUpdate, CommandLineChecksThenReplacesItself) {
  std::string body = "#!/bin/sh\necho corvane-host 99.0.0\n";
  server.route("/latest", {"HTTP/1.1 302 Found\r\nLocation: /tag/v99.0.0", ""});
  server.ok(exe_url(), body);
  server.ok(exe_url() + ".sha256", base::crypto::sha256_hex(body) + "\n");
  // `run` below sets no variables on its command, so the release location reaches it through the
  // test's own environment.
  env.set("TAVIK_RELEASES_BASE", server.base());
  auto run = [&](const std::vector<std::string>& args) {
    auto r = corvane_testing::run_captured(base::process::Command(exe.string()).args(args), std::chrono::seconds(60));
    return std::make_pair(r.code, std::move(r.output));
  };
  auto [rc, out] = run({"update", "--check", "--json"});
  ASSERT_EQ(rc, 0) << out;
  json report = json::parse(out, nullptr, false);
  EXPECT_EQ(report["latest"], "99.0.0") << out;
  EXPECT_EQ(report["update_available"], true) << out;
  EXPECT_EQ(report["updated"], false) << out;
  EXPECT_NE(read_file(exe), body) << "--check replaces nothing";
  std::tie(rc, out) = run({"update"});
  ASSERT_EQ(rc, 0) << out;
  // Only the right side of the arrow is compared, because the left side is the version of the
  // build under test.
  EXPECT_NE(out.find(" → 99.0.0\n"), std::string::npos) << out;
  EXPECT_EQ(read_file(exe), body);
}

}  // namespace
