#include "base/clock.h"

#include <sys/wait.h>
#include <unistd.h>
#include "testing/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using base::VirtualClock;

template <typename T>
bool ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

using corvane_testing::eventually;

TEST(VirtualClock, EpochMillisecondsAreZeroBeforeTheEpoch) {
  base::VirtualClock c(-1500);
  EXPECT_EQ(c.wall_ms(), -1500);
  EXPECT_EQ(c.epoch_ms(), 0u);
  c.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.epoch_ms(), 0u);
  c.advance(std::chrono::milliseconds(7));
  EXPECT_EQ(c.epoch_ms(), 7u);
}

TEST(VirtualClock, SleepEndsOnlyWhenTimeIsAdvanced) {
  asio::thread_pool pool(4);
  VirtualClock clock(5'000);
  auto t0 = clock.now();
  auto f = asio::co_spawn(asio::make_strand(pool), [&]() -> asio::awaitable<int64_t> {
    co_await clock.sleep(30s);
    co_return clock.wall_ms();
  }, asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(29s);
  // advance() takes what it wakes off the list before it returns: still there, still asleep.
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(ready(f));
  clock.advance(1s);
  EXPECT_EQ(corvane_testing::get_within(f), 35'000);
  EXPECT_EQ(clock.now() - t0, 30s);
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.set_wall_ms(-10);
  EXPECT_EQ(clock.wall_ms(), -10);
  EXPECT_EQ(clock.now() - t0, 30s);
}

// A wait for a sleeper by its deadline: one that sleeps longer does not count.
TEST(VirtualClock, WaitForASleeperUntilADeadline) {
  asio::thread_pool pool(2);
  VirtualClock clock;
  auto t0 = clock.now();
  EXPECT_FALSE(clock.wait_for_sleeper_until(t0 + 1h, 20ms)) << "no sleeper yet";
  auto f = asio::co_spawn(asio::make_strand(pool), [&]() -> asio::awaitable<void> {
    co_await clock.sleep(30s);
    co_await clock.sleep(300ms);
  }, asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleeper_until(t0 + 30s, 5s));
  EXPECT_FALSE(clock.wait_for_sleeper_until(t0 + 29s, 20ms));
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 300ms, 5s)) << "the second, shorter sleep";
  clock.advance(300ms);
  corvane_testing::get_within(f);
}

TEST(VirtualClock, SleepersWakeInDeadlineOrder) {
  asio::io_context io;  // one thread: resumption order is observable
  VirtualClock clock;
  std::vector<int> order;
  for (int d : {30, 10, 20, 10}) {
    asio::co_spawn(io, [&, d]() -> asio::awaitable<void> {
      co_await clock.sleep(std::chrono::seconds(d));
      order.push_back(d);
    }, asio::detached);
  }
  io.restart();
  io.poll();
  EXPECT_EQ(clock.sleepers(), 4u);
  clock.advance(25s);
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{10, 10, 20}));
  clock.advance(5s);
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{10, 10, 20, 30}));
}

TEST(VirtualClock, CancelledSleepLeavesAndThrows) {
  asio::thread_pool pool(2);
  VirtualClock clock;
  std::promise<void> never;
  auto f = asio::co_spawn(asio::make_strand(pool), [&]() -> asio::awaitable<int> {
    // A sleep that loses a race is cancelled and removed from the clock.
    auto r = co_await (clock.sleep(600s) || clock.sleep(1s));
    co_return static_cast<int>(r.index());
  }, asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(2, 5s));
  clock.advance(1s);
  EXPECT_EQ(corvane_testing::get_within(f), 1);
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));

  // Cancellation is emitted on the coroutine's own strand, as Asio requires.
  asio::cancellation_signal sig;
  auto strand = asio::make_strand(pool);
  auto g = asio::co_spawn(strand, clock.sleep(10s), asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(g.get(), boost::system::system_error);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClock, PastDeadlineCompletesAtOnce) {
  asio::io_context io;
  VirtualClock clock;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep_until(clock.now());
    co_await clock.sleep(-5s);
    done = true;
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(done);
}

TEST(Interval, BurstCatchesUpDelayDoesNot) {
  for (auto mode : {base::Interval::Missed::kBurst, base::Interval::Missed::kDelay}) {
    asio::io_context io;
    VirtualClock clock;
    auto start = clock.now();
    std::vector<int64_t> ticks;  // seconds since start at each tick
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      base::Interval iv(clock, 30s, mode);
      for (;;) {
        co_await iv.tick();
        ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
      }
    }, asio::detached);
    io.restart();
    io.poll();
    EXPECT_EQ(ticks, (std::vector<int64_t>{0}));  // first tick at once
    clock.advance(95s);  // 30, 60, 90 were due
    io.restart();
    io.poll();
    if (mode == base::Interval::Missed::kBurst) {
      EXPECT_EQ(ticks, (std::vector<int64_t>{0, 95, 95, 95}));
      clock.advance(25s);  // schedule kept: next at 120
      io.restart();
      io.poll();
      EXPECT_EQ(ticks.back(), 120);
    } else {
      EXPECT_EQ(ticks, (std::vector<int64_t>{0, 95}));
      clock.advance(25s);  // next a full period after the late one: 125
      io.restart();
      io.poll();
      EXPECT_EQ(ticks.size(), 2u);
      clock.advance(5s);
      io.restart();
      io.poll();
      EXPECT_EQ(ticks.back(), 125);
    }
    io.stop();
  }
}

// A thread outside any context blocks until time passes its deadline, counted
// among the sleepers; the clock going lets it go on.
TEST(VirtualClock, BlockedThreadWakesOnAdvanceOrWhenTheClockGoes) {
  auto clock = std::make_unique<VirtualClock>();
  auto t0 = clock->now();
  std::atomic<bool> first{false};
  std::thread a([&] {
    clock->block_for(10s);
    first = true;
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
  clock->advance(9s);
  EXPECT_FALSE(first.load());
  clock->advance(1s);
  a.join();
  EXPECT_TRUE(first.load());
  EXPECT_EQ(clock->sleepers(), 0u);
  clock->block_until(t0);  // passed already: at once

  std::thread b([&] { clock->block_for(1h); });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
  clock.reset();
  b.join();
}

TEST(SystemClock, SleepsInRealTime) {
  asio::io_context io;
  auto clock = base::Clock::system();
  auto t0 = clock->now();
  int64_t w0 = clock->wall_ms();
  asio::co_spawn(io, clock->sleep(20ms), asio::detached);
  io.run();
  EXPECT_GE(clock->now() - t0, 20ms);
  EXPECT_GE(clock->wall_ms(), w0);
  EXPECT_GT(w0, 1'600'000'000'000);
  auto t1 = clock->now();
  clock->block_for(5ms);
  EXPECT_GE(clock->now() - t1, 5ms);
}

}  // namespace

namespace {

// A frame that holds its own clock: parked on it, the two keep each other
// alive unless the frame goes with its context, as Asio's own pending
// operations do.
struct Holder {
  std::shared_ptr<VirtualClock> clock;
};

asio::awaitable<void> sleep_holding(std::shared_ptr<Holder> h) {
  co_await h->clock->sleep_until(h->clock->now() + 1h);
}

TEST(VirtualClock, WaitsParkedAtShutdownGoWithTheirContext) {
  std::weak_ptr<Holder> watch;
  std::weak_ptr<VirtualClock> clock_watch;
  {
    asio::io_context io;
    {
      auto h = std::make_shared<Holder>();
      h->clock = std::make_shared<VirtualClock>();
      watch = h;
      clock_watch = h->clock;
      auto clock = h->clock;
      asio::co_spawn(io, sleep_holding(std::move(h)), asio::detached);
      io.run_for(50ms);
      ASSERT_EQ(clock->sleepers(), 1u);
    }
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(clock_watch.expired());
}

// A clock that outlives the context is left without the dead sleeper, and
// still serves a sleeper of another context.
TEST(VirtualClock, ClockOutlivingAContextDropsItsParkedSleepers) {
  auto clock = std::make_shared<VirtualClock>();
  {
    asio::io_context io;
    auto h = std::make_shared<Holder>(Holder{clock});
    asio::co_spawn(io, sleep_holding(h), asio::detached);
    io.run_for(50ms);
    ASSERT_EQ(clock->sleepers(), 1u);
  }
  EXPECT_EQ(clock->sleepers(), 0u);
  asio::io_context io2;
  std::atomic<bool> woke{false};
  asio::co_spawn(io2, [&]() -> asio::awaitable<void> {
    co_await clock->sleep_until(clock->now() + 1s);
    woke = true;
  }, asio::detached);
  io2.run_for(20ms);
  clock->advance(1s);
  io2.run_for(50ms);
  EXPECT_TRUE(woke);
}

// A thread may still be at work while the process exits (the daemon's login-shell
// probe is one): the system clock must still tell it the time after the statics
// are torn down. The executable's destructor functions run after every static destructor.
bool g_clock_after_exit = false;
__attribute__((destructor)) void clock_after_exit() {
  if (!g_clock_after_exit) return;
  auto clock = base::Clock::system();
  ::_exit(clock->wall_ms() > 1'600'000'000'000 ? 0 : 86);
}

TEST(SystemClock, TellsTheTimeAfterTheStaticsAreTornDown) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)base::Clock::system()->now();
    g_clock_after_exit = true;
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
