#include "base/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/tests/test_util.h"
#include "base/clock.h"

namespace {

using namespace kit_test;
using namespace asio::experimental::awaitable_operators;
namespace async = base::async;

struct Msg {
  int producer;
  int seq;
};

TEST(Channel, ManyProducersNothingLostNothingReordered) {
  constexpr int kProducers = 8, kEach = 20000;
  asio::thread_pool pool(4);
  auto [tx, rx] = async::channel<Msg>();
  auto consumer = start(pool, [](async::Receiver<Msg> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    int bad = 0;
    while (auto m = co_await rx.recv()) {
      if (m->seq != next[m->producer]) ++bad;
      next[m->producer] = m->seq + 1;
    }
    next.push_back(bad);
    co_return next;
  }(std::move(rx)));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(Msg{p, i}));
    });
  tx.reset();
  for (auto& t : producers) t.join();
  auto next = get_within(consumer);  // ends only when every sender is gone
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach) << p;
  EXPECT_EQ(next.back(), 0) << "out-of-order messages";
}

TEST(Channel, CloseAndDropSemantics) {
  asio::thread_pool pool(2);
  {
    auto [tx, rx] = async::channel<int>();
    tx.send(1);
    tx.send(2);
    rx.close();
    EXPECT_FALSE(tx.send(3));
    EXPECT_TRUE(tx.is_closed());
    auto got = start(pool, [](async::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
      std::vector<int> v;
      while (auto x = co_await rx.recv()) v.push_back(*x);
      co_return v;
    }(std::move(rx)));
    EXPECT_EQ(got.get(), (std::vector<int>{1, 2}));  // queued messages survive close
  }
  {
    auto [tx, rx] = async::channel<std::string>();
    { async::Receiver<std::string> gone = std::move(rx); }
    EXPECT_FALSE(tx.send("x"));
  }
  {
    // A receiver waiting with no message learns when the last sender goes.
    auto [tx, rx] = async::channel<int>();
    auto f = start(pool, [](async::Receiver<int> rx) -> asio::awaitable<bool> {
      co_return !(co_await rx.recv()).has_value();
    }(std::move(rx)));
    EXPECT_FALSE(ready(f, 20ms));
    auto copy = tx;
    tx.reset();
    EXPECT_FALSE(ready(f, 20ms));
    copy.reset();
    EXPECT_TRUE(get_within(f));
  }
}

TEST(Channel, RacedReadyLosesNothing) {
  // The receive loop of a runner: race readiness against a tick, then drain.
  asio::thread_pool pool(4);
  base::VirtualClock clock;
  auto [tx, rx] = async::channel<int>();
  constexpr int kCount = 5000;
  auto f = start(pool, [](async::Receiver<int> rx, base::VirtualClock& clock) -> asio::awaitable<int> {
    int sum = 0, n = 0;
    while (n < kCount) {
      co_await (rx.ready() || clock.sleep(std::chrono::seconds(5)));
      while (auto x = rx.try_recv()) {
        sum += *x;
        ++n;
      }
    }
    co_return sum;
  }(std::move(rx), clock));
  std::thread ticker([&] {
    for (int i = 0; i < 200; ++i) {
      clock.advance(std::chrono::seconds(5));
      std::this_thread::yield();
    }
  });
  for (int i = 1; i <= kCount; ++i) tx.send(i);
  ticker.join();
  while (!ready(f, 1ms)) clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(get_within(f), kCount * (kCount + 1) / 2);
}

TEST(Channel, OneshotReplyAndDroppedSender) {
  asio::thread_pool pool(2);
  auto [tx, rx] = async::oneshot<std::string>();
  auto f = start(pool, [](async::OneshotReceiver<std::string> rx) -> asio::awaitable<std::string> {
    auto v = co_await rx.wait();
    co_return v.value_or("none");
  }(std::move(rx)));
  EXPECT_TRUE(tx.send("yes"));
  EXPECT_EQ(get_within(f), "yes");

  auto [tx2, rx2] = async::oneshot<int>();
  auto g = start(pool, [](async::OneshotReceiver<int> rx) -> asio::awaitable<bool> {
    co_return !(co_await rx.wait()).has_value();
  }(std::move(rx2)));
  { auto dropped = std::move(tx2); }
  EXPECT_TRUE(g.get());
}

}  // namespace
