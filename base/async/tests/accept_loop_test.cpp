#include "base/async/accept_loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace async = base::async;

// Past its cap the room closes the connection that has waited longest, once;
// one that left (or whose seat is gone) is never closed.
TEST(WaitingRoom, ClosesTheLongestWaitingPastItsCap) {
  async::WaitingRoom room(2);
  std::vector<int> closed;
  auto closer = [&](int n) { return [&closed, n] { closed.push_back(n); }; };
  auto first = room.enter(closer(1));
  auto second = room.enter(closer(2));
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(room.waiting(), 2u);
  second.leave();
  auto third = room.enter(closer(3));
  EXPECT_TRUE(closed.empty()) << "a seat that left frees its place";
  auto fourth = room.enter(closer(4));
  EXPECT_EQ(closed, std::vector<int>{1});
  {
    async::WaitingRoom::Seat moved = std::move(third);
    EXPECT_EQ(room.waiting(), 2u);
  }
  EXPECT_EQ(room.waiting(), 1u) << "a dropped seat leaves";
  auto fifth = room.enter(closer(5));
  auto sixth = room.enter(closer(6));
  EXPECT_EQ(closed, (std::vector<int>{1, 4}));
  first.leave();  // already closed: nothing happens
  EXPECT_EQ(closed, (std::vector<int>{1, 4}));
}

}  // namespace
