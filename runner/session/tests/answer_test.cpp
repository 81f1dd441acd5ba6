// A turn's answer within its bound, whatever the turn streams.
#include <gtest/gtest.h>

#include <string>

#include "runner/session/manager.h"

namespace runner::session {
namespace {

// A turn that streams far more text than an answer keeps collects only its
// newest text, cut at a character, and its answer is the newest kAnswerBytes.
TEST(ManagerHelpers, ATurnsAnswerKeepsItsNewestTextWithinItsBound) {
  std::string collected;
  const std::string chunk = std::string(65535, 'a') + "\xC3\xA9";  // ends in a two-byte character
  for (size_t sent = 0; sent < 5 * kAnswerBytes; sent += chunk.size()) collect_answer(collected, chunk);
  collect_answer(collected, "the end");
  EXPECT_LE(collected.size(), 2 * kAnswerBytes);
  EXPECT_TRUE(collected.ends_with("the end"));
  EXPECT_NE(static_cast<unsigned char>(collected[0]) & 0xC0, 0x80u) << "cut inside a character";
  auto answer = final_text("completed", std::nullopt, collected);
  ASSERT_TRUE(answer);
  EXPECT_LE(answer->size(), kAnswerBytes);
  EXPECT_TRUE(answer->ends_with("the end"));
  std::string huge(3 * kAnswerBytes, 'b');
  auto from_result = final_text("completed", huge, "");
  ASSERT_TRUE(from_result);
  EXPECT_EQ(from_result->size(), kAnswerBytes);
  collect_answer(collected, huge);
  EXPECT_EQ(collected.size(), kAnswerBytes);
}

}  // namespace
}  // namespace runner::session
