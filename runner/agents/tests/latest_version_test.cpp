/*
 * Checks how the newest release of an agent is found and compared with the installed one.
 * latest_url turns an agent id and the address settings into a request, latest_version sends it
 * and picks the version out of the reply, and update_status parses two version texts and ranks
 * them. The first tests feed these steps plain strings, and the last one runs the whole path with
 * curl against a local server. A source or text that gives no usable version leads to nullopt,
 * which update_status reports as unknown.
 */
#include "runner/agents/latest_version.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

#include "runner/agents/shellenv.h"
#include "runner/agents/tests/static_http.h"
#include "runner/agents/tests/test_util.h"

namespace runner::agents::install {
namespace {

using O = std::optional<std::string>;

TEST(ParseVersion, FirstVersionLikeToken) {
  struct Case {
    std::string text;
    std::optional<ParsedVersion> want;
  };
  // A version needs at least two numbers joined by dots, and at most four are kept, so 1.2.3.4.5
  // gives 1.2.3.4. A leading v is allowed but an x is not, the part after a plus is dropped, and a
  // bare trailing hyphen means no pre-release. The 25-digit number ends the search with no result
  // although 1.2 follows, while 18446744073709551615, the largest 64-bit value, still fits.
  const Case cases[] = {
      {"codex-cli 0.46.0", ParsedVersion{{0, 46, 0}, std::nullopt}},
      {"v2.1.3 (Claude Code)", ParsedVersion{{2, 1, 3}, std::nullopt}},
      {"version 7", std::nullopt},
      {"1.2.3.4.5", ParsedVersion{{1, 2, 3, 4}, std::nullopt}},
      {"2.0.0-beta.2+build", ParsedVersion{{2, 0, 0}, "beta.2"}},
      {"1.2-", ParsedVersion{{1, 2}, std::nullopt}},
      {"x1.2", std::nullopt},
      {"1234567890123456789012345 1.2", std::nullopt},
      {"18446744073709551615.1", ParsedVersion{{18446744073709551615ull, 1}, std::nullopt}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(UpdateStatus, Comparisons) {
  struct Case {
    const char* id;
    O installed, latest;
    const char* want;
  };
  // Missing parts count as zero and parts compare as numbers, so 1.2 equals 1.2.0 and 1.10.0 is
  // above 1.2.0. A pre-release ranks below its release, and its own parts compare as numbers where
  // they can: alpha.2 is below alpha.10. Cursor's suffix has no order, so two builds of the same
  // day give unknown, where the codex rule would rank abc123 below def456.
  const Case cases[] = {
      {"codex", "1.2", "1.2.0", "current"},
      {"codex", "1.2.0", "1.10.0", "available"},
      {"codex", "2.0.0-rc.1", "2.0.0", "available"},
      {"codex", "2.0.0", "2.0.0-rc.1", "current"},
      {"codex", "1.0.0-alpha.2", "1.0.0-alpha.10", "available"},
      {"codex", "1.0.0-alpha", "1.0.0-alpha.1", "available"},
      {"codex", "1.0.0-1", "1.0.0-alpha", "available"},
      {"codex", "codex-cli 0.46.0", "v0.47.0", "available"},
      {"codex", "1.4.0", std::nullopt, "unknown"},
      {"codex", std::nullopt, "1.4.0", "unknown"},
      {"codex", "garbage", "1.4.0", "unknown"},
      {"codex", "2025.09.12-abc123", "2025.09.12-def456", "available"},
      {"cursor", "2025.09.12-abc123", "2025.09.12-def456", "unknown"},
      {"cursor", "2025.09.11-abc123", "2025.09.12-def456", "available"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_status(c.id, c.installed, c.latest), c.want)
        << c.id << " " << c.installed.value_or("-") << " " << c.latest.value_or("-");
}

TEST(CursorInstaller, VersionFromFinalDir) {
  // The version is the path segment after versions/, ended here by the closing quote and in the
  // next case by another slash.
  EXPECT_EQ(cursor_installer_version("x\nFINAL_DIR=\"$HOME/.local/share/cursor-agent/versions/2025.09.12-abc123\"\n"),
            "2025.09.12-abc123");
  EXPECT_EQ(cursor_installer_version("FINAL_DIR=\"/a/versions/1.2/bin\"\n"), "1.2");
  // Without the closing quote the script may have been cut off in the middle of the version, so a
  // partial value is not accepted.
  EXPECT_EQ(cursor_installer_version("FINAL_DIR=\"/a/versions/2025.09.12"), std::nullopt) << "no end of the value";
  EXPECT_EQ(cursor_installer_version("FINAL_DIR=\"/a/b\"\n"), std::nullopt);
  EXPECT_EQ(cursor_installer_version("FINAL_DIR=\"/a/versions/\"\n"), std::nullopt);
  EXPECT_EQ(cursor_installer_version("nothing here"), std::nullopt);
}

TEST(LatestUrl, AddressesAreSettings) {
  corvane_testing::EnvScope env;
  // The trailing slash must not be doubled in the result; the GitHub address below has none and
  // gains one.
  env.set("TAVIK_NPM_REGISTRY", "http://127.0.0.1:9/npm/");
  env.set("TAVIK_GITHUB_URL", "http://127.0.0.1:9/gh");
  // The slash inside a scoped package name is encoded as %2F, which keeps the name one segment of
  // the path.
  EXPECT_EQ(latest_url("codex"), "http://127.0.0.1:9/npm/@openai%2Fcodex/latest");
  EXPECT_EQ(latest_url("opencode"), "http://127.0.0.1:9/npm/opencode-ai/latest");
  EXPECT_EQ(latest_url("hermes"), "http://127.0.0.1:9/gh/NousResearch/hermes-agent/releases/latest");
  EXPECT_EQ(latest_url("droid"), std::nullopt);
  EXPECT_EQ(latest_url("my-agent"), std::nullopt);
  // Settings are read on each call, so removing this one brings the public registry back at once.
  env.unset("TAVIK_NPM_REGISTRY");
  EXPECT_EQ(latest_url("claude"), "https://registry.npmjs.org/@anthropic-ai%2Fclaude-code/latest");
}

// Real curl against a loopback server standing in for each release source.
TEST(LatestVersion, EachSourceThroughCurl) {
  using R = testutil::StaticHttp::Reply;
  // The replies cover good and bad answers: a version that is a number, a body that is not JSON, a
  // version with a space in it. For hermes the version stands only in the redirect's target, as
  // the last part of the tag address. A path without an entry, such as the one for pi, is answered
  // with 404.
  testutil::StaticHttp http({
      {"/npm/@openai%2Fcodex/latest", R{200, R"({"name":"@openai/codex","version":"0.47.0"})", ""}},
      {"/npm/@anthropic-ai%2Fclaude-code/latest", R{200, R"({"version":2})", ""}},
      {"/npm/opencode-ai/latest", R{200, "not json", ""}},
      {"/gh/NousResearch/hermes-agent/releases/latest",
       R{302, "", "https://example.invalid/NousResearch/hermes-agent/releases/tag/v0.6.0"}},
      {"/grok/cli/stable", R{200, "1.2.3\n", ""}},
      {"/kiro/stable/latest/manifest.json", R{200, R"({"version":"1.0 beta"})", ""}},
      {"/cursor/install", R{200, "#!/bin/sh\nFINAL_DIR=\"$HOME/x/versions/2025.09.12-abc123\"\n", ""}},
  });
  corvane_testing::EnvScope env;
  env.set("TAVIK_NO_LOGIN_SHELL", "1");
  // Keeps curl from sending the loopback requests to a proxy set on the machine.
  env.set("NO_PROXY", "127.0.0.1");
  env.set("TAVIK_NPM_REGISTRY", http.base_url() + "/npm");
  env.set("TAVIK_GITHUB_URL", http.base_url() + "/gh");
  env.set("TAVIK_GROK_RELEASES_URL", http.base_url() + "/grok");
  env.set("TAVIK_KIRO_RELEASES_URL", http.base_url() + "/kiro");
  env.set("TAVIK_CURSOR_INSTALL_URL", http.base_url() + "/cursor/install");
  // Needed after the settings above and before which looks for curl.
  shellenv::reload();
  if (!shellenv::which("curl")) GTEST_SKIP() << "no curl";
  struct Case {
    const char* id;
    O want;
  };
  const Case cases[] = {
      {"codex", "0.47.0"},         {"claude", std::nullopt},  // a number is no version text
      {"opencode", std::nullopt},  {"hermes", "v0.6.0"},     {"grok", "1.2.3"},
      {"kiro", std::nullopt},  // white space inside
      {"cursor", "2025.09.12-abc123"},
      {"pi", std::nullopt},  // 404
      {"droid", std::nullopt},  // no release source: nothing asked
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    auto got = testutil::run(io, [&] { return latest_version(c.id); });
    EXPECT_EQ(got, c.want) << c.id;
  }
  auto paths = http.paths();
  // Shows that pi's nullopt comes from the 404 and not from a missing source, and that the failed
  // request was not repeated.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/npm/@earendil-works%2Fpi-coding-agent/latest"), 1);
  // Nine agents are asked for and droid has no source, which leaves eight requests.
  EXPECT_EQ(paths.size(), 8u) << "one request per agent with a release source";
}

}  // namespace
}  // namespace runner::agents::install
