// Installing the carried host: its checksum first, versions, busy hosts, setup
// failures, and children past their time limit.
#include "desktop-core/host_control/install.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "runner/daemon/tests/support.h"
#include "testing/support/support.h"

namespace desktop_core::host_control {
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

// The package's layout: the carried host in its bin, its checksum beside the
// module, and the installed copy in the host home's bin.
struct Fixture {
  corvane_testing::TempDir dir{"host-install-test"};
  fs::path root = dir.path();
  fs::path home = root / "home";
  fs::path carried_exe = root / "pkg" / "usr" / "bin" / "corvane-host";
  fs::path checksum = root / "pkg" / "usr" / "lib" / "corvane" / "corvane-host.sha256";
  fs::path runs = root / "runs";
  PlatformTools tools() const {
    PlatformTools t;
    t.packaged_host = carried_exe;
    t.packaged_checksum = checksum;
    t.home = home;
    t.dev = true;
    return t;
  }
  // The carried host and the checksum the package wrote for it; a tampered
  // host was changed after that.
  void carried(const std::string& version, bool tampered = false, const std::string& err = "", int st = 0) {
    put_exec(carried_exe, fake_host(runs, version, err, st));
    put(checksum, base_sum(carried_exe) + "  corvane-host\n");
    if (tampered) std::ofstream(carried_exe, std::ios::app) << "# changed\n";
  }
  void installed(const std::string& version) { put_exec(home / "bin" / "corvane-host", fake_host(runs, version)); }
  // "--version" and "setup" runs of the carried copy, in order.
  std::vector<std::string> carried_runs() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(runs));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(carried_exe.string() + " ", 0) == 0) out.push_back(line.substr(carried_exe.string().size() + 1));
    return out;
  }
};

TEST(UpdateHost, ChecksumFirstThenVersions) {
  struct Case {
    const char* name;
    std::optional<std::string> installed_version;
    std::string carried_version;
    bool tampered, force, busy;
    InstallOutcome want;
    std::vector<std::string> carried_runs;
    bool rebuilt = false;  // the installed copy has the carried version but other bytes
    bool dev = true;
  };
  const Case cases[] = {
      {"older installed", "0.9.0", "1.0.0", false, false, false, InstallOutcome::kInstalled,
       {"--version", "setup --rename"}},
      // A copy changed after the package wrote its checksum never runs, not even for its version.
      {"older installed, tampered", "0.9.0", "1.0.0", true, false, false, InstallOutcome::kUnchanged, {}},
      {"newer installed", "1.5.0", "1.0.0", false, false, false, InstallOutcome::kUnchanged, {"--version"}},
      {"build number counts", "1.0.0", "1.0.0+7", false, false, false, InstallOutcome::kInstalled,
       {"--version", "setup --rename"}},
      {"two-part version reads as none", "1.4", "1.0.0", false, false, false, InstallOutcome::kInstalled,
       {"--version", "setup --rename"}},
      {"busy host", "0.9.0", "1.0.0", false, false, true, InstallOutcome::kDeferred, {"--version"}},
      {"nothing installed, not forced", std::nullopt, "1.0.0", false, false, false, InstallOutcome::kUnchanged, {}},
      {"first install", std::nullopt, "1.0.0", false, true, false, InstallOutcome::kInstalled,
       {"--version", "setup --rename"}},
      {"first install, tampered", std::nullopt, "1.0.0", true, true, false, InstallOutcome::kUnchanged, {}},
      {"same build", "1.0.0", "1.0.0", false, false, false, InstallOutcome::kUnchanged, {"--version"}},
      // Only a development desktop's same version can be another build.
      {"same version rebuilt", "1.0.0", "1.0.0", false, false, false, InstallOutcome::kInstalled,
       {"--version", "setup --rename"}, true},
      {"same version rebuilt, release desktop", "1.0.0", "1.0.0", false, false, false, InstallOutcome::kUnchanged,
       {"--version"}, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.carried(c.carried_version, c.tampered);
    if (c.installed_version) f.installed(*c.installed_version);
    if (c.rebuilt) std::ofstream(f.home / "bin" / "corvane-host", std::ios::app) << "# rebuilt\n";
    auto t = f.tools();
    t.dev = c.dev;
    auto r = update_host(t, c.force, c.busy);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->outcome, c.want) << c.name;
    EXPECT_EQ(f.carried_runs(), c.carried_runs) << c.name;
    if (c.tampered) {
      ASSERT_EQ(r->warnings.size(), 1u) << c.name;
      EXPECT_EQ(r->warnings[0], "host: not updating Corvane Host: the carried one does not match its checksum in " +
                                    f.checksum.string())
          << c.name;
    }
  }
}

TEST(UpdateHost, SetupFailuresAndWarnings) {
  {
    Fixture f;
    f.carried("1.0.0", false, "  disk full \\n", 1);
    f.installed("0.9.0");
    auto r = update_host(f.tools(), false, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "host_install_failed");
    EXPECT_EQ(r.error().message, "Corvane Host setup failed: disk full");
    EXPECT_EQ(r.error().category, ErrorCategory::kHost);
    EXPECT_TRUE(r.error().retryable);
  }
  {
    Fixture f;
    f.carried("1.0.0", false, "note: moved\\n", 0);
    f.installed("0.9.0");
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

// Our real host, one byte of it changed after the package wrote its checksum,
// is refused before it runs: nothing of it reaches the host home.
TEST(UpdateHost, ARealHostChangedAfterItsChecksumNeverRuns) {
  Fixture f;
  fs::create_directories(f.carried_exe.parent_path());
  fs::copy_file(runner::testing::host_exe(), f.carried_exe);
  put(f.checksum, base_sum(f.carried_exe) + "  corvane-host\n");
  auto intact = matches_checksum(f.carried_exe, f.checksum);
  ASSERT_TRUE(intact.ok() && *intact);
  ASSERT_TRUE(read_version(f.carried_exe, f.tools())) << "the copy as shipped runs";

  const auto size = fs::file_size(f.carried_exe);
  {
    std::fstream io(f.carried_exe, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(static_cast<std::streamoff>(size / 2));
    char c = 0;
    io.get(c);
    io.seekp(static_cast<std::streamoff>(size / 2));
    io.put(static_cast<char>(c ^ 0x01));
  }
  ASSERT_EQ(fs::file_size(f.carried_exe), size);
  // Were it to run, its setup would install into these homes.
  corvane_testing::EnvScope env;
  env.set("HOME", (f.root / "user").string());
  env.set("TAVIK_HOME", f.home.string());
  auto r = update_host(f.tools(), true, false);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->outcome, InstallOutcome::kUnchanged);
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0],
            "host: not updating Corvane Host: the carried one does not match its checksum in " + f.checksum.string());
  EXPECT_FALSE(fs::exists(f.home)) << "setup never ran";
  EXPECT_FALSE(fs::exists(f.root / "user"));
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
}  // namespace desktop_core::host_control
