#include "runner/drivers/models_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runner/agents/shellenv.h"
#include "runner/agents/tests/test_util.h"

namespace runner::drivers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A pi that has no RPC mode: the probe falls back to its printed table, which
// (like a real pi with a profile of its own) lists models only under the
// definition's environment.
TEST(PiProbe, TableFallbackRunsWithTheDefinitionsEnvironment) {
  agents::testutil::TempHome home;
  agents::testutil::TempDir dir{"pi-probe"};
  corvane_testing::EnvScope env;
  env.set("TAVIK_NO_LOGIN_SHELL", "1");
  env.unset("PI_PROFILE");
  agents::shellenv::reload();
  fs::path exe = dir.write("pi", R"sh(#!/bin/sh
case "$1" in
  --mode) exit 1;;
  --list-models)
    [ "$PI_PROFILE" = work ] && [ "$NO_COLOR" = 1 ] && [ "$TERM" = dumb ] || { echo "no profile" >&2; exit 2; }
    printf 'provider model context max-out thinking images\nacme big-one 200K 64K yes no\n';;
esac
)sh",
                         0755);
  agents::AgentDef def;
  def.id = "pi";
  def.name = "Pi";
  def.bins = {"pi"};
  def.protocol = agents::Protocol::Pi;
  def.env = {{"PI_PROFILE", "work"}};
  boost::asio::io_context io;
  auto t0 = std::chrono::steady_clock::now();
  auto models = agents::testutil::run(io, [&] { return probe_models(exe, def); });
  // An RPC run that ends without answering is over; its 30 s limit is for a silent one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0]["id"], "acme/big-one");

  def.env.clear();
  auto without = agents::testutil::run(io, [&] { return probe_models(exe, def); });
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->empty()) << "a failed table run is an empty list, not an error";
}

// JSON-RPC agents that end before answering: the probe fails at once with the
// peer's own words instead of waiting out each request's limit.
TEST(RpcProbe, AgentThatExitsFailsAtOnce) {
  agents::testutil::TempHome home;
  agents::testutil::TempDir dir{"rpc-probe"};
  corvane_testing::EnvScope env;
  env.set("TAVIK_NO_LOGIN_SHELL", "1");
  agents::shellenv::reload();
  fs::path exe = dir.write("agent", "#!/bin/sh\nread line\nexit 0\n", 0755);
  agents::AgentDef def;
  def.id = "mine";
  def.name = "Mine";
  def.bins = {exe.string()};
  def.protocol = agents::Protocol::Acp;
  boost::asio::io_context io;
  auto t0 = std::chrono::steady_clock::now();
  auto r = agents::testutil::run(io, [&] { return probe_models(exe, def); });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("process exited"), std::string::npos) << r.error().message();
}

TEST(ModelsProbe, EntriesOfCodexPagesAndListings) {
  EXPECT_FALSE(codex_model_entry(json{{"model", "m"}, {"hidden", true}}));
  auto e = codex_model_entry(json::parse(R"({"id":"x","model":"m","displayName":"M","hidden":false,
      "supportedReasoningEfforts":["low",{"reasoningEffort":"high"}],"defaultReasoningEffort":"low"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, json::parse(R"({"id":"m","name":"M","description":null,"default":null,"efforts":["low","high"],
                                "default_effort":"low"})"));
  EXPECT_EQ(listing_entry("cursor", "auto - Auto"), (json{{"id", "auto"}, {"name", "Auto"}}));
  EXPECT_FALSE(listing_entry("cursor", "Available models"));
  EXPECT_FALSE(listing_entry("cursor", "two words - x"));
  EXPECT_EQ(listing_entry("opencode", "openai/gpt-5"), (json{{"id", "openai/gpt-5"}, {"name", "openai/gpt-5"}}));
  EXPECT_FALSE(listing_entry("opencode", "openai gpt"));
  EXPECT_EQ(listing_entry("grok", "* grok-4 (default)"), (json{{"id", "grok-4"}, {"name", "grok-4"}}));
  EXPECT_FALSE(listing_entry("grok", "grok-4"));
}

}  // namespace
}  // namespace runner::drivers
