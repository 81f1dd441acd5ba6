#include "base/async/doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/system/system_error.hpp>

#include "base/async/channel.h"
#include "base/async/tests/test_util.h"
#include "base/clock.h"

namespace {

using namespace kit_test;
namespace async = base::async;

// Waits once; 0: ended by a ring or the deadline, 1: cancelled.
asio::awaitable<int> wait_once(std::shared_ptr<async::Doorbell> bell, base::Clock& clock,
                               base::Clock::TimePoint deadline) {
  try {
    co_await bell->wait_until(clock, deadline);
  } catch (const boost::system::system_error& e) {
    co_return e.code() == asio::error::operation_aborted ? 1 : 2;
  }
  co_return 0;
}

TEST(Doorbell, RingDeadlineAndKeptRingEachEndAWait) {
  asio::thread_pool pool(2);
  base::VirtualClock clock;
  auto bell = std::make_shared<async::Doorbell>();
  auto far = clock.now() + 30s;

  // A ring from another thread ends the wait; the parked wait was the one sleeper,
  // and it is gone once the wait ended.
  auto f = start(pool, wait_once(bell, clock, far));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  std::thread([&] { bell->ring(); }).join();
  ASSERT_TRUE(ready(f, 5s));
  EXPECT_EQ(f.get(), 0);
  EXPECT_EQ(clock.sleepers(), 0u);

  // The deadline ends a wait nobody rings.
  auto strand = asio::make_strand(pool);
  f = asio::co_spawn(strand, wait_once(bell, clock, far), asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  settle(strand);
  EXPECT_FALSE(ready(f));
  clock.advance(30s);
  ASSERT_TRUE(ready(f, 5s));
  EXPECT_EQ(f.get(), 0);

  // A ring while nobody waits is kept for the next wait, which then does not park;
  // the ring a parked wait took is not kept.
  bell->ring();
  f = start(pool, wait_once(bell, clock, clock.now() + 30s));
  ASSERT_TRUE(ready(f, 5s));
  EXPECT_EQ(f.get(), 0);
  EXPECT_EQ(clock.sleepers(), 0u);
  f = asio::co_spawn(strand, wait_once(bell, clock, clock.now() + 30s), asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  settle(strand);
  EXPECT_FALSE(ready(f));
  bell->ring();
  ASSERT_TRUE(ready(f, 5s));

  // A deadline already past ends the wait at once.
  f = start(pool, wait_once(bell, clock, clock.now()));
  ASSERT_TRUE(ready(f, 5s));
  EXPECT_EQ(f.get(), 0);
  bell->stop();
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Doorbell, CancellingTheWaiterEndsTheWaitAndItsSleep) {
  asio::thread_pool pool(2);
  base::VirtualClock clock;
  auto bell = std::make_shared<async::Doorbell>();
  asio::cancellation_signal sig;
  auto strand = asio::make_strand(pool);
  auto f = asio::co_spawn(strand, wait_once(bell, clock, clock.now() + 30s),
                          asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(ready(f, 5s));
  EXPECT_EQ(f.get(), 1);
  EXPECT_EQ(clock.sleepers(), 0u);
  // The cancelled wait took no ring: the next one is kept for the next wait.
  bell->ring();
  f = start(pool, wait_once(bell, clock, clock.now() + 30s));
  ASSERT_TRUE(ready(f, 5s));
  EXPECT_EQ(f.get(), 0);
}

// On the real clock the timer stays set across waits a ring ends: many of them for
// one deadline, then that deadline still ends the last wait, and a later one too.
TEST(Doorbell, RealClockDeadlineSurvivesWaitsARingEnded) {
  asio::thread_pool pool(2);
  base::SystemClock clock;
  auto bell = std::make_shared<async::Doorbell>();
  auto strand = asio::make_strand(pool);
  auto f = asio::co_spawn(
      strand,
      [](std::shared_ptr<async::Doorbell> bell, base::SystemClock& clock) -> asio::awaitable<int> {
        auto deadline = clock.now() + 200ms;
        for (int i = 0; i < 1000; ++i) {
          bell->ring();
          co_await bell->wait_until(clock, deadline);
        }
        co_await bell->wait_until(clock, deadline);  // nobody rings: the deadline ends it
        int late = clock.now() >= deadline ? 1 : 0;
        auto next = clock.now() + 20ms;
        co_await bell->wait_until(clock, next);
        late += clock.now() >= next ? 1 : 0;
        bell->stop();
        co_return late;
      }(bell, clock),
      asio::use_future);
  ASSERT_TRUE(ready(f, 10s));
  EXPECT_EQ(f.get(), 2);
}

// Two channels and a deadline through one bell: every message is seen, and the
// end of the channels too, with no message lost between a look and a wait.
TEST(Doorbell, WaitsOnTwoChannelsWithoutLosingAMessage) {
  asio::thread_pool pool(4);
  base::VirtualClock clock;
  auto bell = std::make_shared<async::Doorbell>();
  auto [atx, arx] = async::channel<int>();
  auto [btx, brx] = async::channel<int>();
  arx.ring_on_send(bell);
  brx.ring_on_send(bell);
  constexpr int kEach = 20000;
  auto f = start(pool, [](std::shared_ptr<async::Doorbell> bell, base::VirtualClock& clock, async::Receiver<int> a,
                          async::Receiver<int> b) -> asio::awaitable<long> {
    long sum = 0;
    for (;;) {
      bool got = false;
      while (auto v = a.try_recv()) sum += *v, got = true;
      while (auto v = b.try_recv()) sum += *v, got = true;
      if (a.is_finished() && b.is_finished()) {
        bell->stop();
        co_return sum;
      }
      if (!got) co_await bell->wait_until(clock, clock.now() + std::chrono::hours(1));
    }
  }(bell, clock, std::move(arx), std::move(brx)));
  std::thread pa([tx = std::move(atx)]() mutable {
    for (int i = 1; i <= kEach; ++i) tx.send(i);
    tx.reset();
  });
  std::thread pb([tx = std::move(btx)]() mutable {
    for (int i = 1; i <= kEach; ++i) tx.send(-2 * i);
    tx.reset();
  });
  pa.join();
  pb.join();
  ASSERT_TRUE(ready(f, 10s));
  EXPECT_EQ(f.get(), -static_cast<long>(kEach) * (kEach + 1) / 2);
}

// Where and when a ring runs the parked waiter, by the bell's resume mode. The
// waiter sits on a strand of a two-thread pool; the ringer is a handler on that
// strand, a handler elsewhere on the pool that then waits a while for the waiter,
// or a thread of its own. `defer` must leave the other pool thread asleep: the
// waiter runs on the ringing thread once the ringing handler is done, never while
// it still runs, where `post` hands it to the idle thread at once. A ring that
// comes from a channel's send resumes as that channel asked, or as the bell's
// own mode says when the channel asked nothing.
enum class Ringer { same_strand, pool_task, own_thread };

struct ResumeCase {
  const char* name;
  async::Doorbell::Resume mode;
  Ringer ringer;
  std::optional<bool> resumed_within_ring;      // already run when `ring` returned
  std::optional<bool> resumed_while_ringer_waits;
  std::optional<bool> on_ringer_thread;
  bool by_channel = false;  // the ring is a send on a channel that rings the bell
  std::optional<async::Doorbell::Resume> channel_mode = std::nullopt;
};

struct Seen {
  std::atomic<bool> resumed{false};
  std::thread::id thread;
};

asio::awaitable<void> wait_and_note(std::shared_ptr<async::Doorbell> bell, base::Clock& clock, Seen& seen) {
  co_await bell->wait_until(clock, clock.now() + 30s);
  seen.thread = std::this_thread::get_id();
  seen.resumed = true;
  bell->stop();
}

bool resumed_within(Seen& seen, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!seen.resumed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return seen.resumed;
}

TEST(Doorbell, ResumeModeDecidesWhereARingRunsTheWaiter) {
  using R = async::Doorbell::Resume;
  const ResumeCase cases[] = {
      {"dispatch from the waiter's strand", R::dispatch, Ringer::same_strand, true, std::nullopt, true},
      {"dispatch from a thread of its own", R::dispatch, Ringer::own_thread, std::nullopt, std::nullopt, false},
      {"defer from a pool handler", R::defer, Ringer::pool_task, false, false, true},
      {"defer from the waiter's strand", R::defer, Ringer::same_strand, false, false, true},
      {"post from a pool handler", R::post, Ringer::pool_task, std::nullopt, true, false},
      {"post from the waiter's strand", R::post, Ringer::same_strand, false, std::nullopt, std::nullopt},
      {"a channel's dispatch on a deferring bell", R::defer, Ringer::same_strand, true, std::nullopt, true, true,
       R::dispatch},
      {"a channel's dispatch from a thread of its own", R::defer, Ringer::own_thread, std::nullopt, std::nullopt,
       false, true, R::dispatch},
      {"a channel that asks nothing keeps the bell's defer", R::defer, Ringer::same_strand, false, false, true, true},
      {"a channel's post on a dispatching bell", R::dispatch, Ringer::same_strand, false, std::nullopt, std::nullopt,
       true, R::post},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::thread_pool pool(2);
    base::VirtualClock clock;
    auto bell = std::make_shared<async::Doorbell>(c.mode);
    auto strand = asio::make_strand(pool);
    Seen seen;
    auto done = asio::co_spawn(strand, wait_and_note(bell, clock, seen), asio::use_future);
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    // Parked for good once the strand has run the next handler: the wait's own
    // handler (which stores the resumption) came before it.
    std::promise<void> barrier;
    asio::post(strand, [&] { barrier.set_value(); });
    ASSERT_EQ(barrier.get_future().wait_for(5s), std::future_status::ready);

    std::thread::id ringer;
    std::optional<bool> within, while_waiting;
    std::promise<void> rung;
    auto ch = async::channel<int>();
    auto& tx = ch.first;
    if (c.by_channel) ch.second.ring_on_send(bell, c.channel_mode);
    auto ring = [&] {
      ringer = std::this_thread::get_id();
      if (c.by_channel) tx.send(1);
      else bell->ring();
      within = seen.resumed.load();
      if (c.resumed_while_ringer_waits)
        while_waiting = resumed_within(seen, *c.resumed_while_ringer_waits ? 5000ms : 50ms);
      rung.set_value();
    };
    if (c.ringer == Ringer::same_strand) asio::post(strand, ring);
    if (c.ringer == Ringer::pool_task) asio::post(pool, ring);
    if (c.ringer == Ringer::own_thread) std::thread(ring).join();
    ASSERT_EQ(rung.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(ready(done, 5s));
    ASSERT_TRUE(seen.resumed);
    if (c.resumed_within_ring) EXPECT_EQ(*within, *c.resumed_within_ring);
    if (c.resumed_while_ringer_waits) EXPECT_EQ(*while_waiting, *c.resumed_while_ringer_waits);
    if (c.on_ringer_thread) EXPECT_EQ(seen.thread == ringer, *c.on_ringer_thread);
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

}  // namespace

namespace {

// A task whose frame holds `token` while it waits on `bell`: once woken by a ring,
// then parked again (the bell's kept waiter, listed for its context once).
asio::awaitable<void> ring_then_park(std::shared_ptr<async::Doorbell> bell, base::Clock& clock,
                                     std::shared_ptr<int> token, std::atomic<int>& waits) {
  for (;;) {
    ++waits;
    co_await bell->wait_until(clock, clock.now() + 1h);
    (void)token;
  }
}

// A context that ends with a wait parked on a doorbell lets the waiting task's
// frame go (and what it holds), as Asio does with its own operations: also when
// the bell's waiter is kept from wait to wait and from one context to the next,
// a next context sitting at the same address included.
TEST(Doorbell, AContextEndingWithAParkedWaitLetsItsFrameGoOnEveryContext) {
  base::VirtualClock clock;
  auto bell = std::make_shared<async::Doorbell>();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::weak_ptr<int> seen;
    std::atomic<int> waits{0};
    {
      asio::io_context io;
      auto token = std::make_shared<int>(round);
      seen = token;
      asio::co_spawn(io, ring_then_park(bell, clock, std::move(token), waits), asio::detached);
      io.poll();
      ASSERT_EQ(waits.load(), 1);
      bell->ring();
      io.poll();
      ASSERT_EQ(waits.load(), 2);  // parked again, in the state its first wait used
      ASSERT_FALSE(seen.expired());
    }
    EXPECT_TRUE(seen.expired()) << "the parked task's frame outlived its context";
    bell->stop();
  }
}

// A context that ends lets go only the waits parked on it: the bell's kept waiter,
// listed for a first context at its first wait, then parked by a task of a
// second, still waits there after the first has ended, and a ring wakes it.
TEST(Doorbell, AContextEndingLeavesAWaitParkedOnAnotherContextWaiting) {
  base::VirtualClock clock;
  auto bell = std::make_shared<async::Doorbell>();
  asio::io_context second;
  std::weak_ptr<int> seen;
  std::atomic<int> waits{0};
  {
    asio::io_context first;
    std::optional<int> outcome;
    asio::co_spawn(first, wait_once(bell, clock, clock.now() + 1h), [&](std::exception_ptr, int r) { outcome = r; });
    first.poll();
    bell->ring();
    first.poll();
    ASSERT_EQ(outcome, 0);
    bell->stop();  // the first task's wait is over; the next task waits elsewhere
    auto token = std::make_shared<int>(1);
    seen = token;
    asio::co_spawn(second, ring_then_park(bell, clock, std::move(token), waits), asio::detached);
    second.poll();
    ASSERT_EQ(waits.load(), 1);
  }
  ASSERT_FALSE(seen.expired()) << "the first context's end took a wait parked on the second";
  bell->ring();
  second.poll();
  EXPECT_EQ(waits.load(), 2);
}

}  // namespace
