/*
 * Runs cancellation tokens, spawned tasks, task trackers, the blocking pool and bounded waits on
 * real thread pools, with time under the test's control where a sleep or a bound is involved. The
 * usual path is to start a coroutine, wait until its sleeps are registered on the `VirtualClock`,
 * then advance the clock, cancel or abort, and read the outcome from a future or from the task.
 * Waiting for the sleepers first matters: an earlier advance could pass before the sleep exists.
 * The blocking pool tests use real time instead, since they are about threads that meet within
 * microseconds. Coroutines hold clocks, pools and counters by reference, so they have to end
 * before those locals go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/blocking.h"
#include "base/async/cancel.h"
#include "base/async/channel.h"
#include "base/async/task.h"
#include "base/async/tests/test_util.h"
#include "base/async/sync.h"
#include "base/async/timeout.h"
#include "base/clock.h"

namespace {

using namespace kit_test;
using namespace asio::experimental::awaitable_operators;
namespace async = base::async;

// Cancelling `a` reaches its child `a1` but neither its parent nor its sibling `b`. Only the later
// cancel of the root reaches `b`.
TEST(CancellationToken, TreeCancelsDownwardOnly) {
  async::CancellationToken root;
  auto a = root.child(), b = root.child();
  auto a1 = a.child();
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
}

TEST(CancellationToken, CancelWakesEveryWaiterAcrossThreads) {
  asio::thread_pool pool(8);
  async::CancellationToken root;
  std::vector<async::CancellationToken> kids;
  // No handle to the middle token is kept, so a cancel of the root must reach the grandchild even
  // though nobody outside holds the link between them.
  for (int i = 0; i < 10; ++i) kids.push_back(root.child().child());
  std::atomic<int> woke{0};
  std::vector<std::future<void>> fs;
  std::vector<asio::strand<asio::thread_pool::executor_type>> strands;
  for (int i = 0; i < 200; ++i) {
    auto tok = kids[i % kids.size()];
    strands.push_back(asio::make_strand(pool));
    // The lambda captures nothing and takes its state as arguments, because arguments are kept in
    // the coroutine frame. Captures would live in the lambda temporary, which is gone at the end
    // of this statement while the coroutine still runs.
    fs.push_back(asio::co_spawn(strands.back(), [](async::CancellationToken tok, std::atomic<int>& woke) -> asio::awaitable<void> {
      co_await tok.cancelled();
      ++woke;
    }(tok, woke), asio::use_future));
  }
  // Without this step the zero below could merely mean that the waiters had not started, and the
  // cancel would meet late arrivals instead of 200 parked ones, 20 on each of the 10 tokens.
  for (auto& s : strands) settle(s);  // every waiter parked
  EXPECT_EQ(woke, 0);
  root.cancel();
  for (auto& f : fs) get_within(f);
  EXPECT_EQ(woke, 200);
}

TEST(CancellationToken, RacesAnotherWait) {
  asio::thread_pool pool(2);
  base::VirtualClock clock;
  async::CancellationToken tok;
  auto f = start(pool, [](async::CancellationToken tok, base::VirtualClock& clock) -> asio::awaitable<int> {
    auto r1 = co_await (tok.cancelled() || clock.sleep(std::chrono::seconds(30)));
    auto r2 = co_await (tok.cancelled() || clock.sleep(std::chrono::seconds(30)));
    // Index 0 is the token and 1 the sleep, so a first race won by the sleep and a second won by
    // the token give 1 * 10 + 0 = 10.
    co_return static_cast<int>(r1.index() * 10 + r2.index());
  }(tok, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(std::chrono::seconds(30));  // first race: the sleep wins
  // One sleeper again means that the second race is waiting. A cancel sent before the first race
  // was decided could let the token win both.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  tok.cancel();  // second race: the token wins
  EXPECT_EQ(get_within(f), 10);
  // The losing sleep must be withdrawn from the clock, not left there until its 30 seconds pass.
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
}

TEST(Task, AbortEndsAWaitingBodyAndJoinReportsIt) {
  asio::thread_pool pool(4);
  auto [tx, rx] = async::channel<int>();
  std::atomic<bool> cleaned{false};
  std::atomic<int> received{0};
  auto task = async::spawn(pool.get_executor(), [](async::Receiver<int> rx, std::atomic<bool>& cleaned,
                                                   std::atomic<int>& received) -> asio::awaitable<void> {
    // Its destructor shows that the abort unwinds the body's frame and runs the destructors of its
    // locals.
    struct Guard {
      std::atomic<bool>& c;
      ~Guard() { c = true; }
    } g{cleaned};
    while (co_await rx.recv()) ++received;
  }(std::move(rx), cleaned, received));
  // One message taken: the body is in its receive loop, waiting for the next.
  ASSERT_TRUE(tx.send(1));
  // `tx` stays alive and sends nothing more, so from here on it is the abort that ends the loop.
  ASSERT_TRUE(eventually([&] { return received == 1; }));
  EXPECT_FALSE(task.done());
  task.abort();
  // The join may start before or after the body has ended, as the abort is delivered on the task's
  // strand. It has to complete in both cases.
  auto joined = start(pool, [](async::Task t) -> asio::awaitable<void> { co_await t.join(); }(task));
  get_within(joined);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(task.failure());  // an abort is not a failure
  task.abort();                  // after the end: harmless
}

TEST(Task, JoinForIsBoundedOnTheClockAndFailuresAreKept) {
  asio::thread_pool pool(4);
  base::VirtualClock clock;
  auto slow = async::spawn(pool.get_executor(), [](base::VirtualClock& c) -> asio::awaitable<void> {
    co_await c.sleep(std::chrono::seconds(60));
  }(clock));
  auto bounded = start(pool, [](async::Task t, base::VirtualClock& c) -> asio::awaitable<bool> {
    co_return co_await t.join_for(c, std::chrono::seconds(2));
  }(slow, clock));
  // The two sleepers are the body's 60 seconds and the 2 second bound of `join_for`. Advancing by
  // 2 seconds ends only the bound.
  ASSERT_TRUE(clock.wait_for_sleepers(2, 5s));
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(bounded.get());  // still running after 2 s
  // `clock` is declared after `pool` and so is destroyed before it. The body must have ended by
  // then, as it sleeps on that clock.
  slow.abort();
  ASSERT_TRUE(eventually([&] { return slow.done(); }));

  auto bad = async::spawn(pool.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, before `spawn` had a body to run.
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return bad.done(); }));
  ASSERT_TRUE(bad.failure());
  EXPECT_EQ(bad.failure()->message(), "broken");
}

TEST(TaskTracker, WaitsForAllOnlyOnceClosed) {
  asio::thread_pool pool(4);
  base::VirtualClock clock;
  async::TaskTracker tracker(pool.get_executor());
  for (int i = 1; i <= 20; ++i)
    tracker.spawn([](base::VirtualClock& c, int i) -> asio::awaitable<void> {
      co_await c.sleep(std::chrono::seconds(i));
    }(clock, i));
  // The count holds whether or not the bodies have started: a spawn counts at once, and none can
  // end while the clock stands still.
  EXPECT_EQ(tracker.active(), 20u);
  auto all = start(pool, [](async::TaskTracker& t, base::VirtualClock& c) -> asio::awaitable<bool> {
    co_return co_await t.wait_for(c, std::chrono::seconds(100));
  }(tracker, clock));
  // Twenty bodies and the 100 second bound of `wait_for`. The 20 advances below end the bodies one
  // after another and stay well under that bound.
  ASSERT_TRUE(clock.wait_for_sleepers(21, 5s));
  for (int i = 0; i < 20; ++i) clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return tracker.active() == 0; }));
  // The tracker is empty here but open, and another spawn could still come, so the wait must not
  // complete.
  EXPECT_FALSE(ready(all, 20ms));  // not closed yet
  tracker.close();
  EXPECT_TRUE(all.get());

  async::TaskTracker stuck(pool.get_executor());
  stuck.spawn([](base::VirtualClock& c) -> asio::awaitable<void> { co_await c.sleep(std::chrono::hours(1)); }(clock));
  stuck.close();
  auto bounded = start(pool, [](async::TaskTracker& t, base::VirtualClock& c) -> asio::awaitable<bool> {
    co_return co_await t.wait_for(c, std::chrono::seconds(3));
  }(stuck, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(2, 5s));
  clock.advance(std::chrono::seconds(3));
  EXPECT_FALSE(bounded.get());
  // The bounded wait gave up while the one hour body was still running. It is ended here, before
  // the clock it refers to is destroyed.
  stuck.abort_all();
  ASSERT_TRUE(eventually([&] { return stuck.active() == 0; }));
}

// A body that starts another task before its first suspension, itself started
// from a runtime thread, must not run inside its starter's spawn (its lock).
TEST(TaskTracker, ABodyThatSpawnsAtOnceDoesNotRunInsideItsStarter) {
  asio::thread_pool pool(2);
  async::TaskTracker tracker(pool.get_executor());
  std::atomic<int> ran{0};
  auto inner = [](std::atomic<int>& n) -> asio::awaitable<void> {
    n.fetch_add(1);
    co_return;
  };
  auto outer = [](async::TaskTracker& t, std::atomic<int>& n, decltype(inner) in) -> asio::awaitable<void> {
    n.fetch_add(1);
    t.spawn(in(n));
    co_return;
  };
  // Runs on a pool thread so that `spawn` is called from inside the executor, where a body could
  // otherwise be started inline.
  auto starter = start(pool, [](async::TaskTracker& t, std::atomic<int>& n, decltype(outer) out,
                                decltype(inner) in) -> asio::awaitable<bool> {
    t.spawn(out(t, n, in));
    co_return true;
  }(tracker, ran, outer, inner));
  EXPECT_TRUE(get_within(starter, 5s));
  // Two runs are the outer and the inner body. Checking `active()` as well shows that the nested
  // spawn was also counted out.
  ASSERT_TRUE(eventually([&] { return ran == 2 && tracker.active() == 0; }));
}

TEST(BlockingPool, RunsOffTheRuntimeAndCarriesResultsAndExceptions) {
  asio::thread_pool runtime(2);
  async::BlockingPool blocking(2);
  auto f = start(runtime, [](async::BlockingPool& bp) -> asio::awaitable<std::string> {
    // Taken before the first await, because the coroutine may resume on the other runtime thread
    // afterwards.
    auto caller = std::this_thread::get_id();
    auto other = co_await bp.run([] { return std::this_thread::get_id(); });
    if (other == caller) co_return "ran on the caller's thread";
    int n = co_await bp.run([] { return 41 + 1; });
    try {
      // The exception is thrown on a pool thread and must surface at this `co_await`, where the
      // caller can catch it as its own.
      co_await bp.run([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return std::to_string(n) + " " + e.what();
    }
    co_return "no exception";
  }(blocking));
  EXPECT_EQ(get_within(f), "42 disk on fire");
}

// Workers that just finished watch for the next job before they sleep, and a
// job handed in while one watches wakes no one: whatever the gaps between jobs
// (back to back, about the watch, well past it) and however many callers
// there are, every job runs. A job left unseen would time out here.
TEST(BlockingPool, EveryJobRunsWhateverTheGapsAndCallers) {
  struct Case {
    const char* name;
    size_t threads;
    int callers;
    int jobs;
    std::vector<std::chrono::microseconds> gaps;  // between one caller's jobs, in turn
  };
  using us = std::chrono::microseconds;
  const std::vector<Case> cases = {
      {"one caller back to back", 2, 1, 2000, {us(0)}},
      {"one caller about the watch", 2, 1, 300, {us(40), us(140), us(150), us(160), us(400)}},
      {"more callers than threads", 2, 8, 300, {us(0), us(90), us(0), us(170)}},
      {"many threads, lone jobs", 6, 3, 40, {us(2000)}},
  };
  for (const auto& c : cases) {
    asio::thread_pool runtime(2);
    async::BlockingPool blocking(c.threads);
    std::atomic<int> ran{0};
    std::vector<std::future<int>> callers;
    for (int k = 0; k < c.callers; ++k)
      callers.push_back(start(runtime, [](async::BlockingPool& bp, const Case& c, std::atomic<int>& ran,
                                          int k) -> asio::awaitable<int> {
        int sum = 0;
        for (int i = 0; i < c.jobs; ++i) {
          auto job = [&ran, i] {
            ran.fetch_add(1);
            return i;
          };
          // Adding up the returned values ties each result to its job: a result that is lost or
          // delivered twice changes the sum, not just the count.
          sum += co_await bp.run(job);
          // A gap of the runtime's own: the caller is busy, not waiting.
          auto gap = c.gaps[static_cast<size_t>(i + k) % c.gaps.size()];
          // The offset `k` keeps callers out of step. With gaps of 0, 90, 0 and 170, caller 0
          // begins with 0 and caller 1 with 90.
          if (gap.count()) std::this_thread::sleep_for(gap);
        }
        co_return sum;
      }(blocking, c, ran, k)));
    // The sum of 0 to jobs - 1: for 300 jobs, 300 * 299 / 2 = 44850 for each caller.
    for (auto& f : callers) EXPECT_EQ(get_within(f, 30s, c.name), c.jobs * (c.jobs - 1) / 2) << c.name;
    EXPECT_EQ(ran.load(), c.callers * c.jobs) << c.name;
  }
}

// `run_short`: the caller's thread looks for the result for a while and the
// pool thread posts it past that. Jobs shorter than the look, about as long
// (both sides reach for the result at once) and longer, on a strand, on a
// multi-threaded pool and on a one-thread context: every result and exception
// comes back once, on the caller's executor.
TEST(BlockingPool, AShortRunGivesEachResultOnceWhateverTheJobsLength) {
  using us = std::chrono::microseconds;
  struct Case {
    const char* name;
    us job;
    int runs;
  };
  const std::vector<Case> cases = {
      {"instant", us(0), 400}, {"within the look", us(30), 300}, {"about the look", us(95), 300},
      {"just past the look", us(110), 300}, {"well past the look", us(3000), 20},
  };
  // Spins instead of sleeping, since a sleep may overshoot by more than the few microseconds that
  // separate the cases. A length of zero returns at once.
  auto busy = [](us d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  // This lambda has a capture, which its coroutine reads through the lambda object. It must
  // therefore stay a named object that outlives the runs, and each block below waits for its
  // future before it goes on.
  auto body = [busy](async::BlockingPool& bp, const Case& c, std::function<bool()> on_caller) -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < c.runs; ++i) {
      auto job = [&busy, &c, i] {
        busy(c.job);
        // Throws for i = 3, 10, 17 and so on, so that results and exceptions alternate on the same
        // path.
        if (i % 7 == 3) throw std::runtime_error("odd one");
        return i;
      };
      try {
        sum += co_await bp.run_short(job);
      } catch (const std::runtime_error&) {
        sum -= 1;
      }
      // Checked after results and exceptions alike. The -1 cannot be mistaken for success, as the
      // wanted sum is positive in all cases.
      if (!on_caller()) co_return -1;
    }
    co_return sum;
  };
  // For 20 runs the numbers 0 to 19 add up to 190. Runs 3, 10 and 17 throw, which takes away 30
  // and then 3 more, leaving 157.
  auto want = [](const Case& c) {
    int sum = 0;
    for (int i = 0; i < c.runs; ++i) sum += i % 7 == 3 ? -1 : i;
    return sum;
  };
  for (const auto& c : cases) {
    async::BlockingPool blocking(2);
    {
      asio::thread_pool runtime(2);
      auto strand = asio::make_strand(runtime);
      auto f = asio::co_spawn(strand, body(blocking, c, [strand] { return strand.running_in_this_thread(); }),
                              asio::use_future);
      EXPECT_EQ(get_within(f, 30s, c.name), want(c)) << c.name << " on a strand";
    }
    {
      asio::thread_pool runtime(3);
      auto ex = runtime.get_executor();
      auto f = asio::co_spawn(runtime, body(blocking, c, [ex] { return ex.running_in_this_thread(); }),
                              asio::use_future);
      EXPECT_EQ(get_within(f, 30s, c.name), want(c)) << c.name << " on a pool";
    }
    {
      asio::io_context one;
      auto ex = one.get_executor();
      // Spawned before the thread starts, because `run()` returns at once on a context that has no
      // work.
      auto f = asio::co_spawn(one, body(blocking, c, [ex] { return ex.running_in_this_thread(); }), asio::use_future);
      std::thread t([&one] { one.run(); });
      EXPECT_EQ(get_within(f, 30s, c.name), want(c)) << c.name << " on one thread";
      t.join();
    }
  }
}

// A long job holds one worker; the others keep serving short ones.
TEST(BlockingPool, ALongJobHoldsOnlyItsOwnWorker) {
  asio::thread_pool runtime(2);
  async::BlockingPool blocking(2);
  std::promise<void> release;
  auto held = release.get_future().share();
  auto long_job = start(runtime, [](async::BlockingPool& bp, std::shared_future<void> held) -> asio::awaitable<int> {
    // Named: g++ 12 destroys a lambda temporary inside a co_await twice.
    auto job = [held] { held.wait_for(30s); };
    co_await bp.run(job);
    co_return 1;
  }(blocking, held));
  auto short_jobs = start(runtime, [](async::BlockingPool& bp) -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 200; ++i) n += co_await bp.run([] { return 1; });
    co_return n;
  }(blocking));
  EXPECT_EQ(get_within(short_jobs, 20s), 200);
  // Still being held proves that the 200 short jobs went through the one remaining worker.
  EXPECT_FALSE(ready(long_job));
  release.set_value();
  EXPECT_EQ(get_within(long_job, 20s), 1);
}

// The pool's last owner may let it go from a job on one of its own threads,
// and work handed in after `join` still runs (on the caller).
TEST(BlockingPool, DroppedByItsOwnJobOrUsedAfterJoin) {
  asio::thread_pool runtime(2);
  auto owned = std::make_shared<async::BlockingPool>(2);
  // The coroutine gets the pool by plain reference and the owner by reference too, so `owned`
  // stays the only owner and the reset inside the job really destroys the pool.
  auto* raw = owned.get();
  auto dropped = start(runtime, [](async::BlockingPool& bp, std::shared_ptr<async::BlockingPool>& owner)
                                    -> asio::awaitable<int> {
    auto job = [&owner] {
      owner.reset();  // joins the other worker and leaves this one to end by itself
      return 7;
    };
    // The 7 must reach the caller although the pool that ran the job is destroyed before the job
    // returns.
    co_return co_await bp.run(job);
  }(*raw, owned));
  EXPECT_EQ(get_within(dropped, 20s), 7);

  async::BlockingPool joined(2);
  joined.join();
  auto after = start(runtime, [](async::BlockingPool& bp) -> asio::awaitable<int> {
    co_return co_await bp.run([] { return 5; });
  }(joined));
  EXPECT_EQ(get_within(after, 20s), 5);
}

TEST(WithTimeout, GivesResultOrNothing) {
  asio::thread_pool pool(2);
  base::VirtualClock clock;
  async::Semaphore sem(0);
  auto f = start(pool, [](async::Semaphore& sem, base::VirtualClock& c) -> asio::awaitable<int> {
    // The semaphore has no permits, so only the clock can end this wait. The codes -1 and -2 tell
    // which of the two waits went wrong.
    auto p = co_await async::with_timeout(c, std::chrono::seconds(30), sem.acquire());
    if (p) co_return -1;
    sem.add_permits(1);
    auto q = co_await async::with_timeout(c, std::chrono::seconds(30), sem.acquire());
    co_return q ? 1 : -2;
  }(sem, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(get_within(f), 1);
  // It also shows that the wait that timed out kept no claim on the permit added later.
  EXPECT_EQ(sem.available(), 1u);  // the permit of the finished wait came back
}

}  // namespace

namespace {

// The token is never cancelled and the clock never advanced, so the abort is the only thing that
// can end the race. It has to end both sides, including the sleep.
TEST(WithTimeout, AbortingTheCallerCancelsTheRace) {
  asio::thread_pool pool(4);
  base::VirtualClock clock;
  async::CancellationToken never;
  auto task = async::spawn(pool.get_executor(), [](base::VirtualClock& c, async::CancellationToken t) -> asio::awaitable<void> {
    co_await async::with_timeout(c, std::chrono::hours(1), t.cancelled());
  }(clock, never));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.done(); }));
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  EXPECT_FALSE(task.failure());
}

}  // namespace

namespace {

// The caller is cancelled just as its bounded wait ends: the cancellation is
// still on its way to the race when the race has finished and gone.
enum class RaceEnd { kOpWins, kSleepWins, kValueWins };
enum class Cancel { kAbortTask, kAbortTracker };

// The outcome of the wait is dropped, since the test only asks that the body ends. The value case
// goes through `with_timeout` with a result to carry, the others without one.
asio::awaitable<void> bounded_wait(base::VirtualClock& c, async::CancellationToken go, RaceEnd end,
                                   async::OneshotReceiver<int> rx) {
  if (end == RaceEnd::kValueWins) {
    auto v = co_await async::with_timeout(c, std::chrono::hours(1), rx.wait());
    (void)v;
  } else {
    co_await async::with_timeout(c, std::chrono::hours(1), go.cancelled());
  }
}

TEST(WithTimeout, CallerCancelledAsTheRaceEnds) {
  struct Case {
    const char* name;
    RaceEnd end;
    Cancel cancel;
  };
  const Case cases[] = {
      {"op wins, task aborted", RaceEnd::kOpWins, Cancel::kAbortTask},
      {"op wins, tracker aborts all", RaceEnd::kOpWins, Cancel::kAbortTracker},
      {"sleep wins, task aborted", RaceEnd::kSleepWins, Cancel::kAbortTask},
      {"sleep wins, tracker aborts all", RaceEnd::kSleepWins, Cancel::kAbortTracker},
      {"value wins, tracker aborts all", RaceEnd::kValueWins, Cancel::kAbortTracker},
  };
  asio::thread_pool pool(4);
  base::VirtualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The overlap depends on thread timing, so each case is tried 400 times, 200 in each order.
    // Tracker and token are new each time because closing and cancelling are final.
    for (int i = 0; i < 400; ++i) {
      async::TaskTracker tracker(pool.get_executor());
      async::CancellationToken go;
      auto chan = async::oneshot<int>();
      auto task = tracker.spawn(bounded_wait(clock, go, c.end, std::move(chan.second)));
      // The race must be parked before it is ended, or the cancellation would only hit a body that
      // had not yet begun to wait.
      ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
      // Both orders: the cancellation just before and just after the race ends.
      auto end_race = [&] {
        if (c.end == RaceEnd::kOpWins) go.cancel();
        if (c.end == RaceEnd::kSleepWins) clock.advance(std::chrono::hours(1));
        if (c.end == RaceEnd::kValueWins) chan.first.send(i);
      };
      auto cancel = [&] {
        if (c.cancel == Cancel::kAbortTask) task.abort();
        if (c.cancel == Cancel::kAbortTracker) tracker.abort_all();
      };
      if (i % 2) {
        end_race();
        cancel();
      } else {
        cancel();
        end_race();
      }
      tracker.close();
      auto waited = start(pool, [](async::TaskTracker& t, base::VirtualClock& clk) -> asio::awaitable<bool> {
        co_return co_await t.wait_for(clk, std::chrono::hours(2));
      }(tracker, clock));
      // Nobody advances the clock from here, so the 2 hour bound cannot expire. A body that never
      // ends shows up as this real-time limit, and `get()` is reached only when it cannot block.
      ASSERT_TRUE(ready(waited, 5000ms)) << "iteration " << i;
      ASSERT_TRUE(waited.get()) << "iteration " << i;
      // The streamed text is evaluated only when the check fails, so the empty optional is not
      // dereferenced on success.
      EXPECT_FALSE(task.failure()) << "iteration " << i << ": " << task.failure()->chain();
      // The clock is shared by all iterations. A leftover sleeper would satisfy the next
      // iteration's wait for one sleeper before its own race had parked.
      ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; })) << "iteration " << i;
    }
  }
}

}  // namespace
