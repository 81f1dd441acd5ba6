// Installing the carried host: signature first, versions, busy hosts, setup
// failures, and children past their time limit.
#include "desktop-core/host/install.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/support/support.h"

namespace desktop_core::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane_testing::read_file;

void put_exec(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

fs::path codesign_script() {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  return fs::path(src ? src : "..") / "desktop-core" / "host" / "linux" / "codesign";
}

// A fake host: records each run in `runs`, prints its version, and for setup
// writes to standard error and exits as asked.
std::string fake_host(const fs::path& runs, const std::string& version, const std::string& setup_err = "",
                      int setup_status = 0) {
  return "#!/bin/sh\necho \"$0 $*\" >> '" + runs.string() + "'\n" +
         "if [ \"$1\" = --version ]; then echo 'corvane-host " + version + "'; exit 0; fi\n" +
         "if [ \"$1\" = setup ]; then printf '" + setup_err + "' >&2; exit " + std::to_string(setup_status) +
         "; fi\nexit 9\n";
}

std::string base_sum(const fs::path& p) { return base::crypto::sha256_hex(read_file(p)); }

struct Fixture {
  corvane_testing::TempDir dir{"host-install-test"};
  fs::path root = dir.path();
  fs::path home = root / "home";
  fs::path app = root / "Corvane Dev.app";
  fs::path carried_bundle = app / "Contents" / "Helpers" / "Corvane Host.app";
  fs::path installed_bundle = home / "Corvane Host Dev.app";
  fs::path runs = root / "runs";
  PlatformTools tools() const {
    PlatformTools t;
    t.codesign = codesign_script();
    t.app_executable = app / "Contents" / "MacOS" / "Corvane Dev";
    t.home = home;
    t.dev = true;
    return t;
  }
  void carried(const std::string& version, const std::string& requirement, const std::string& err = "", int st = 0) {
    put_exec(app / "Contents" / "MacOS" / "Corvane Dev", "#!/bin/sh\n");
    put(app / "Contents" / "_CodeSignature" / "requirement", "anchor corvane-app\n");
    put_exec(carried_bundle / "Contents" / "MacOS" / "corvane-host", fake_host(runs, version, err, st));
    put(carried_bundle / "Contents" / "_CodeSignature" / "requirement", requirement + "\n");
  }
  void installed(const std::string& version, const std::string& requirement) {
    put_exec(installed_bundle / "Contents" / "MacOS" / "corvane-host", fake_host(runs, version));
    put(installed_bundle / "Contents" / "_CodeSignature" / "requirement", requirement + "\n");
  }
  // "--version" and "setup" runs of the carried copy, in order.
  std::vector<std::string> carried_runs() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(runs));
    for (std::string line; std::getline(in, line);)
      if (line.find("Helpers") != std::string::npos) out.push_back(line.substr(line.rfind("corvane-host ") + 13));
    return out;
  }
};

TEST(UpdateHost, SignatureFirstThenVersions) {
  struct Case {
    const char* name;
    std::optional<std::string> installed_version;
    std::string installed_req, carried_version, carried_req;
    bool force, busy;
    InstallOutcome want;
    std::vector<std::string> carried_runs;
  };
  const Case cases[] = {
      {"older installed, same signer", "0.9.0", "anchor corvane-host", "1.0.0", "anchor corvane-host", false, false,
       InstallOutcome::kInstalled, {"--version", "setup --rename"}},
      // A copy signed by someone else never runs, not even for its version.
      {"older installed, other signer", "0.9.0", "anchor corvane-host", "1.0.0", "anchor someone-else", false, false,
       InstallOutcome::kUnchanged, {}},
      {"newer installed", "1.5.0", "anchor corvane-host", "1.0.0", "anchor corvane-host", false, false,
       InstallOutcome::kUnchanged, {"--version"}},
      {"build number counts", "1.0.0", "anchor corvane-host", "1.0.0+7", "anchor corvane-host", false, false,
       InstallOutcome::kInstalled, {"--version", "setup --rename"}},
      {"two-part version reads as none", "1.4", "anchor corvane-host", "1.0.0", "anchor corvane-host", false, false,
       InstallOutcome::kInstalled, {"--version", "setup --rename"}},
      {"busy host", "0.9.0", "anchor corvane-host", "1.0.0", "anchor corvane-host", false, true,
       InstallOutcome::kDeferred, {"--version"}},
      {"nothing installed, not forced", std::nullopt, "", "1.0.0", "anchor corvane-app", false, false,
       InstallOutcome::kUnchanged, {}},
      // A first install is checked against the desktop app's own signer.
      {"first install, app's signer", std::nullopt, "", "1.0.0", "anchor corvane-app", true, false,
       InstallOutcome::kInstalled, {"--version", "setup --rename"}},
      {"first install, other signer", std::nullopt, "", "1.0.0", "anchor someone-else", true, false,
       InstallOutcome::kUnchanged, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.carried(c.carried_version, c.carried_req);
    if (c.installed_version) f.installed(*c.installed_version, c.installed_req);
    auto r = update_host(f.tools(), c.force, c.busy);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->outcome, c.want) << c.name;
    EXPECT_EQ(f.carried_runs(), c.carried_runs) << c.name;
    if (c.carried_req == "anchor someone-else") {
      ASSERT_EQ(r->warnings.size(), 1u) << c.name;
      EXPECT_NE(r->warnings[0].find("host: not updating Corvane Host: the carried one is not signed like "),
                std::string::npos);
    }
  }
}

TEST(UpdateHost, SetupFailuresAndWarnings) {
  {
    Fixture f;
    f.carried("1.0.0", "anchor corvane-host", "  disk full \\n", 1);
    f.installed("0.9.0", "anchor corvane-host");
    auto r = update_host(f.tools(), false, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "host_install_failed");
    EXPECT_EQ(r.error().message, "Corvane Host setup failed: disk full");
    EXPECT_EQ(r.error().category, ErrorCategory::kHost);
    EXPECT_TRUE(r.error().retryable);
  }
  {
    Fixture f;
    f.carried("1.0.0", "anchor corvane-host", "note: moved\\n", 0);
    f.installed("0.9.0", "anchor corvane-host");
    auto r = update_host(f.tools(), false, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->outcome, InstallOutcome::kInstalled);
    EXPECT_EQ(r->warnings, (std::vector<std::string>{"host: Corvane Host setup: note: moved"}));
  }
  {
    Fixture f;  // no carried host at all
    EXPECT_EQ(update_host(f.tools(), true, false)->outcome, InstallOutcome::kUnchanged);
  }
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The packaged host runs only when it matches the checksum the package wrote beside the module.
TEST(UpdateHost, PackagedHostMatchesItsChecksum) {
  corvane_testing::TempDir dir("host-checksum-test");
  fs::path exe = dir.write("usr/bin/corvane-host", "#!/bin/sh\necho corvane-host 1.0.0\n", 0755);
  // The script's SHA-256 in lower-case hexadecimal, as the package writes it.
  const std::string sum = base_sum(exe);
  struct Case {
    std::string text;
    std::optional<bool> matches;  // none: an error
  };
  const std::vector<Case> cases = {
      {sum + "  corvane-host\n", true},
      {sum, true},
      {std::string(64, '0') + "  corvane-host\n", false},
      {"", std::nullopt},
      {sum.substr(1) + "\n", std::nullopt},
      {std::string(64, 'A') + "\n", std::nullopt},  // upper case is not the form written
  };
  for (const auto& c : cases) {
    fs::path file = dir.write("usr/lib/corvane/corvane-host.sha256", c.text);
    auto r = matches_checksum(exe, file);
    if (!c.matches) {
      EXPECT_FALSE(r.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << r.error().message;
    EXPECT_EQ(*r, *c.matches) << c.text;
  }
  EXPECT_FALSE(matches_checksum(exe, dir.path() / "none").ok());

  // Laid out as the package lays it out, that host is the carried one and a
  // mismatch keeps it from running at all.
  PlatformTools t;
  t.home = dir.path() / "home";
  t.packaged_host = exe;
  t.packaged_checksum = dir.write("usr/lib/corvane/corvane-host.sha256", std::string(64, '0') + "\n");
  ASSERT_EQ(carried_host_executable(t), exe);
  auto r = update_host(t, true, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->outcome, InstallOutcome::kUnchanged);
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].rfind("host: not updating Corvane Host: the carried one does not match its checksum", 0), 0u)
      << r->warnings[0];
}

TEST(RunWithTimeout, ChildrenPastTheLimitAreEndedAndReaped) {
  corvane_testing::TempDir dir;
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"obeys TERM", "exec sleep 30"},
      {"ignores TERM", "trap '' TERM; while :; do sleep 1; done"},
      {"leaves a grandchild", "sleep 30 & echo $! > '" + (dir.path() / "grandchild").string() + "'; wait"},
  };
  for (const auto& c : cases) {
    auto pidfile = dir.path() / "pid";
    fs::remove(pidfile);
    auto script = dir.path() / "child.sh";
    put_exec(script, "#!/bin/sh\necho $$ > '" + pidfile.string() + "'\n" + c.body + "\n");
    auto start = std::chrono::steady_clock::now();
    auto r = run_with_timeout(script, {}, ChildLimits{300ms, 300ms});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    pid_t pid = std::stoi(read_file(pidfile));
    // Reaped: not even a zombie is left under that id.
    EXPECT_FALSE(alive(pid)) << c.name;
  }
  pid_t grandchild = std::stoi(read_file(dir.path() / "grandchild"));
  EXPECT_TRUE(corvane_testing::eventually([&] { return !alive(grandchild); },
                                          5s, 10ms))
      << "what the child started ends with it";
  auto ok = run_with_timeout("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, ChildLimits{5s});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 3);
  EXPECT_EQ(ok->out, "out\n");
  EXPECT_EQ(ok->err, "err\n");
  auto big = run_with_timeout("/bin/sh", {"-c", "head -c 3000000 /dev/zero"}, ChildLimits{5s, 2s, 1000});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000u) << "output past its bound is read and dropped";
  EXPECT_FALSE(run_with_timeout(dir.path() / "missing", {}, ChildLimits{1s}));
}

}  // namespace
}  // namespace desktop_core::host
