/*
 * Runs agent detection inside the test process against a made-up machine: a temporary home, a PATH
 * with one folder of shell scripts, and a system data folder of its own. Each test writes the
 * scripts, settings or desktop entries it needs, runs the detection on the fixture's event loop
 * and looks up the results by agent id. Where the log matters, standard error is captured around
 * the call. The environment has to be complete before the shell environment is reloaded, and the
 * scripts have to exist before detection starts.
 */
#include "runner/agents/detect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "runner/agents/command.h"
#include "runner/agents/icons.h"
#include "runner/agents/registry.h"
#include "runner/agents/shellenv.h"
#include "runner/agents/tests/static_http.h"
#include "runner/agents/tests/test_util.h"

namespace runner::agents {
namespace {

namespace fs = std::filesystem;
using protocol::AgentInfo;

// A machine of fake agents: executables on a PATH of their own, a home with a
// codex configuration, and nothing else of the real machine's agents.
class Detect : public ::testing::Test {
 protected:
  // The reload comes last, so that detection works from the variables set here and not from values
  // read earlier in the process.
  void SetUp() override {
    env_.set("TAVIK_NO_LOGIN_SHELL", "1");
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("PATH", bin_.string());
    env_.set("CODEX_HOME", (dir_.path() / "codex-home").string());
    env_.set("NO_PROXY", "127.0.0.1");
    // The home's applications folder and one system folder of the test's own.
    env_.unset("XDG_DATA_HOME");
    env_.set("XDG_DATA_DIRS", (dir_.path() / "share").string());
    // The names come from the registry itself, so an agent added there has its override cleared
    // without a change here.
    for (const auto& def : builtin_agents()) env_.unset(override_var_name(def.id));
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(bin_);
    shellenv::reload();
  }
  void TearDown() override { shellenv::reload(); }

  // An agent executable: `body` is shell run with the arguments in "$@".
  void agent(const std::string& name, const std::string& body) {
    // Mode 0755 makes the script executable; without it the file could not be run as an agent.
    dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  // Drives the asynchronous detection on `io_` until it has a result. The namespace is needed in
  // the call, since plain `detect` would name this method.
  std::vector<AgentInfo> detect(const config::Config& cfg, bool check_updates) {
    return testutil::run(io_, [&] { return agents::detect(cfg, check_updates); });
  }
  // Returns a reference into `all`, which must outlive it. A missing id throws, which GoogleTest
  // reports as a failure of the running test, so callers need no check of their own.
  static const AgentInfo& by_id(const std::vector<AgentInfo>& all, const std::string& id) {
    for (const auto& a : all)
      if (a.id == id) return a;
    throw std::runtime_error("no agent " + id);
  }

  // Declared before `bin_`, whose initialiser reads its path; members are initialised in this
  // order.
  testutil::TempDir dir_{"detect"};
  fs::path bin_ = dir_.path() / "bin";
  corvane_testing::EnvScope env_;
  boost::asio::io_context io_;
};

TEST_F(Detect, NothingInstalledStillListsEveryAgent) {
  ::testing::internal::CaptureStderr();
  auto all = detect(config::Config{}, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The number of built-in agents, to be raised when one is added to the registry.
  ASSERT_EQ(all.size(), 14u);
  for (const auto& a : all) {
    EXPECT_FALSE(a.available) << a.id;
    EXPECT_EQ(a.status, "not-found") << a.id;
    // These are optionals, and the expression is true as soon as one of them is set, so none may
    // be.
    EXPECT_FALSE(a.path || a.version || a.latest_version || a.update) << a.id;
    EXPECT_TRUE(a.capabilities.empty()) << a.id;
    EXPECT_EQ(a.icon, std::string(*icons::builtin(a.id))) << a.id;
    EXPECT_FALSE(a.features.empty()) << a.id;
  }
  // How to install the agent is given although, or rather because, it was not found.
  EXPECT_EQ(by_id(all, "codex").install->install_command, "npm install -g @openai/codex@latest");
  EXPECT_EQ(by_id(all, "cursor").protocol, "oneshot");
  EXPECT_NE(err.find(" INFO  agents: detect: ready=[none]"), std::string::npos) << err;

  // The same without an event loop of the caller's (the command line).
  ::testing::internal::CaptureStderr();
  auto again = detect_now(config::Config{}, false);
  ::testing::internal::GetCapturedStderr();
  // Compares whole records in order, so both ways of calling must agree in each compared field.
  EXPECT_EQ(again, all);
}

TEST_F(Detect, VersionsCapabilitiesAndBrokenOrSlowAgents) {
  // The empty first line must be skipped: the version is the first line that has text.
  agent("claude", R"sh(case "$1" in --version) echo; echo "2.1.3 (Claude Code)";; esac)sh");
  // A successful `--version` without output gives no version. The features output mixes runs of
  // spaces, a CRLF line end, a disabled feature and a repeated one; `computer_use` must drop out
  // and `image_generation` must appear once in the result.
  agent("codex", R"sh(case "$1" in
  --version) exit 0;;
  features) printf 'browser_use   beta  true\r\nimage_generation stable true\ncomputer_use beta false\nimage_generation x true\n';;
esac)sh");
  agent("gemini", "echo 'gemini: broken install' >&2; exit 3");
  // Two agents that never answer: each run is cut at its limit, and they
  // are waited for together, not one after the other.
  agent("kimi", "sleep 30");
  // One slow agent could not show whether the probes overlap, which is why there are two.
  agent("pi", "sleep 30");
  // chrome is enabled and cached; computer-use is enabled but not cached.
  dir_.write("codex-home/config.toml",
             "[plugins.\"chrome@tools\"]\nenabled = true # on\n[plugins.\"computer-use@tools\"]\nenabled = true\n");
  // The plugin `chrome@tools` is cached under `tools/chrome`. Together with its enabled setting
  // and the `browser_use` feature this gives the `browser` capability.
  fs::create_directories(dir_.path() / "codex-home/plugins/cache/tools/chrome");

  ::testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  auto all = detect(config::Config{}, false);
  auto took = std::chrono::steady_clock::now() - t0;
  std::string err = ::testing::internal::GetCapturedStderr();
  // Half of one script's 30 s sleep, so waiting for even one of them to end by itself fails the
  // test.
  EXPECT_LT(took, std::chrono::seconds(15)) << "the slow probes ran one after the other, or unbounded";

  const auto& claude = by_id(all, "claude");
  EXPECT_TRUE(claude.available);
  EXPECT_EQ(claude.status, "ready");
  EXPECT_EQ(claude.path, (bin_ / "claude").string());
  EXPECT_EQ(claude.version, "2.1.3 (Claude Code)");
  EXPECT_EQ(claude.capabilities, std::vector<std::string>{"web_search"});
  ASSERT_TRUE(claude.install);
  // The script lies in a plain folder that matches no known way of installing, yet the agent still
  // gets an install record.
  EXPECT_EQ(claude.install->source, "unknown");
  EXPECT_FALSE(claude.latest_version || claude.update) << "no look-up without check_updates";

  const auto& codex = by_id(all, "codex");
  EXPECT_FALSE(codex.version);
  EXPECT_EQ(codex.capabilities, (std::vector<std::string>{"browser", "image_generation"}));

  for (const char* id : {"gemini", "kimi", "pi"}) {
    const auto& a = by_id(all, id);
    EXPECT_TRUE(a.available) << id;
    EXPECT_EQ(a.status, "ready") << id;
    EXPECT_FALSE(a.version) << id;
  }
  EXPECT_NE(err.find("detect: ready=[claude(2.1.3 (Claude Code)), codex, gemini, kimi, pi]"), std::string::npos)
      << err;
}

TEST_F(Detect, UpdateCheckAsksEachInstalledBuiltInAgentOnce) {
  using R = testutil::StaticHttp::Reply;
  // Only claude's package has a reply. The request for codex is answered with 404 but still
  // recorded in `paths()`.
  testutil::StaticHttp http({{"/@anthropic-ai%2Fclaude-code/latest", R{200, R"({"version":"2.1.4"})", ""}}});
  env_.set("TAVIK_NPM_REGISTRY", http.base_url());
  agent("claude", R"sh(echo "2.1.3 (Claude Code)")sh");
  agent("codex", R"sh(echo "codex-cli 0.46.0")sh");
  agent("mine", "exit 0");
  config::Config cfg;
  cfg.custom_agents.push_back(config::CustomAgent{"mine", "Mine", (bin_ / "mine").string(), {}, "acp", {}, {}});

  ::testing::internal::CaptureStderr();
  auto quiet = detect(cfg, false);
  // Must come before the second call, because the server keeps the paths of all requests so far.
  EXPECT_TRUE(http.paths().empty()) << "machine.info never touches the network";
  auto all = detect(cfg, true);
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(by_id(all, "claude").latest_version, "2.1.4");
  EXPECT_EQ(by_id(all, "claude").update, "available");
  EXPECT_FALSE(by_id(all, "codex").latest_version) << "404";
  EXPECT_EQ(by_id(all, "codex").update, "unknown");
  EXPECT_FALSE(by_id(all, "gemini").update) << "not installed";
  const auto& mine = by_id(all, "mine");
  EXPECT_TRUE(mine.available);
  // `mine` is installed and the update check is on, yet a custom agent gets none of the fields
  // that concern installing or updating.
  EXPECT_FALSE(mine.update || mine.latest_version || mine.install || mine.desktop_app);
  auto paths = http.paths();
  // The two look-ups may arrive in either order. Comparing the complete sorted list also shows
  // that neither was repeated and that neither `gemini` nor `mine` was asked about.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/@anthropic-ai%2Fclaude-code/latest", "/@openai%2Fcodex/latest"}));
}

TEST_F(Detect, DesktopApplicationWithoutExecutable) {
  // Cursor's package lays out its program and the desktop entry that starts it.
  fs::path program = dir_.write("share/cursor/cursor", "#!/bin/sh\n", 0755);
  // The entry lies in `applications` below the folder named by XDG_DATA_DIRS. Its `%F` is a field
  // code for files and must not end up in the reported path.
  dir_.write("share/applications/cursor.desktop", "[Desktop Entry]\nType=Application\nName=Cursor\nExec=" +
                                                      program.string() + " %F\nStartupWMClass=Cursor\n");
  ::testing::internal::CaptureStderr();
  auto all = detect(config::Config{}, false);
  ::testing::internal::GetCapturedStderr();
  const auto& cursor = by_id(all, "cursor");
  EXPECT_FALSE(cursor.available);
  EXPECT_EQ(cursor.status, "desktop-only");
  EXPECT_EQ(cursor.desktop_app, program.string());
  ASSERT_TRUE(cursor.install);
  EXPECT_EQ(cursor.install->source, "desktop-app");
  EXPECT_EQ(cursor.install->install_command, "curl -fsSL https://cursor.com/install | bash");
  // An agent without a desktop entry is unaffected by the one found for cursor.
  EXPECT_EQ(by_id(all, "pi").status, "not-found");
}

TEST_F(Detect, CustomAgentReusingABuiltInIdIsCustom) {
  agent("my-claude", "echo 9.9.9");
  config::Config cfg;
  // Takes over a built-in id with a different command and an icon that is refused, to see which
  // parts of the built-in agent still show through.
  cfg.custom_agents.push_back(
      config::CustomAgent{"claude", "Mine", (bin_ / "my-claude").string(), {}, "acp", {}, "<svg/onload=alert(1)></svg>"});
  // No name, a command that does not exist, and the protocol `pi`, which is reported as `oneshot`.
  cfg.custom_agents.push_back(config::CustomAgent{"other", std::nullopt, "not-installed-anywhere", {}, "pi", {},
                                                  "<svg viewBox=\"0 0 1 1\"></svg>"});
  ::testing::internal::CaptureStderr();
  auto all = detect(cfg, true);
  std::string err = ::testing::internal::GetCapturedStderr();
  const auto& c = by_id(all, "claude");
  EXPECT_EQ(c.name, "Mine");
  EXPECT_EQ(c.protocol, "acp");
  EXPECT_EQ(c.version, "9.9.9");
  // The built-in claude would report `web_search` here, and with the update check on it would get
  // an `update` field too; only the icon is taken from it.
  EXPECT_TRUE(c.capabilities.empty());
  EXPECT_FALSE(c.install || c.desktop_app || c.latest_version || c.update);
  EXPECT_EQ(c.icon, std::string(*icons::builtin("claude"))) << "a refused icon falls back to the built-in one";
  EXPECT_NE(err.find("custom agent `claude`: icon ignored"), std::string::npos) << err;
  const auto& o = by_id(all, "other");
  EXPECT_EQ(o.icon, "<svg viewBox=\"0 0 1 1\"></svg>");
  EXPECT_EQ(o.status, "not-found");
  EXPECT_EQ(o.protocol, "oneshot");
  EXPECT_EQ(all.back().id, "other") << "registry order";
}

}  // namespace
}  // namespace runner::agents
