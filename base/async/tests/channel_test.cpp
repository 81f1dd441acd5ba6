#include "base/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
    EXPECT_FALSE(rx.has_news());
    tx.send(1);
    EXPECT_TRUE(rx.has_news());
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
    // Ended with nothing left is news too: a loop that waits for news must stop.
    auto [tx, rx] = async::channel<int>();
    rx.close();
    EXPECT_TRUE(rx.has_news());
    EXPECT_TRUE(rx.is_finished());
  }
  {
    // News follows the queue through every change: drained, sent again, a
    // sender copied and dropped, the last one gone.
    auto [tx, rx] = async::channel<int>();
    tx.send(1);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_FALSE(rx.has_news());
    EXPECT_FALSE(rx.try_recv());
    tx.send(2);
    tx.send(3);
    EXPECT_TRUE(rx.has_news());
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_TRUE(rx.has_news());  // 3 waits in the receiver's batch
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_FALSE(rx.has_news());
    { auto copy = tx; }
    EXPECT_FALSE(rx.has_news());
    tx.reset();
    EXPECT_TRUE(rx.has_news());
    EXPECT_FALSE(rx.try_recv());
    EXPECT_TRUE(rx.is_finished());
  }
  {
    // A send from another thread is news to a receiver that looked before it.
    auto [tx, rx] = async::channel<int>();
    EXPECT_FALSE(rx.has_news());
    std::thread([tx = tx] { tx.send(7); }).join();
    EXPECT_TRUE(rx.has_news());
    EXPECT_EQ(rx.try_recv(), 7);
  }
  {
    // A receiver waiting with no message learns when the last sender goes.
    auto [tx, rx] = async::channel<int>();
    auto strand = asio::make_strand(pool);
    auto f = asio::co_spawn(strand, [](async::Receiver<int> rx) -> asio::awaitable<bool> {
      co_return !(co_await rx.recv()).has_value();
    }(std::move(rx)), asio::use_future);
    settle(strand);
    EXPECT_FALSE(ready(f));
    auto copy = tx;
    tx.reset();
    settle(strand);
    EXPECT_FALSE(ready(f));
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

// A receiver resumed by dispatch takes a message sent from a task on its own strand
// before `send` returns (a socket writer then writes from the sending task); the
// default queues the resumption, to run once the sending handler is done.
TEST(Channel, DispatchResumeHandsOverWithinTheSend) {
  struct Case {
    base::detail::Resume mode;
    bool taken_within_send;
  };
  for (const Case& c : {Case{base::detail::Resume::post, false}, Case{base::detail::Resume::dispatch, true}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool);
    auto [tx, rx] = async::channel<int>();
    rx.resume_by(c.mode);
    std::atomic<int> got{0};
    std::atomic<bool> waiting{false};
    auto f = asio::co_spawn(
        strand,
        [](async::Receiver<int> rx, std::atomic<int>& got, std::atomic<bool>& waiting) -> asio::awaitable<void> {
          waiting = true;
          auto v = co_await rx.recv();
          got = v.value_or(-1);
        }(std::move(rx), got, waiting),
        asio::use_future);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    std::promise<int> seen_at_return;
    // Runs after the receiver's handler on the strand, so its wait is parked by then.
    asio::post(strand, [&, sender = tx] {
      EXPECT_TRUE(sender.send(7));
      seen_at_return.set_value(got.load());
    });
    auto at_return = seen_at_return.get_future();
    ASSERT_EQ(at_return.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(at_return.get(), c.taken_within_send ? 7 : 0);
    ASSERT_TRUE(ready(f, 5s));
    EXPECT_EQ(got.load(), 7);
  }
}


// A receiver's hook is offered a message only while nothing is queued ahead of
// it; one it takes is not queued, one it declines is queued unchanged, and once
// the hook is removed or the receiver is gone it is offered nothing.
TEST(Channel, ATakeHookIsOfferedOnlyWhatCannotOvertake) {
  struct Case {
    const char* name;
    std::vector<int> sends;        // even values are taken by the hook, odd ones declined
    bool remove_hook_first;
    std::vector<int> offered, taken, queued;
  };
  const std::vector<Case> cases = {
      {"taken with nothing queued", {2}, false, {2}, {2}, {}},
      {"declined is queued unchanged", {3}, false, {3}, {}, {3}},
      {"not offered behind a queued one", {3, 4, 6}, false, {3}, {}, {3, 4, 6}},
      {"taken, then declined, then queued behind", {2, 3, 4}, false, {2, 3}, {2}, {3, 4}},
      {"removed hook is offered nothing", {2, 3}, true, {}, {}, {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = async::channel<std::unique_ptr<int>>();
    std::vector<int> offered, taken;
    rx.take_directly([&](std::unique_ptr<int>& v) {
      offered.push_back(*v);
      if (*v % 2) return false;
      taken.push_back(*v);
      v.reset();
      return true;
    });
    if (c.remove_hook_first) rx.take_directly({});
    for (int v : c.sends) EXPECT_TRUE(tx.send(std::make_unique<int>(v)));
    std::vector<int> queued;
    while (auto v = rx.try_recv()) {
      ASSERT_TRUE(*v) << "a declined message lost its value";
      queued.push_back(**v);
    }
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(queued, c.queued);
  }
  // A receiver that is gone takes nothing, through its hook or otherwise.
  int offered = 0;
  auto [tx, rx] = async::channel<int>();
  rx.take_directly([&](int&) { return ++offered, true; });
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(offered, 0);
}

}  // namespace
