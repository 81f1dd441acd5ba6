/*
 * Checks that the agent line parser refuses too deep nesting, plain text and cut-off JSON, yet
 * accepts nesting of exactly kAgentLineDepth, for which brackets inside strings do not count.
 */
#include "tavik/agents/agent_line.h"

#include <gtest/gtest.h>

namespace tavik::agents {
namespace {

TEST(AgentLine, DeepLinesAreRefusedBeforeParsing) {
  std::string deep(200000, '[');
  EXPECT_TRUE(nested_deeper_than(deep, kAgentLineDepth));
  EXPECT_FALSE(parse_agent_line(deep));
  std::string ok = std::string(kAgentLineDepth, '[') + std::string(kAgentLineDepth, ']');
  EXPECT_TRUE(parse_agent_line(ok));
  // Brackets inside strings, escaped quotes included, do not count.
  std::string in_string = "{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
  EXPECT_TRUE(parse_agent_line(in_string));
  EXPECT_FALSE(parse_agent_line("not json"));
  EXPECT_FALSE(parse_agent_line("{\"a\":"));
}

}  // namespace
}  // namespace tavik::agents
