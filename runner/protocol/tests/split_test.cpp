// Split messages and their reassembly, with the joiner's caps.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "runner/protocol/protocol.h"

namespace {

using namespace runner::protocol;

// The text comes out a little longer than n. The path has a two-byte character, so a slice is
// counted in bytes and may end inside a character; base64 carries that without harm.
WireMsg big_request(size_t n) {
  return WireMsg::Request{"1", "fs.write", nlohmann::json{{"data", std::string(n, 'x')}, {"path", "/tmp/é"}}};
}

TEST(Split, SlicesFollowTheBodyLimit) {
  // All three results fit (limit - 176) / 4 * 3: base64 turns 3 bytes into 4 characters, and 176
  // bytes are left for the rest of the part. 1176 leaves 1000 characters, or 750 bytes; 180 leaves
  // one group of 4, and 179 none.
  EXPECT_EQ(part_slice_len(179), 0u);
  EXPECT_EQ(part_slice_len(180), 3u);
  EXPECT_EQ(part_slice_len(1176), 750u);
  EXPECT_FALSE(split_wire_msg(big_request(10), 0).ok());    // would divide by zero
  EXPECT_FALSE(split_wire_msg(big_request(10), 179).ok());
  auto parts = split_wire_msg(big_request(5000), 1176);
  ASSERT_TRUE(parts.ok());
  std::string text = serialize_wire_msg(big_request(5000));
  // Division rounded up: 750 bytes need one part, 751 need two.
  ASSERT_EQ(parts->size(), (text.size() + 749) / 750);
  for (size_t i = 0; i < parts->size(); ++i) {
    const auto& p = *(*parts)[i].get<WireMsg::Part>();
    EXPECT_EQ(p.index, i);
    EXPECT_EQ(p.count, parts->size());
    EXPECT_EQ(p.id.size(), 32u);
    // The limit holds for the whole serialized part, not just for its data.
    EXPECT_LE(serialize_wire_msg((*parts)[i]).size(), 1176u);
  }
  // A message far below the limit still comes back as one part, not as itself.
  auto one = split_wire_msg(WireMsg::Paired{"t"}, 1176);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
}

TEST(Split, JoinedMessageEqualsTheOriginal) {
  WireMsg msg = big_request(20000);
  auto parts = split_wire_msg(msg, 2000);
  ASSERT_TRUE(parts.ok());
  PartJoiner joiner;
  std::optional<WireMsg> out;
  // Parts may arrive in any order.
  for (size_t i = parts->size(); i-- > 0;) {
    // Nothing may come out before the last missing part is in.
    ASSERT_FALSE(out);
    out = joiner.accept((*parts)[i], 1000);
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(serialize_wire_msg(*out), serialize_wire_msg(msg));
  // Once the message is joined, the joiner must have let go of its id and its bytes.
  EXPECT_EQ(joiner.pending(), 0u);
  EXPECT_EQ(joiner.held_bytes(), 0u);
  // Messages that are not parts pass straight through.
  EXPECT_TRUE(joiner.accept(WireMsg::Paired{"t"}, 1000));
}

TEST(Split, BadPartsAreDropped) {
  auto part = [](uint32_t index, uint32_t count, std::string data) {
    return WireMsg(WireMsg::Part{"id", index, count, std::move(data)});
  };
  // The inner message is a valid part, so only the rule against nesting can refuse it.
  std::string inner = base::base64::encode(serialize_wire_msg(WireMsg::Part{"x", 0, 1, ""}));
  struct Case {
    WireMsg msg;
    const char* why;
  };
  // The last three rows have count 1, so the part is complete at once and its content is what gets
  // refused.
  const Case cases[] = {
      {part(0, 0, ""), "count 0"},
      {part(0, 100001, ""), "count above 100000"},
      {part(2, 2, ""), "index not below count"},
      {part(0, 1, "not base64!"), "bad base64"},
      {part(0, 1, base::base64::encode("{\"type\":")), "joined text that does not read"},
      {part(0, 1, inner), "a joined message that is itself a part"},
  };
  for (const auto& c : cases) {
    // A new joiner for each row, so that pending() speaks of this part alone.
    PartJoiner joiner;
    EXPECT_FALSE(joiner.accept(c.msg, 0)) << c.why;
    EXPECT_EQ(joiner.pending(), 0u) << c.why;
  }
}

// One joiner is taken through each cap in turn, so every step depends on the state the last one
// left. The second argument of accept is the time in milliseconds.
TEST(Split, JoinerCapsPendingIdsBytesAndAge) {
  PartJoiner::Limits limits;
  limits.max_pending = 2;
  limits.max_total_bytes = 100;
  limits.max_age_ms = 1000;
  PartJoiner joiner(limits);
  // Count is 3 and no id gets all its parts, so nothing completes; n is the size before base64,
  // which is what held_bytes counts.
  auto part = [](std::string id, uint32_t index, size_t n) {
    return WireMsg(WireMsg::Part{std::move(id), index, 3, base::base64::encode(std::string(n, 'a'))});
  };
  EXPECT_FALSE(joiner.accept(part("a", 0, 10), 0));
  EXPECT_FALSE(joiner.accept(part("b", 0, 10), 10));
  EXPECT_FALSE(joiner.accept(part("c", 0, 10), 20));  // evicts "a", the oldest
  EXPECT_EQ(joiner.pending(), 2u);
  EXPECT_EQ(joiner.held_bytes(), 20u);
  // 20 bytes are held and 95 more would make 115, over 100. Only the message that grew is dropped;
  // "c" keeps its 10.
  EXPECT_FALSE(joiner.accept(part("b", 1, 95), 30));  // would pass the byte cap: "b" is dropped
  EXPECT_EQ(joiner.pending(), 1u);
  EXPECT_EQ(joiner.held_bytes(), 10u);
  EXPECT_FALSE(joiner.accept(part("c", 0, 10), 40));  // a repeated part adds nothing
  EXPECT_EQ(joiner.held_bytes(), 10u);
  // "c" came at 20, so at 2000 it is far past the 1000 allowed. Age is checked when another part
  // arrives.
  EXPECT_FALSE(joiner.accept(part("d", 0, 1), 2000));  // "c" has waited too long
  EXPECT_EQ(joiner.pending(), 1u);
  EXPECT_EQ(joiner.held_bytes(), 1u);
  // A part that changes the count drops its message.
  EXPECT_FALSE(joiner.accept(WireMsg(WireMsg::Part{"d", 1, 4, base::base64::encode("a")}), 2001));
  EXPECT_EQ(joiner.pending(), 0u);
}

}  // namespace
