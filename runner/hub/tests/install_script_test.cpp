// The install script as a machine runs it: fetched from the hub, piped to
// dash, with a stand-in `tavik` in --dist that logs the commands it is given.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "runner/hub/tests/hub_support.h"
#include "testing/support/support.h"

namespace runner::hub {
namespace {

using namespace testing;

// Logs every call; `--version` prints the version it was made with.
std::string fake_tavik(const std::string& version) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo \"tavik " + version + "\"; exit 0; fi\n"
         "echo \"$*\" >> \"$FAKE_TAVIK_LOG\"\n"
         "case \" $* \" in *\" - \"*) read -r s; echo \"stdin: $s\" >> \"$FAKE_TAVIK_LOG\";; esac\n"
         "if [ \"$1\" = status ]; then printf '{\\n  \"running\": false,\\n  \"version\": \"" + version + "\"\\n}\\n'; fi\n";
}

struct Run {
  int status;
  std::string out;
};

Run sh(const std::string& cmd, const std::filesystem::path& dir) {
  auto out = dir / "run.out";
  std::string full = "(" + cmd + ") > '" + out.string() + "' 2>&1 < /dev/null";
  int st = std::system(full.c_str());
  return Run{WIFEXITED(st) ? WEXITSTATUS(st) : -1, corvane_testing::try_read_file(out).value_or("")};
}

class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    dist.write("tavik-" + own_platform(), fake_tavik("1.5.0"), 0755);
    ServeOptions o;
    o.dist = dist.path();
    o.release_url = "";
    server = std::make_unique<HubServer>(hub_home.path(), o);
    base = "http://127.0.0.1:" + std::to_string(server->port);
    std::filesystem::create_directories(home.path() / "h");
  }
  std::string env() const {
    return "env -i PATH=/usr/bin:/bin HOME='" + (home.path() / "h").string() + "' FAKE_TAVIK_LOG='" +
           (home.path() / "log").string() + "' TAVIK_ALLOW_ROOT=1 TAVIK_NO_SERVICE=1 TAVIK_NO_OPEN=1 TAVIK_NO_MODIFY_PATH=1 ";
  }
  std::string log() const { return corvane_testing::try_read_file(home.path() / "log").value_or(""); }
  std::filesystem::path installed() const { return home.path() / "h" / ".tavik" / "bin" / "tavik"; }
  std::string script_url(const std::string& code) const { return base + "/install.sh?code=" + code; }

  corvane_testing::TempDir hub_home{"hub-home"}, dist{"hub-dist"}, home{"machine"};
  std::unique_ptr<HubServer> server;
  std::string base;
};

TEST_F(InstallScript, PassesShellcheck) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  auto src = root ? std::filesystem::path(root) / "runner" / "hub" / "web" / "install.sh"
                  : std::filesystem::path(__FILE__).parent_path().parent_path() / "web" / "install.sh";
  auto r = sh("shellcheck -s sh '" + src.string() + "'", home.path());
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(InstallScript, InstallsChecksAndLinksWithTheCode) {
  auto [code, exp] = server->hub->new_code();
  auto r = sh("curl -fsSL '" + script_url(code) + "' | " + env() + "dash", home.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Installing tavik (" + own_platform() + ")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Done. This machine is now available at " + base), std::string::npos) << r.out;
  EXPECT_EQ(corvane_testing::read_file(installed()), fake_tavik("1.5.0"));
  std::string l = log();
  EXPECT_NE(l.find("agents\n"), std::string::npos) << l;
  EXPECT_NE(l.find("status --json\n"), std::string::npos) << l;
  EXPECT_NE(l.find("start\n"), std::string::npos) << l;
  // The code reaches `connect` on its standard input, never on its command line.
  EXPECT_NE(l.find("connect " + base + " --code -\nstdin: " + code + "\n"), std::string::npos) << l;
  EXPECT_EQ(l.find("--code " + code), std::string::npos) << l;
  // Nothing of the temporary download is left.
  for (auto& e : std::filesystem::directory_iterator(installed().parent_path()))
    EXPECT_EQ(e.path().filename(), "tavik");
}

// A user service of another install (a packaged one, say) stays as it is:
// the script says it is there and starts the daemon without replacing it;
// asked to, it replaces it. Every hint it prints runs as printed: off PATH,
// the installed program is spelled out.
TEST_F(InstallScript, LeavesAnotherInstallsServiceAndHintsRunAsPrinted) {
  const std::string unit = "[Service]\nExecStart=\"/usr/bin/tavik\" daemon\n";
  auto unit_file = home.write("h/.config/systemd/user/tavik.service", unit);
  std::string with_service = env();
  with_service.replace(with_service.find("TAVIK_NO_SERVICE=1 "), std::string("TAVIK_NO_SERVICE=1 ").size(), "");
  auto [code, exp] = server->hub->new_code();
  auto r = sh("curl -fsSL '" + script_url(code) + "' | " + with_service + "dash", home.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(corvane_testing::read_file(unit_file), unit);
  EXPECT_NE(r.out.find("The user service " + unit_file.string() + " runs another copy of tavik; it stays as it is"),
            std::string::npos)
      << r.out;
  std::string l = log();
  EXPECT_EQ(l.find("service install"), std::string::npos) << l;
  EXPECT_NE(l.find("start\n"), std::string::npos) << l;
  EXPECT_NE(r.out.find("  " + installed().string() + " status "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n  tavik "), std::string::npos) << r.out;

  auto [again, exp2] = server->hub->new_code();
  r = sh("curl -fsSL '" + script_url(again) + "' | " + with_service + "TAVIK_REPLACE_SERVICE=1 dash", home.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(log().find("service install\n"), std::string::npos) << log();
}

// A script cut short by the network must do nothing at all.
TEST_F(InstallScript, TruncatedScriptRunsNothing) {
  auto [code, exp] = server->hub->new_code();
  auto whole = sh("curl -fsSL '" + script_url(code) + "'", home.path()).out;
  ASSERT_GT(whole.size(), 1000u);
  for (std::size_t cut : {whole.size() / 4, whole.size() / 2, whole.size() - 12, whole.size() - 2}) {
    home.write("part.sh", whole.substr(0, cut));
    auto r = sh(env() + "dash < '" + (home.path() / "part.sh").string() + "'", home.path());
    EXPECT_EQ(r.out.find("Installing"), std::string::npos) << cut << ": " << r.out;
    EXPECT_FALSE(std::filesystem::exists(installed().parent_path())) << cut;
  }
}

TEST_F(InstallScript, NewerInstalledVersionStaysUnlessForced) {
  auto [code, exp] = server->hub->new_code();
  home.write("h/.tavik/bin/tavik", fake_tavik("1.10"), 0755);
  auto r = sh("curl -fsSL '" + script_url(code) + "' | " + env() + "dash", home.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Keeping tavik 1.10 (newer than 1.5.0 from " + base + "/download/" + own_platform() + ")"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(corvane_testing::read_file(installed()), fake_tavik("1.10"));
  r = sh("curl -fsSL '" + script_url(code) + "' | " + env() + "TAVIK_FORCE=1 dash", home.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(corvane_testing::read_file(installed()), fake_tavik("1.5.0"));
}

TEST_F(InstallScript, RefusalsEndWithAMessage) {
  auto [code, exp] = server->hub->new_code();
  // A machine of another system, as its `uname` names it.
  home.write("other-os/uname", "#!/bin/sh\n[ \"$1\" = -s ] && echo Darwin || echo arm64\n", 0755);
  struct Case {
    std::string extra_env;
    std::string message;
  } cases[] = {
      {"TAVIK_HUB_URL=http://192.168.1.5:8787 ", "the hub address must use HTTPS: http://192.168.1.5:8787 (TAVIK_ALLOW_HTTP=1 overrides)"},
      {"PATH='" + (home.path() / "other-os").string() + ":/usr/bin:/bin' ",
       "runs on Linux only; this machine runs Darwin"},
      {"TAVIK_ALLOW_ROOT= ", ""},  // filled in below for root only
  };
  for (const auto& c : cases) {
    if (c.message.empty() && ::geteuid() != 0) continue;
    std::string want = c.message.empty() ? "do not run this installer with sudo" : c.message;
    auto r = sh("curl -fsSL '" + script_url(code) + "' | " + env() + c.extra_env + "dash", home.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(installed()));
  }
  // The error script of a bad link says so and fails.
  auto r = sh("curl -sSL '" + base + "/install.sh?code=bad' | " + env() + "dash", home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("tavik: this install link is invalid or has expired; copy a new one from the web page"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace runner::hub
