#include "base/async/broadcast.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/async/tests/test_util.h"

namespace {

using namespace kit_test;
namespace async = base::async;

TEST(Broadcast, LaggingReceiverIsToldExactlyHowManyItMissed) {
  asio::io_context io;
  async::Broadcast<int> bus(16);
  EXPECT_EQ(bus.send(-1), 0u);  // nobody listens: dropped
  auto rx = bus.subscribe();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(bus.send(i), 1u);
  std::vector<int> got;
  uint64_t lagged = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.recv();
      if (r.lagged()) {
        lagged += r.lagged();
        continue;
      }
      got.push_back(*r.value);
      if (got.size() == 16) co_return;
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(lagged, 84u);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), 84);
  EXPECT_EQ(got.back(), 99);
}

// A channel sized for bursts holds memory for the messages it kept, not for
// its capacity: an idle daemon's event bus costs nothing. Slots still wrap at
// the capacity, with the lag counted exactly.
TEST(Broadcast, MemoryFollowsWhatIsKeptNotTheCapacity) {
  constexpr size_t kCapacity = 1 << 20;  // eagerly: 40 MiB of slots
  size_t before = mallinfo2().uordblks;
  async::Broadcast<std::shared_ptr<int>> bus(kCapacity);
  EXPECT_LT(mallinfo2().uordblks - before, 64u * 1024);
  EXPECT_EQ(bus.capacity(), kCapacity);

  asio::io_context io;
  async::Broadcast<int> small(100);
  auto rx = small.subscribe();
  for (int i = 0; i < 250; ++i) small.send(i);
  auto first = rx.try_recv_or_closed();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lagged(), 150u);
  for (int want = 150; want < 250; ++want) {
    auto r = rx.try_recv_or_closed();
    ASSERT_TRUE(r && r->value) << want;
    EXPECT_EQ(*r->value, want);
  }
  EXPECT_FALSE(rx.try_recv_or_closed());
}

TEST(Broadcast, ManyReceiversUnderLoadAccountForEveryMessage) {
  // Each receiver sees an increasing sequence, and what it saw plus what it
  // was told it missed is exactly what was sent.
  constexpr int kReceivers = 6, kSent = 100000;
  asio::thread_pool pool(6);
  auto bus = std::make_unique<async::Broadcast<int>>(64);
  struct Tally {
    uint64_t values = 0, missed = 0, disorder = 0;
    int last = -1;
  };
  std::vector<std::future<Tally>> fs;
  std::vector<async::BroadcastReceiver<int>> rxs;
  for (int r = 0; r < kReceivers; ++r) rxs.push_back(bus->subscribe());
  for (auto& rx : rxs)
    fs.push_back(start(pool, [](async::BroadcastReceiver<int> rx) -> asio::awaitable<Tally> {
      Tally t;
      for (;;) {
        auto r = co_await rx.recv();
        if (r.closed()) co_return t;
        if (r.lagged()) {
          t.missed += r.lagged();
          continue;
        }
        if (*r.value <= t.last) ++t.disorder;
        t.values++;
        t.last = *r.value;
      }
    }(std::move(rx))));
  std::thread t([&] {
    for (int i = 0; i < kSent; ++i) bus->send(i);
    bus.reset();  // the last sender: receivers drain, then see closed
  });
  t.join();
  for (auto& f : fs) {
    auto t = get_within(f);
    EXPECT_EQ(t.values + t.missed, uint64_t(kSent));
    EXPECT_EQ(t.disorder, 0u);
    EXPECT_EQ(t.last, kSent - 1);
  }
}

TEST(Broadcast, SlotsAreFreedOnceEveryReceiverRead) {
  asio::io_context io;
  async::Broadcast<std::shared_ptr<int>> bus(8);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  auto v = std::make_shared<int>(7);
  bus.send(v);
  EXPECT_EQ(v.use_count(), 2);
  ASSERT_TRUE(a.try_recv_or_closed()->value);
  EXPECT_EQ(v.use_count(), 2);  // b has yet to read it
  { auto dropped = std::move(b); }
  EXPECT_EQ(v.use_count(), 1);  // a dropped receiver gives up its claims
  auto c = bus.subscribe();
  EXPECT_FALSE(c.try_recv_or_closed());  // new receivers start at the tail
  EXPECT_EQ(c.pending(), 0u);
}

TEST(Broadcast, ClosedAfterDrainWhenLastSenderGoes) {
  asio::io_context io;
  auto bus = std::make_unique<async::Broadcast<int>>(4);
  auto rx = bus->subscribe();
  bus->send(1);
  bus.reset();
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r1 = co_await rx.recv();
    seen.push_back(r1 ? std::to_string(*r1.value) : "?");
    auto r2 = co_await rx.recv();
    seen.push_back(r2.closed() ? "closed" : "?");
  }, asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "closed"}));
}

}  // namespace
