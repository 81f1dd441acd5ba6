/*
 * Checks that parse_agent_frame gives no value for lines nested deeper than kFrameNestingLevels or
 * for broken JSON, and that nesting exactly at the limit still parses. The depth check is also
 * called alone, to show that it refuses the line by itself.
 */
#include "runner/drivers/frame_reader.h"

#include <gtest/gtest.h>

#include "base/json/depth.h"

namespace runner::drivers {
namespace {

TEST(AgentFrame, DeepLinesAreRefusedBeforeParsing) {
  std::string deep(200000, '[');
  EXPECT_FALSE(base::json::nesting_within(deep, kFrameNestingLevels));
  EXPECT_FALSE(parse_agent_frame(deep));
  std::string ok = std::string(kFrameNestingLevels, '[') + std::string(kFrameNestingLevels, ']');
  EXPECT_TRUE(parse_agent_frame(ok));
  // Brackets inside strings, escaped quotes included, do not count.
  std::string in_string = "{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
  EXPECT_TRUE(parse_agent_frame(in_string));
  EXPECT_FALSE(parse_agent_frame("not json"));
  EXPECT_FALSE(parse_agent_frame("{\"a\":"));
}

}  // namespace
}  // namespace runner::drivers
