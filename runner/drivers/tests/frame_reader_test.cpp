/*
 * Checks that a byte stream is cut into newline-ended frames and that only acceptable frames parse
 * as JSON objects. The splitting tests share one helper that acts as the reading loop: take the
 * ready frames, copy bytes into the reader's space, commit them, and finish at end of input. The
 * nesting test calls the parser directly.
 */
#include "runner/drivers/frame_reader.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace runner::drivers {
namespace {

// Feeds `input` in chunks of `chunk` bytes; collects every frame and the final one.
std::vector<std::string> split(FrameReader& r, const std::string& input, size_t chunk) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < input.size()) {
    while (auto l = r.next()) out.emplace_back(*l);
    // A piece never exceeds the room offered, so a large chunk may go in as several. The loop
    // needs that room to be nonzero: with n at 0, pos would never advance.
    size_t n = std::min({chunk, r.space_size(), input.size() - pos});
    std::memcpy(r.space(), input.data() + pos, n);
    r.commit(n);
    pos += n;
  }
  while (auto l = r.next()) out.emplace_back(*l);
  // A last line without a newline comes out only here.
  if (auto l = r.finish()) out.emplace_back(*l);
  return out;
}

TEST(FrameReader, SplitsLinesInAnyChunking) {
  std::string input = "a\n\nbb\n" + std::string(300, 'c') + "\nlast";
  for (size_t chunk : {1, 2, 7, 64, 4096}) {
    // The 300-byte line is longer than the 64-byte buffer size, so it has to survive several
    // fills.
    FrameReader r(1 << 20, 64);
    EXPECT_EQ(split(r, input, chunk), (std::vector<std::string>{"a", "", "bb", std::string(300, 'c'), "last"}))
        << chunk;
  }
}

TEST(FrameReader, LimitDropsWholeFramesOnly) {
  // Limit 10, buffer 4: the limit holds for the chunk that ends the line too.
  FrameReader exact(10, 4);
  EXPECT_EQ(split(exact, std::string(10, 'x') + "\nok\n", 4), (std::vector<std::string>{std::string(10, 'x'), "ok"}));
  FrameReader over(10, 4);
  // The first 12 bytes already pass the limit, before the newline has been fed.
  auto out = split(over, std::string(13, 'y') + "\nnext\n", 4);
  EXPECT_EQ(out, std::vector<std::string>{"next"});
  EXPECT_EQ(over.dropped(), 1u);
  for (size_t chunk : {1, 3, 4}) {
    FrameReader one_over(10, 4);
    EXPECT_EQ(split(one_over, std::string(11, 'w') + "\nnext\n", chunk), std::vector<std::string>{"next"}) << chunk;
    EXPECT_EQ(one_over.dropped(), 1u);
  }
  FrameReader cut(10, 4);
  EXPECT_TRUE(split(cut, std::string(20, 'z'), 4).empty()) << "an oversized last line yields end of input";
}

TEST(FrameReader, ExactlyTheDefaultLimitArrivesWholeAndOneByteMoreIsDropped) {
  FrameReader r;
  std::string line(kFrameLimitBytes, 'q');
  auto out = split(r, line + "\n" + line + "q\nnext\n", 65536);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), kFrameLimitBytes);
  EXPECT_EQ(out[1], "next");
  EXPECT_EQ(r.dropped(), 1u);
}

TEST(FrameReader, FramesNestedPastTheBoundAreSkippedLikeBadOnes) {
  // Two levels give {"a":{"a":1}}; the innermost number does not count as a level.
  auto objects = [](size_t levels) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += "{\"a\":";
    s += "1";
    return s + std::string(levels, '}');
  };
  struct Case {
    std::string frame;
    bool parsed;
  } cases[] = {
      {R"({"type":"result"})", true},
      {"not json", false},
      {objects(kFrameNestingLevels), true},
      {objects(kFrameNestingLevels + 1), false},
      {objects(100000), false},
      // Brackets inside strings are text, not levels.
      {R"({"type":"assistant","text":")" + std::string(1000, '[') + R"("})", true},
  };
  for (const auto& c : cases) {
    // The trace is cut short because the deepest frame is 600001 characters long.
    SCOPED_TRACE(c.frame.substr(0, 40));
    auto v = parse_agent_frame(c.frame);
    EXPECT_EQ(v.has_value(), c.parsed);
    if (v) {
      EXPECT_TRUE(v->is_object());
    }
  }
}

}  // namespace
}  // namespace runner::drivers
