#include "runner/hub_link/http_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace runner::hub_link {
namespace {

using protocol::WireMsg;
using json = nlohmann::json;

WireMsg response(std::string id, std::string error = "e") {
  WireMsg::Response r;
  r.id = std::move(id);
  r.error = std::move(error);
  return WireMsg(r);
}

// A request whose compact text is exactly `n` bytes long.
WireMsg of_length(size_t n) {
  WireMsg::Request r{"i", "", nullptr};
  size_t base = WireMsg(r).to_json().size();
  r.method.assign(n - base, 'x');
  return WireMsg(r);
}

TEST(FrameEncoding, PartsCountsAndSizes) {
  struct Case {
    size_t text_len;
    std::uint64_t max_body;
    size_t frames;
  } cases[] = {
      {60, 1024, 1},     // small: still one part frame
      {1272, 1024, 2},   // 636-byte slices
      {1273, 1024, 3},
      {200000, 100000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_len);
    WireMsg m = of_length(c.text_len);
    ASSERT_EQ(m.to_json().size(), c.text_len);
    auto frames = encode(m, c.max_body);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), c.frames);
    std::string joined;
    for (size_t i = 0; i < frames->size(); ++i) {
      json f = json::parse((*frames)[i]);
      EXPECT_EQ(f["type"], "part");
      EXPECT_EQ(f["index"], i);
      EXPECT_EQ(f["count"], c.frames);
      // One frame and the batch wrapper stay within the body size.
      EXPECT_LE((*frames)[i].size() + 15, c.max_body);
      joined += *base::base64::decode(f["data"].get<std::string>());
    }
    EXPECT_EQ(joined, m.to_json());
  }
  auto a = encode(of_length(60), 1024), b = encode(of_length(60), 1024);
  EXPECT_NE(json::parse((*a)[0])["id"], json::parse((*b)[0])["id"]);
}

TEST(FrameEncoding, BatchesKeepToTheBodySizeAndFrameCount) {
  std::vector<std::string> small(501, "{}");
  auto b = batches(small, 262144);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(json::parse(b[0])["messages"].size(), 500u);
  EXPECT_EQ(json::parse(b[1])["messages"].size(), 1u);
  std::vector<std::string> big = {std::string(2000, '1'), "{}"};
  auto c = batches(big, 1024);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], "{\"messages\":[" + big[0] + "]}");
}

TEST(OutgoingQueue, EventsGiveWayToRepliesWhenFull) {
  State s;
  WireMsg::Request ev{"x", "m", nullptr};  // anything that is not a reply counts as an event here
  for (size_t i = 0; i < kMaxQueuedWithoutReply; ++i) ASSERT_TRUE(push_pending(s, WireMsg(ev), 1024));
  ASSERT_TRUE(push_pending(s, WireMsg(ev), 1024));
  EXPECT_EQ(s.pending.size(), kMaxQueuedWithoutReply);
  ASSERT_TRUE(push_pending(s, response("r"), 1024));
  EXPECT_EQ(s.pending.size(), kMaxQueuedWithoutReply + 1);
  EXPECT_EQ(s.pending.back().reply_to, "r");
}

TEST(OutgoingQueue, RejectedReplyBecomesAnErrorReplyOnce) {
  State s;
  {
    std::lock_guard lock(s.seen_mu);
    ASSERT_TRUE(std::holds_alternative<Seen::New>(s.seen.begin("r1")));
  }
  ASSERT_TRUE(push_pending(s, response("r1", "original"), 1024));
  WireMsg::Request ev{"x", "m", nullptr};
  ASSERT_TRUE(push_pending(s, WireMsg(ev), 1024));
  auto r = reject_front_group(s, "http://hub", "response rejected by hub (HTTP 400)", 1024);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_EQ(s.pending.size(), 2u);
  EXPECT_TRUE(s.pending.front().synthetic);
  EXPECT_EQ(s.pending.front().message->get<WireMsg::Response>()->error, "response rejected by hub (HTTP 400)");
  {
    std::lock_guard lock(s.seen_mu);
    auto again = s.seen.begin("r1");
    ASSERT_TRUE(std::holds_alternative<WireMsg>(again));
    EXPECT_EQ(std::get<WireMsg>(again).get<WireMsg::Response>()->error, "response rejected by hub (HTTP 400)");
  }
  // The error reply refused as well: given up.
  auto r2 = reject_front_group(s, "http://hub", "again", 1024);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
  EXPECT_EQ(s.pending.size(), 1u);
}

TEST(OutgoingQueue, ReencodeCutsTheFrontGroupSmaller) {
  State s;
  ASSERT_TRUE(push_pending(s, of_length(5000), 262144));
  ASSERT_TRUE(push_pending(s, response("z"), 262144));
  ASSERT_EQ(s.pending.size(), 2u);
  auto group = s.pending.front().group;
  ASSERT_TRUE(reencode_front_group(s, 1024));
  ASSERT_GT(s.pending.size(), 3u);
  for (size_t i = 0; i + 1 < s.pending.size(); ++i) EXPECT_EQ(s.pending[i].group, group);
  EXPECT_EQ(s.pending.back().reply_to, "z");
  auto b = peek_batch(s.pending, 1024, 500);
  EXPECT_LE(b.body.size(), 1024u);
}

TEST(SeenRequests, WindowAndFinish) {
  Seen seen;
  EXPECT_TRUE(std::holds_alternative<Seen::New>(seen.begin("first")));
  EXPECT_TRUE(std::holds_alternative<Seen::InProgress>(seen.begin("first")));
  seen.finish("first", response("first"));
  EXPECT_TRUE(std::holds_alternative<WireMsg>(seen.begin("first")));
  for (int i = 0; i < 1024; ++i) seen.begin("id" + std::to_string(i));
  seen.finish("first", response("first", "late"));  // left the window: nothing changes
  EXPECT_TRUE(std::holds_alternative<Seen::New>(seen.begin("first")));
  // A forgotten request is new again, and its next delivery keeps its place in the window.
  EXPECT_TRUE(std::holds_alternative<Seen::New>(seen.begin("busy")));
  seen.forget("busy");
  EXPECT_TRUE(std::holds_alternative<Seen::New>(seen.begin("busy")));
  seen.finish("busy", response("busy"));
  for (int i = 0; i < 1023; ++i) seen.begin("later" + std::to_string(i));
  EXPECT_TRUE(std::holds_alternative<WireMsg>(seen.begin("busy")));
}

TEST(BodyCap, OnlyEverLowered) {
  State s;
  s.lower_cap(100000);
  s.lower_cap(200000);
  EXPECT_EQ(s.max_body_cap.load(), 100000u);
  EXPECT_EQ(clamp_body(100), 1024u);
  EXPECT_EQ(clamp_body(10000000), 262144u);
}

}  // namespace
}  // namespace runner::hub_link
