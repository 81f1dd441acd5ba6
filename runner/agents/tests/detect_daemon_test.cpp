// End to end: `agents.list` and `machine.info` of the real `corvane-host
// daemon` answer from detection over fake agent executables on a PATH of
// their own (a version, none, a broken and a hanging one, a custom agent), and
// over the real CLIs from npm inside an offline namespace.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "testing/support/prerequisite.h"
#include "runner/agents/tests/daemon_harness.h"
#include "runner/agents/tests/static_http.h"
#include "testing/netns/offline.h"
#include "testing/support/children.h"

namespace runner::agents::e2e {
namespace {

namespace fs = std::filesystem;

// The result is a reference into `list`, so the list must outlive it. An id that is absent records
// a failure without ending the test, and the caller then goes on with a null value.
const json& by_id(const json& list, const std::string& id) {
  for (const auto& a : list)
    if (a["id"] == id) return a;
  // Static, because the function returns a reference and a local value would be gone by then.
  static const json none;
  ADD_FAILURE() << "no agent " << id << " in " << list.dump();
  return none;
}

// Puts shell scripts in place of the agents and hides the machine's own ones. `base_env()` has to
// come first, since it creates the folder that `agent()` writes to, and `daemon_env_` has to be
// complete before `start_daemon()`.
class DetectDaemon : public DaemonFixture {
 protected:
  // The stream is a temporary, so the script is written and closed before its mode changes.
  // Without the owner's execute bit the file could not be run as an agent.
  void agent(const std::string& name, const std::string& body) {
    fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // PATH holds nothing but `bin_`, so an agent installed on the machine is not found by name.
  void base_env() {
    fs::create_directories(bin_);
    daemon_env_["PATH"] = bin_.string();
    daemon_env_["HOME"] = dirs_.home();
    daemon_env_["CODEX_HOME"] = dirs_.codex_home();
    // Keeps requests to the loopback registry away from a proxy set in the surrounding
    // environment.
    daemon_env_["NO_PROXY"] = "127.0.0.1";
    // An empty optional stands for a variable to remove, not for an empty value. An override left
    // over from the developer's shell would otherwise name a real executable.
    for (const char* id : {"CLAUDE", "CODEX", "GEMINI", "KIMI", "PI", "CURSOR", "MINE"})
      daemon_env_[std::string("TAVIK_") + id + "_BIN"] = std::nullopt;
  }
  // Built from the inherited `dirs_`, which exists before this class's own members are
  // initialised.
  fs::path bin_ = fs::path(dirs_.root()) / "bin";
};

TEST_F(DetectDaemon, ListsInstalledMissingBrokenAndHangingAgents) {
  using R = testutil::StaticHttp::Reply;
  // The slash of a scoped package name arrives encoded as %2F. The two versions are chosen against
  // the scripts below: 2.1.4 is newer than claude's 2.1.3, and 0.46.0 equals what codex prints.
  testutil::StaticHttp registry({{"/@anthropic-ai%2Fclaude-code/latest", R{200, R"({"version":"2.1.4"})", ""}},
                                 {"/@openai%2Fcodex/latest", R{200, R"({"version":"0.46.0"})", ""}}});
  base_env();
  daemon_env_["TAVIK_NPM_REGISTRY"] = registry.base_url();
  agent("claude", R"sh([ "$1" = --version ] && echo "2.1.3 (Claude Code)")sh");
  // `browser_use` is listed as true on purpose: the feature alone must not yield the browser
  // capability while no plugin is installed.
  agent("codex", R"sh(case "$1" in
  --version) echo "codex-cli 0.46.0";;
  features) printf 'image_generation stable true\nbrowser_use beta true\n';;
esac)sh");
  // Found but failing: the agent must still count as ready, just without a version, and its error
  // text must not be taken for one.
  agent("gemini", "echo 'Error: cannot find module' >&2; exit 1");
  agent("kimi", "sleep 60");
  // The probe limit's rule is proved in the process tests; a short one keeps this quick.
  daemon_env_["TAVIK_AGENT_PROBE_MS"] = "1500";
  // Exits well but prints nothing, so the log line further down names `mine` without parentheses.
  agent("mine", "exit 0");
  ASSERT_TRUE(start_daemon(json::array({{{"id", "mine"}, {"name", "Mine"}, {"command", (bin_ / "mine").string()},
                                         {"icon", "<svg/onload=alert(1)></svg>"}}})));

  // Only the request is timed, not the daemon's start. The lower bound shows that the probe of
  // `kimi` ran to its 1500 ms limit, the upper one that it was cut long before its 60 s sleep
  // ended.
  auto t0 = std::chrono::steady_clock::now();
  auto list = request("agents.list", json::object());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(list) << list.error() << "\n" << diag();
  EXPECT_GE(took, 1500ms) << "the hanging agent was waited for";
  EXPECT_LT(took, 8s) << "a hanging agent holds the listing past its probe limit";
  ASSERT_TRUE(list->is_array());
  // Fourteen built-in agents and the custom one; installed or not, each has an entry.
  EXPECT_EQ(list->size(), 15u) << list->dump();

  const auto& claude = by_id(*list, "claude");
  EXPECT_EQ(claude["available"], true);
  EXPECT_EQ(claude["status"], "ready");
  EXPECT_EQ(claude["version"], "2.1.3 (Claude Code)");
  EXPECT_EQ(claude["path"], (bin_ / "claude").string());
  EXPECT_EQ(claude["capabilities"], json::array({"web_search"}));
  EXPECT_EQ(claude["protocol"], "claude");
  EXPECT_TRUE(claude["icon"].get<std::string>().starts_with("<svg"));
  EXPECT_FALSE(claude.contains("latest_version")) << "no look-up unless asked";
  const auto& codex = by_id(*list, "codex");
  EXPECT_EQ(codex["version"], "codex-cli 0.46.0");
  EXPECT_EQ(codex["capabilities"], json::array({"image_generation"})) << "no browser plugin installed";
  for (const char* id : {"gemini", "kimi"}) {
    EXPECT_EQ(by_id(*list, id)["status"], "ready") << id;
    EXPECT_FALSE(by_id(*list, id).contains("version")) << id;
  }
  const auto& droid = by_id(*list, "droid");
  EXPECT_EQ(droid["available"], false);
  EXPECT_EQ(droid["status"], "not-found");
  EXPECT_EQ(droid["install"]["install_command"], "curl -fsSL https://app.factory.ai/cli | sh");
  const auto& mine = by_id(*list, "mine");
  EXPECT_EQ(mine["protocol"], "acp");
  EXPECT_FALSE(mine.contains("icon")) << "a refused icon of an id without a built-in one";
  EXPECT_FALSE(mine.contains("install"));
  // Polled, because the daemon's error output is collected apart from the replies and may arrive
  // after them.
  EXPECT_TRUE(corvane_testing::eventually([&] { return daemon_->err().find("custom agent `mine`: icon ignored") != std::string::npos; }));
  EXPECT_TRUE(corvane_testing::eventually([&] {
    // Ready agents only, with a version in parentheses where one was read. Agents that were not
    // found, such as `droid`, are left out.
    return daemon_->err().find("detect: ready=[claude(2.1.3 (Claude Code)), codex(codex-cli 0.46.0), gemini, kimi, "
                               "mine]") != std::string::npos;
  })) << daemon_->err();

  auto info = request("machine.info", json::object());
  ASSERT_TRUE(info) << info.error();
  // Compares the whole arrays, so the order and the absent fields have to agree too.
  EXPECT_EQ((*info)["agents"], *list) << "machine.info lists the same agents";
  // Has to stand before the request with `check_updates`, which does reach the registry.
  EXPECT_TRUE(registry.paths().empty()) << "neither call looks anything up";

  auto checked = request("agents.list", {{"check_updates", true}});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(by_id(*checked, "claude")["latest_version"], "2.1.4");
  EXPECT_EQ(by_id(*checked, "claude")["update"], "available");
  EXPECT_EQ(by_id(*checked, "codex")["update"], "current");
  EXPECT_EQ(by_id(*checked, "gemini")["update"], "unknown") << "no version line";
  EXPECT_FALSE(by_id(*checked, "droid").contains("update")) << "not installed";
  EXPECT_FALSE(by_id(*checked, "mine").contains("update")) << "custom";
}

// A home holding the desktop entry of claude's desktop app (as its Debian
// package lays it out), and no claude on PATH: the agent is there as the app.
TEST_F(DetectDaemon, TheDesktopAppOfAHomesEntry) {
  base_env();
  fs::path root = dirs_.root();
  fs::create_directories(root / "share");
  // With this variable unset, the data folder falls back to `.local/share` under HOME, where the
  // entry is written below.
  daemon_env_["XDG_DATA_HOME"] = std::nullopt;
  // An empty folder in place of the system ones, so that desktop entries of the real machine play
  // no part.
  daemon_env_["XDG_DATA_DIRS"] = (root / "share").string();
  fs::path program = root / "opt/Claude/claude-desktop";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  fs::path apps = fs::path(dirs_.home()) / ".local/share/applications";
  fs::create_directories(apps);
  // `%u` is a field code that a launcher fills in with a URL; the path expected in `desktop_app`
  // is the program without it.
  std::ofstream(apps / "claude-desktop.desktop")
      << "[Desktop Entry]\nType=Application\nName=Claude\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/claude;\nStartupWMClass=Claude\n";
  ASSERT_TRUE(start_daemon(json::array()));
  auto list = request("agents.list", json::object());
  ASSERT_TRUE(list) << list.error() << "\n" << diag();
  const auto& claude = by_id(*list, "claude");
  // The app alone does not make the agent available; the status is what tells this case from
  // `not-found`.
  EXPECT_EQ(claude["available"], false);
  EXPECT_EQ(claude["status"], "desktop-only") << claude.dump();
  EXPECT_EQ(claude["desktop_app"], program.string());
  // The source describes the app that was found, while the install command is still the one for
  // the command line agent.
  EXPECT_EQ(claude["install"]["source"], "desktop-app");
  EXPECT_EQ(claude["install"]["install_command"], "curl -fsSL https://claude.ai/install.sh | bash");
  EXPECT_EQ(by_id(*list, "cursor")["status"], "not-found");

  // What a person reads of it from `agents`.
  base::process::Command cli(testing::host_exe().string());
  cli.arg("agents").env("TAVIK_HOME", home_.home.string());
  // The command line gets the same variables as the daemon. The empty ones must be removed
  // explicitly, or the child could take them over from the test's own environment.
  for (const auto& [k, v] : daemon_env_) {
    if (v) cli.env(k, *v);
    else cli.env_remove(k);
  }
  auto shown = corvane_testing::run_captured(std::move(cli), 60s);
  EXPECT_EQ(shown.code, 0) << shown.output;
  // Matches the padding after the name and the line end as well, so a change to the column width
  // shows up here.
  EXPECT_NE(shown.output.find("claude    ✗ desktop app only: " + program.string() + " (desktop-app)\n"),
            std::string::npos)
      << shown.output;
}

// The real CLIs from npm answer their own version and features listing.
TEST_F(DetectDaemon, RealClaudeAndCodex) {
  CORVANE_RUN_TEST_OFFLINE();
  auto claude = corvane_testing::peer_binary("claude"), codex = corvane_testing::peer_binary("codex");
  if (claude.empty() || codex.empty()) CORVANE_PREREQUISITE_MISSING("peers not installed: run scripts/setup.sh");
  // Checked before any real CLI is started, so that a failed isolation stops the test instead of
  // letting them reach the network.
  ASSERT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
  base_env();
  corvane_testing::write_codex_config(dirs_, "http://127.0.0.1:9");
  daemon_env_["PATH"] = bin_.string() + ":" + fs::path(claude).parent_path().string();
  // The overrides name the two executables directly; `bin_` holds no scripts in this test.
  daemon_env_["TAVIK_CLAUDE_BIN"] = claude;
  daemon_env_["TAVIK_CODEX_BIN"] = codex;
  ASSERT_TRUE(start_daemon(json::array()));
  auto list = request("agents.list", {{"check_updates", true}});
  ASSERT_TRUE(list) << list.error() << "\n" << diag();
  const auto& c = by_id(*list, "claude");
  EXPECT_EQ(c["status"], "ready");
  // The versions here and for codex below must match the CLIs that `peer_binary` finds, and change
  // together with them.
  EXPECT_TRUE(c.value("version", "").starts_with("2.1.352")) << c.dump();
  // The failed look-up costs only the comparison: the request itself succeeds and the agent stays
  // ready.
  EXPECT_EQ(c["update"], "unknown") << "offline: no latest version";
  const auto& x = by_id(*list, "codex");
  EXPECT_NE(x.value("version", "").find("0.177.3"), std::string::npos) << x.dump();
  EXPECT_EQ(x["install"]["source"], "npm") << x.dump();
  EXPECT_EQ(x["install"]["package"], "@openai/codex");
  // An absent or empty list passes as well; the loop only rules out other capabilities.
  for (const auto& cap : x.value("capabilities", json::array()))
    EXPECT_EQ(cap, "image_generation") << "plugins are off, so only image generation may stay: " << x.dump();
}

}  // namespace
}  // namespace runner::agents::e2e
