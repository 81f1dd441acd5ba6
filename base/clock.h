#pragma once
// The injectable clock: wall time, monotonic time and sleeps.
//
// Code takes a `Clock&` (or `std::shared_ptr<Clock>`) and never reads
// std::chrono clocks or makes Asio timers itself, so the same code runs on
// `SystemClock` in production and on `VirtualClock` in tests, where time moves
// only when the test calls `advance`. A 30-second tick or a 600-second expiry
// then runs instantly.
//
// `sleep` / `sleep_until` are Asio awaitables. They support per-operation
// cancellation (they lose an `||` race or end with their task): a cancelled
// sleep throws `boost::system::system_error` with `operation_aborted`.
// `wait_until` / `wait_for` are the same waits reporting a cancellation as
// false instead: a bound that loses its race every time (a reply came first)
// then costs no exception.
//
// Thread safety: all members of both clocks may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/epoch.h"
#include "base/waiter.h"

namespace base {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch (negative before it).
  virtual int64_t wall_ms() const = 0;
  // The same, 0 before the epoch: the unsigned stamps of records and events.
  uint64_t epoch_ms() const { return clamp_epoch_ms(wall_ms()); }
  // Monotonic time; only differences are meaningful.
  virtual TimePoint now() const = 0;
  // True at or after `deadline` (at once when it has passed); false when
  // cancelled first.
  virtual boost::asio::awaitable<bool> wait_until(TimePoint deadline) = 0;
  boost::asio::awaitable<bool> wait_for(Duration d);
  // Completes at or after `deadline`; throws `operation_aborted` when cancelled.
  boost::asio::awaitable<void> sleep_until(TimePoint deadline);
  boost::asio::awaitable<void> sleep(Duration d);
  // Blocks the calling thread until `deadline`: for code that runs outside any
  // io_context (a command line's wind-down, a setup's retries). On the virtual
  // clock the thread counts as a sleeper and wakes when time is advanced past
  // its deadline, or when the clock goes.
  virtual void block_until(TimePoint deadline) = 0;
  void block_for(Duration d) { block_until(now() + d); }

  // A deadline for a task that parks on other wake-ups as well (see
  // base/async/doorbell.h). `arm` before parking, `disarm` on waking; `fire`
  // runs on the alarm's executor once an armed deadline is reached. On the real
  // clock the timer stays set while the deadline stays the same, so a park that
  // something else ends costs no timer; on the virtual clock an armed alarm is
  // a sleeper, so `wait_for_sleepers` sees the parked task.
  //
  // Thread safety: `arm`, `disarm` and the destructor on the alarm's executor
  // (a strand), by one task.
  class Alarm {
   public:
    virtual ~Alarm() = default;
    virtual void arm(TimePoint deadline) = 0;
    virtual void disarm() = 0;
  };
  virtual std::unique_ptr<Alarm> make_alarm(boost::asio::any_io_executor ex, std::function<void()> fire) = 0;

  // The process-wide real clock.
  static std::shared_ptr<Clock> system();
};

// Real time: the system clock, `steady_clock` and Asio steady timers.
class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override;
  TimePoint now() const override;
  boost::asio::awaitable<bool> wait_until(TimePoint deadline) override;
  void block_until(TimePoint deadline) override;
  std::unique_ptr<Alarm> make_alarm(boost::asio::any_io_executor ex, std::function<void()> fire) override;
};

// Time that stands still until `advance`. Starts at a fixed monotonic point
// and at wall time `start_wall_ms`; both move together.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(int64_t start_wall_ms = 1'700'000'000'000);
  ~VirtualClock() override;

  int64_t wall_ms() const override;
  TimePoint now() const override;
  boost::asio::awaitable<bool> wait_until(TimePoint deadline) override;
  void block_until(TimePoint deadline) override;
  std::unique_ptr<Alarm> make_alarm(boost::asio::any_io_executor ex, std::function<void()> fire) override;

  // Moves time forward by `d`, waking every sleeper whose deadline is reached,
  // earliest first (sleepers with equal deadlines in the order they slept).
  // Woken coroutines resume on their executors after this returns; a sleep
  // they start then is measured from the new time.
  void advance(Duration d);
  // Sets the wall clock alone (monotonic time and sleepers are unaffected).
  void set_wall_ms(int64_t ms);

  // Sleepers currently waiting (armed alarms count).
  size_t sleepers() const;
  // Test helper: blocks (in real time, at most `real_timeout`) until at least
  // `n` sleepers wait; true when they do.
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds real_timeout) const;
  // Test helper: the same until a sleeper waits for `deadline` or earlier
  // (a wait the code starts once something real, such as a reply, came).
  bool wait_for_sleeper_until(TimePoint deadline, std::chrono::milliseconds real_timeout) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A periodic tick on a clock. The first tick completes at once.
//   kBurst: ticks keep a fixed schedule from the start; ticks missed while the
//           caller was busy complete at once, one per call, until caught up.
//   kDelay: after a late tick the next one comes a full period later.
class Interval {
 public:
  enum class Missed { kBurst, kDelay };
  Interval(Clock& clock, Clock::Duration period, Missed missed = Missed::kBurst);
  boost::asio::awaitable<void> tick();
  Clock::TimePoint next_deadline() const { return next_; }

 private:
  Clock& clock_;
  Clock::Duration period_;
  Missed missed_;
  Clock::TimePoint next_;
};

}  // namespace base
