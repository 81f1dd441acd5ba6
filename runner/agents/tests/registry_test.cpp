#include "runner/agents/registry.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace runner::agents {
namespace {

config::CustomAgent custom(std::string id, std::string protocol, std::optional<std::string> name = std::nullopt) {
  config::CustomAgent c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.command = "/opt/bin/" + c.id;
  c.args = {"--x"};
  c.protocol = std::move(protocol);
  c.env = {{"A", "1"}};
  return c;
}

std::vector<std::string> ids(const std::vector<AgentDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.id);
  return out;
}

TEST(Registry, BuiltinsInTableOrder) {
  config::Config cfg;
  auto defs = registry(cfg);
  EXPECT_EQ(ids(defs), (std::vector<std::string>{"claude", "codex", "gemini", "antigravity", "kiro", "opencode", "kimi",
                                                 "grok", "droid", "openclaw", "hermes", "omp", "cursor", "pi"}));
  EXPECT_EQ(defs[2].args, std::vector<std::string>{"--acp"});
  ASSERT_EQ(defs[2].env.size(), 1u);
  EXPECT_EQ(defs[2].env[0].first, "GEMINI_CLI_TRUST_WORKSPACE");
  EXPECT_EQ(defs[12].bins, std::vector<std::string>{"cursor-agent"});
  EXPECT_EQ(defs[8].args, (std::vector<std::string>{"exec", "--output-format", "acp-daemon"}));
}

TEST(Registry, CustomAgentsOverrideAndMoveToTheEnd) {
  config::Config cfg;
  cfg.custom_agents = {custom("codex", "claude", "Mine"), custom("x", "acp"), custom("x", "cursor")};
  auto defs = registry(cfg);
  EXPECT_EQ(defs.size(), 15u);
  EXPECT_EQ(defs[13].id, "codex");
  EXPECT_EQ(defs[13].name, "Mine");
  EXPECT_EQ(defs[13].protocol, Protocol::Claude);
  EXPECT_EQ(defs[14].id, "x");
  EXPECT_EQ(defs[14].name, "x") << "no name shows the id";
  EXPECT_EQ(defs[14].protocol, Protocol::Cursor) << "the later entry wins";
  auto found = find_def(cfg, "codex");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bins, std::vector<std::string>{"/opt/bin/codex"});
  EXPECT_FALSE(find_def(cfg, "Claude")) << "ids are case-sensitive";
}

TEST(Registry, ProtocolWords) {
  struct Case { const char* word; Protocol p; };
  for (auto c : {Case{"claude", Protocol::Claude}, Case{"codex", Protocol::Codex}, Case{"cursor", Protocol::Cursor},
                 Case{"pi", Protocol::Pi}, Case{"acp", Protocol::Acp}, Case{"Claude", Protocol::Acp},
                 Case{"ACP", Protocol::Acp}, Case{"", Protocol::Acp}})
    EXPECT_EQ(protocol_from_word(c.word), c.p) << c.word;
  EXPECT_EQ(protocol_word(Protocol::Pi), "oneshot");
  EXPECT_EQ(protocol_word(Protocol::Cursor), "oneshot");
}

TEST(Registry, FeaturesAndFamilies) {
  config::Config cfg;
  std::map<std::string, std::vector<std::string>> want = {
      {"claude", {"warm", "approvals", "steer", "interrupt", "models", "effort", "extra_args", "instructions", "ephemeral"}},
      {"gemini", {"warm", "approvals", "interrupt", "models", "extra_args"}},
      {"grok", {"warm", "approvals", "interrupt", "models", "extra_args", "instructions"}},
      {"omp", {"warm", "approvals", "interrupt", "models", "extra_args", "instructions"}},
      {"antigravity", {"warm", "approvals", "interrupt", "models", "extra_args", "instructions", "effort"}},
      {"cursor", {"resume", "interrupt", "models", "extra_args"}},
      {"pi", {"resume", "interrupt", "models", "extra_args", "instructions"}},
  };
  for (const auto& d : registry(cfg)) {
    auto f = features(d);
    EXPECT_EQ(std::set<std::string>(f.begin(), f.end()).size(), f.size()) << d.id;
    if (auto it = want.find(d.id); it != want.end()) { EXPECT_EQ(f, it->second) << d.id; }
  }
  EXPECT_FALSE(family(custom_agent_def(custom("pi", "acp"))));
  EXPECT_EQ(features(custom_agent_def(custom("pi", "acp"))), want["gemini"]);
  EXPECT_FALSE(family(custom_agent_def(custom("omp", "pi"))));
  EXPECT_EQ(features(custom_agent_def(custom("antigravity", "acp"))), want["antigravity"]);
  EXPECT_EQ(family(custom_agent_def(custom("grok", "acp"))), Family::Grok);
}

TEST(Registry, ProbeSpec) {
  auto s = probe_spec("claude", Protocol::Claude);
  EXPECT_EQ(s.def.id, "claude");
  EXPECT_TRUE(s.def.bins.empty());
  EXPECT_EQ(s.access, "read_only");
  EXPECT_TRUE(s.no_browser);
  EXPECT_FALSE(s.use_login);
  EXPECT_FALSE(s.cwd.empty());
}

}  // namespace
}  // namespace runner::agents
