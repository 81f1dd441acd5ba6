/*
 * Exercises a counting semaphore, a mutex, a notifier and a timeout wrapper, first for exact
 * ordering and then under contention. Tests of order drive an `io_context` by hand on the test's
 * own thread, so each poll runs the tasks until they park and the state between polls can be
 * checked. Tests of races run many tasks on a thread pool, where the interleaving is open and only
 * totals, bounds and the final state are asserted. Permits are held by scope: destroying one gives
 * it back, which is what lets a later waiter proceed.
 */
#include "base/async/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/tests/test_util.h"
#include "base/async/timeout.h"
#include "base/clock.h"

namespace {

using namespace kit_test;
using namespace asio::experimental::awaitable_operators;
namespace async = base::async;

TEST(Semaphore, NeverMoreHoldersThanPermits) {
  asio::thread_pool pool(8);
  async::Semaphore sem(3);
  std::atomic<int> inside{0}, most{0}, done{0};
  base::SystemClock clock;
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 64; ++i)
    fs.push_back(start_fn(pool, [&]() -> asio::awaitable<void> {
      for (int k = 0; k < 50; ++k) {
        auto permit = co_await sem.acquire();
        int now = ++inside;
        int m = most.load();
        // Raises the recorded maximum without a lock. A failed exchange reloads `m`, so the loop
        // ends either when this task stored its count or when another has stored one at least as
        // high.
        while (now > m && !most.compare_exchange_weak(m, now)) {}
        // Sleeping with the permit held, on rounds 0, 10, 20, 30 and 40, makes holders overlap, so
        // that the maximum really reaches 3 instead of merely staying below it.
        if (k % 10 == 0) co_await clock.sleep(std::chrono::microseconds(50));
        // The count must drop before `permit` is destroyed at the end of the iteration; otherwise
        // the next holder could be counted together with this one and push `most` above 3.
        --inside;
      }
      ++done;
    }));
  for (auto& f : fs) get_within(f);
  EXPECT_EQ(done, 64);
  EXPECT_LE(most, 3);
  EXPECT_EQ(most, 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, MutexKeepsPlainCounterExact) {
  asio::thread_pool pool(8);
  async::Mutex mu;
  long counter = 0;  // guarded by `mu` only
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 16; ++i)
    fs.push_back(start_fn(pool, [&]() -> asio::awaitable<void> {
      for (int k = 0; k < 2000; ++k) {
        auto g = co_await mu.lock();
        // Read and write are separate steps on a plain `long`, so two tasks inside the lock at
        // once could lose an increment and the total would fall short of 32000.
        long v = counter;
        counter = v + 1;
      }
    }));
  for (auto& f : fs) get_within(f);
  EXPECT_EQ(counter, 16 * 2000);
}

TEST(Semaphore, FifoHandoffAndTryAcquire) {
  asio::io_context io;
  async::Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());
  std::vector<int> order;
  // Each task moves its permit here, so the permit outlives the task and the test decides when the
  // next waiter may go on.
  std::vector<async::Permit> kept;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire();
      order.push_back(i);
      kept.push_back(std::move(p));
    }, asio::detached);
  // A poll that runs out of work leaves the context stopped, and a stopped context runs no
  // handlers until it is restarted.
  io.restart();
  io.poll();
  EXPECT_EQ(sem.waiters(), 3u);
  held->release();
  EXPECT_FALSE(sem.try_acquire());  // handed to the first waiter, not up for grabs
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0}));
  // Clearing destroys task 0's permit, which passes to task 1; the next poll runs that task and
  // parks its permit in `kept`. The second clear does the same for task 2, giving the order 0, 1,
  // 2.
  kept.clear();
  io.restart();
  io.poll();
  kept.clear();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  kept.clear();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CloseFailsWaitersInOrderAndRefusesLaterAcquires) {
  asio::io_context io;
  async::Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::vector<int> got;  // 1: a permit, 0: closed
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire_unless_closed();
      got.push_back(p ? 1 : 0);
    }, asio::detached);
  bool threw = false;
  // The two acquire forms report a close differently: the waiters above get an empty result, while
  // this one gets an exception.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await sem.acquire();
    } catch (const boost::system::system_error&) {
      threw = true;
    }
  }, asio::detached);
  io.poll();
  EXPECT_EQ(sem.waiters(), 3u);
  sem.close();
  // Closing twice must be harmless.
  sem.close();
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{0, 0}));
  EXPECT_TRUE(threw);
  EXPECT_TRUE(sem.is_closed());
  // A permit given back after the close goes to no one, and nothing more is handed out.
  held->release();
  EXPECT_FALSE(sem.try_acquire());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire_unless_closed();
    got.push_back(p ? 1 : 0);
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{0, 0, 0}));
}

TEST(Semaphore, CloseRacingTimeoutsLosesNoWaiter) {
  asio::thread_pool pool(4);
  auto clock = base::Clock::system();
  // With no permits at all, an acquire can end only by its timeout or by the close.
  async::Semaphore sem(0);
  std::vector<std::future<int>> fs;
  for (int i = 0; i < 16; ++i)
    fs.push_back(start_fn(pool, [&, i]() -> asio::awaitable<int> {
      // Odd tasks time out after 1 ms, so their removal can race the close; even ones wait up to
      // 10 s, longer than the 5 s allowed below, so the close has to end them.
      auto bound = std::chrono::milliseconds(i % 2 ? 1 : 10000);
      auto r = co_await async::with_timeout(*clock, bound, sem.acquire_unless_closed());
      // 2 means timed out, 1 a permit, 0 closed. The outer result is the timeout's, the inner one
      // the semaphore's.
      co_return !r ? 2 : (*r ? 1 : 0);
    }));
  ASSERT_TRUE(eventually([&] { return sem.waiters() <= 8u; }));
  sem.close();
  for (auto& f : fs) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_NE(f.get(), 1);
  }
}

TEST(Semaphore, TimedOutAcquiresNeverLeakPermits) {
  // acquire() racing a timeout, many times, while permits come and go: at the
  // end every permit is back.
  asio::thread_pool pool(8);
  base::SystemClock clock;
  async::Semaphore sem(2);
  std::atomic<int> got{0}, timed_out{0};
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 32; ++i)
    fs.push_back(start_fn(pool, [&]() -> asio::awaitable<void> {
      for (int k = 0; k < 100; ++k) {
        // The result is a variant whose index names the winner, 0 being the acquire. A permit won
        // lives in `r` until the iteration ends, so it stays held through the sleep below. When
        // the sleep wins, the acquire is cancelled and must not keep a permit granted at about the
        // same moment.
        auto r = co_await (sem.acquire() || clock.sleep(std::chrono::microseconds(20)));
        if (r.index() == 0) {
          ++got;
          co_await clock.sleep(std::chrono::microseconds(10));
        } else {
          ++timed_out;
        }
      }
    }));
  for (auto& f : fs) get_within(f);
  // 32 tasks of 100 rounds each, and every round counts exactly once.
  EXPECT_EQ(got + timed_out, 3200);
  EXPECT_GT(got, 0);
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_EQ(sem.waiters(), 0u);
}

TEST(Semaphore, CancelledLargeRequestUnblocksSmallerOnes) {
  asio::io_context io;
  async::Semaphore sem(1);
  asio::cancellation_signal sig;
  bool small_got = false, big_cancelled = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      // Asks for 2 permits where only 1 exists, so it can never be granted and leaves the queue
      // only by cancellation.
      auto p = co_await sem.acquire(2);
    } catch (const boost::system::system_error&) {
      big_cancelled = true;
    }
  }, asio::bind_cancellation_slot(sig.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire(1);
    small_got = true;
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(small_got);  // queued behind the large request
  // Emitting straight from the test thread is fine because no other thread runs `io`.
  sig.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(big_cancelled);
  EXPECT_TRUE(small_got);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Notify, StoresOneSignalWhenNobodyWaits) {
  asio::io_context io;
  async::Notify n;
  n.notify_one();
  n.notify_one();  // does not add up
  int woke = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await n.notified();
    ++woke;
  };
  asio::co_spawn(io, waiter, asio::detached);
  asio::co_spawn(io, waiter, asio::detached);
  io.restart();
  io.poll();
  // The stored signal lets one waiter through and is used up, so the other stays parked until the
  // next `notify_one`.
  EXPECT_EQ(woke, 1);
  n.notify_one();
  io.restart();
  io.poll();
  EXPECT_EQ(woke, 2);
  asio::co_spawn(io, waiter, asio::detached);
  asio::co_spawn(io, waiter, asio::detached);
  io.restart();
  io.poll();
  n.notify_all();
  io.restart();
  io.poll();
  EXPECT_EQ(woke, 4);
}

TEST(Notify, AWakeAllSinceTheGenerationWasReadEndsTheWaitAtOnce) {
  asio::io_context io;
  async::Notify n;
  bool woke = false;
  auto wait_since = [&](uint64_t seen) {
    woke = false;
    // `seen` is captured by value because the task may still be parked after `wait_since` has
    // returned.
    asio::co_spawn(io, [&n, &woke, seen]() -> asio::awaitable<void> {
      co_await n.notified_since(seen);
      woke = true;
    }, asio::detached);
    io.restart();
    io.poll();
  };
  // The wake comes after the waiter looked at its state but before it waits.
  uint64_t seen = n.generation();
  n.notify_all();
  wait_since(seen);
  EXPECT_TRUE(woke) << "a wake before the wait was lost";
  // Nothing since: it waits, and only notify_all ends it.
  wait_since(n.generation());
  EXPECT_FALSE(woke);
  // Does not change what a generation wait looks at, so the task stays parked and the signal is
  // stored instead.
  n.notify_one();
  io.restart();
  io.poll();
  EXPECT_FALSE(woke);
  n.notify_all();
  io.restart();
  io.poll();
  EXPECT_TRUE(woke);
  // The notify_one above is still stored for a plain waiter.
  bool plain = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await n.notified();
    plain = true;
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(plain);
}

}  // namespace

namespace {

TEST(WithTimeout, SafeFromCoroutinesWithoutAStrand) {
  // Plain co_spawn on a multi-threaded pool: the race's own strand keeps the
  // cancellation of the losing side on one thread.
  asio::thread_pool pool(8);
  base::SystemClock clock;
  async::Semaphore sem(2);
  std::atomic<int> got{0}, timed_out{0};
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 32; ++i)
    fs.push_back(asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      for (int k = 0; k < 100; ++k) {
        // An empty result means the timeout won. Otherwise `p` owns the permit until the end of
        // the iteration, so the sleep below keeps it from the other tasks and makes more of them
        // time out.
        auto p = co_await async::with_timeout(clock, std::chrono::microseconds(20), sem.acquire());
        if (p) {
          ++got;
          co_await clock.sleep(std::chrono::microseconds(10));
        } else {
          ++timed_out;
        }
      }
    }, asio::use_future));
  for (auto& f : fs) get_within(f);
  EXPECT_EQ(got + timed_out, 3200);
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_EQ(sem.waiters(), 0u);
}

}  // namespace
