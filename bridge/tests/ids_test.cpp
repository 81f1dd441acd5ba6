#include "bridge/ids.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane_bridge {
namespace {

TEST(IdSpace, CountsFromOneAndWrapsPastZero) {
  struct Case {
    uint32_t first;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {1, {1, 2, 3}},
      {0xFFFFFFFEu, {0xFFFFFFFEu, 0xFFFFFFFFu, 1}},
      {0, {1, 2}},
  };
  for (const auto& c : cases) {
    IdSpace ids(c.first);
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(ids.take());
    EXPECT_EQ(got, c.want) << "first " << c.first;
  }
}

TEST(IdSpace, AWrappedCounterSkipsIdsStillInUse) {
  // 8 bits wrap after 255 ids. 1, 2 and 5 stay live; the rest are released.
  BasicIdSpace<uint8_t> ids(1);
  for (int i = 1; i <= 255; ++i) {
    uint8_t id = ids.take();
    ASSERT_EQ(id, i);
    if (id != 1 && id != 2 && id != 5) ids.release(id);
  }
  std::vector<int> next;
  for (int i = 0; i < 4; ++i) next.push_back(ids.take());
  EXPECT_EQ(next, (std::vector<int>{3, 4, 6, 7}));
  // Released ids come back once the counter reaches them again.
  ids.release(2);
  for (int i = 8; i <= 255; ++i) ids.release(ids.take());
  EXPECT_EQ(ids.take(), 2);
}

}  // namespace
}  // namespace corvane_bridge
