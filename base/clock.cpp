#include "base/clock.h"

#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {
namespace asio = boost::asio;

asio::awaitable<bool> Clock::wait_for(Duration d) {
  bool reached = co_await wait_until(now() + d);
  co_return reached;
}

asio::awaitable<void> Clock::sleep_until(TimePoint deadline) {
  bool reached = co_await wait_until(deadline);  // named: see bound_of in async/timeout.h
  if (!reached) detail::throw_cancelled();
}

asio::awaitable<void> Clock::sleep(Duration d) { co_await sleep_until(now() + d); }

std::shared_ptr<Clock> Clock::system() {
  // Never destroyed: a thread that runs on into the process's exit may still tell the time.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

int64_t SystemClock::wall_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<bool> SystemClock::wait_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void SystemClock::block_until(TimePoint deadline) { std::this_thread::sleep_until(deadline); }

namespace {

// The real clock's alarm: one timer, left set across disarm and re-arm while the
// deadline stays, so a park that a ring ends neither cancels nor sets a timer.
class SystemAlarm final : public Clock::Alarm {
 public:
  SystemAlarm(asio::any_io_executor ex, std::function<void()> fire)
      : s_(std::make_shared<State>(std::move(ex), std::move(fire))) {}
  // The timer goes with the state: a pending wait ends cancelled and finds nothing.
  ~SystemAlarm() override = default;
  void arm(Clock::TimePoint deadline) override {
    s_->armed = true;
    if (s_->waiting && s_->at == deadline) return;
    s_->at = deadline;
    s_->timer.expires_at(deadline);  // ends a pending wait for an older deadline
    s_->waiting = true;
    uint64_t gen = ++s_->gen;
    s_->timer.async_wait([weak = std::weak_ptr<State>(s_), gen](const boost::system::error_code& ec) {
      auto s = weak.lock();
      if (!s || gen != s->gen) return;  // the alarm is gone, or a later arm took over
      s->waiting = false;
      if (ec || !s->armed || !s->fire) return;
      s->armed = false;
      s->fire();
    });
  }
  void disarm() override { s_->armed = false; }

 private:
  struct State {
    State(asio::any_io_executor ex, std::function<void()> f) : timer(std::move(ex)), fire(std::move(f)) {}
    asio::steady_timer timer;  // its handlers run on the alarm's executor, as arm and disarm do
    std::function<void()> fire;
    Clock::TimePoint at;
    uint64_t gen = 0;
    bool armed = false, waiting = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace

std::unique_ptr<Clock::Alarm> SystemClock::make_alarm(asio::any_io_executor ex, std::function<void()> fire) {
  return std::make_unique<SystemAlarm>(std::move(ex), std::move(fire));
}

// An armed alarm is an entry among the sleepers, so tests see a parked task
// exactly as they see one in `sleep_until`.
struct VirtualAlarmState;

struct VirtualSleeper {
  std::optional<detail::Waiter> waiter;      // a coroutine in `sleep_until`
  std::shared_ptr<VirtualAlarmState> alarm;  // or an armed alarm
  uint64_t gen = 0;
  std::shared_ptr<bool> blocked;  // or a thread in `block_until`: set when it may go on
};

struct VirtualAlarmState {
  asio::any_io_executor ex;
  std::mutex m;  // taken after the clock's
  std::function<void()> fire;  // under `m`
  uint64_t gen = 0;            // under `m`: which arming a queued fire belongs to
  bool linked = false;         // under the clock's mutex: `entry` is in the sleepers
  std::multimap<Clock::TimePoint, VirtualSleeper>::iterator entry;
};

struct VirtualClock::State {
  mutable std::mutex m;
  mutable std::condition_variable sleepers_changed;
  TimePoint now{std::chrono::hours(1000)};
  TimePoint start{std::chrono::hours(1000)};
  int64_t wall_at_start = 0;
  std::multimap<TimePoint, VirtualSleeper> sleepers;

  // Under `m`: takes `it` out, waking its coroutine or queueing its alarm's fire.
  void wake_locked(std::multimap<TimePoint, VirtualSleeper>::iterator it, detail::Wakeups& w) {
    VirtualSleeper v = std::move(it->second);
    sleepers.erase(it);
    if (v.waiter) {
      v.waiter->wake_locked(w);
      return;
    }
    if (v.blocked) {
      *v.blocked = true;  // `advance` tells the threads once the time is set
      return;
    }
    v.alarm->linked = false;
    // Called on the alarm's executor, and only for the arming that is due: a
    // disarm or re-arm meanwhile drops it.
    w.add([a = v.alarm, gen = v.gen]() {
      asio::post(a->ex, [a, gen] {
        std::function<void()> fire;
        {
          std::lock_guard lk(a->m);
          if (a->gen == gen) fire = a->fire;
        }
        if (fire) fire();
      });
    });
  }
};

namespace {

class VirtualAlarm final : public Clock::Alarm {
 public:
  VirtualAlarm(std::shared_ptr<VirtualClock::State> clock, asio::any_io_executor ex, std::function<void()> fire);
  ~VirtualAlarm() override;
  void arm(Clock::TimePoint deadline) override;
  void disarm() override;

 private:
  void unlink_locked();
  std::shared_ptr<VirtualClock::State> c_;
  std::shared_ptr<VirtualAlarmState> a_;
};

}  // namespace

VirtualClock::VirtualClock(int64_t start_wall_ms) : s_(std::make_shared<State>()) {
  s_->wall_at_start = start_wall_ms;
}

VirtualClock::~VirtualClock() {
  detail::Wakeups w;
  std::lock_guard lk(s_->m);
  for (auto& [_, v] : s_->sleepers) {
    if (v.waiter) v.waiter->wake_locked(w, false);
    else if (v.blocked) *v.blocked = true;
    else v.alarm->linked = false;
  }
  s_->sleepers.clear();
  s_->sleepers_changed.notify_all();
}

int64_t VirtualClock::wall_ms() const {
  std::lock_guard lk(s_->m);
  return s_->wall_at_start + std::chrono::duration_cast<std::chrono::milliseconds>(s_->now - s_->start).count();
}

Clock::TimePoint VirtualClock::now() const {
  std::lock_guard lk(s_->m);
  return s_->now;
}

void VirtualClock::set_wall_ms(int64_t ms) {
  std::lock_guard lk(s_->m);
  s_->wall_at_start = ms - std::chrono::duration_cast<std::chrono::milliseconds>(s_->now - s_->start).count();
}

asio::awaitable<bool> VirtualClock::wait_until(TimePoint deadline) {
  auto s = s_;
  std::optional<detail::Waiter> waiter;
  {
    std::lock_guard lk(s->m);
    if (deadline <= s->now) co_return true;
    waiter.emplace(s->m, std::weak_ptr<void>(s));
    auto it = s->sleepers.emplace(deadline, VirtualSleeper{*waiter, nullptr, 0, nullptr});
    waiter->set_unlink([st = s.get(), it] {
      auto* s = st;
      s->sleepers.erase(it);
      s->sleepers_changed.notify_all();
    });
    s->sleepers_changed.notify_all();
  }
  bool woken = co_await waiter->wait();
  co_return woken;
}

void VirtualClock::block_until(TimePoint deadline) {
  auto s = s_;  // the state outlives the clock while this thread waits
  std::unique_lock lk(s->m);
  if (deadline <= s->now) return;
  auto woken = std::make_shared<bool>(false);
  s->sleepers.emplace(deadline, VirtualSleeper{std::nullopt, nullptr, 0, woken});
  s->sleepers_changed.notify_all();
  s->sleepers_changed.wait(lk, [&] { return *woken; });
}

void VirtualClock::advance(Duration d) {
  detail::Wakeups w;
  std::lock_guard lk(s_->m);
  TimePoint target = s_->now + d;
  while (!s_->sleepers.empty() && s_->sleepers.begin()->first <= target) {
    auto it = s_->sleepers.begin();
    s_->now = it->first;
    s_->wake_locked(it, w);
  }
  s_->now = target;
  s_->sleepers_changed.notify_all();
}

size_t VirtualClock::sleepers() const {
  std::lock_guard lk(s_->m);
  return s_->sleepers.size();
}

bool VirtualClock::wait_for_sleepers(size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lk(s_->m);
  return s_->sleepers_changed.wait_for(lk, real_timeout, [&] { return s_->sleepers.size() >= n; });
}

bool VirtualClock::wait_for_sleeper_until(TimePoint deadline, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lk(s_->m);
  return s_->sleepers_changed.wait_for(
      lk, real_timeout, [&] { return !s_->sleepers.empty() && s_->sleepers.begin()->first <= deadline; });
}

VirtualAlarm::VirtualAlarm(std::shared_ptr<VirtualClock::State> clock, asio::any_io_executor ex,
                           std::function<void()> fire)
    : c_(std::move(clock)), a_(std::make_shared<VirtualAlarmState>()) {
  a_->ex = std::move(ex);
  a_->fire = std::move(fire);
}

VirtualAlarm::~VirtualAlarm() {
  std::lock_guard lk(c_->m);
  unlink_locked();
  std::lock_guard alk(a_->m);
  a_->fire = nullptr;  // a fire already queued finds nothing to call
}

void VirtualAlarm::unlink_locked() {
  {
    std::lock_guard alk(a_->m);
    ++a_->gen;
  }
  if (!a_->linked) return;
  c_->sleepers.erase(a_->entry);
  a_->linked = false;
  c_->sleepers_changed.notify_all();
}

void VirtualAlarm::arm(Clock::TimePoint deadline) {
  detail::Wakeups w;
  std::lock_guard lk(c_->m);
  unlink_locked();
  uint64_t gen;
  {
    std::lock_guard alk(a_->m);
    gen = a_->gen;
  }
  a_->entry = c_->sleepers.emplace(deadline, VirtualSleeper{std::nullopt, a_, gen, nullptr});
  a_->linked = true;
  if (deadline <= c_->now) c_->wake_locked(a_->entry, w);
  c_->sleepers_changed.notify_all();
}

void VirtualAlarm::disarm() {
  std::lock_guard lk(c_->m);
  unlink_locked();
}

std::unique_ptr<Clock::Alarm> VirtualClock::make_alarm(asio::any_io_executor ex, std::function<void()> fire) {
  return std::make_unique<VirtualAlarm>(s_, std::move(ex), std::move(fire));
}

Interval::Interval(Clock& clock, Clock::Duration period, Missed missed)
    : clock_(clock), period_(period), missed_(missed), next_(clock.now()) {}

asio::awaitable<void> Interval::tick() {
  co_await clock_.sleep_until(next_);
  auto now = clock_.now();
  // A tick counts as late only beyond a small slack, so scheduler jitter
  // does not push a delay-mode schedule.
  if (missed_ == Missed::kDelay && now > next_ + std::chrono::milliseconds(5))
    next_ = now + period_;
  else
    next_ += period_;
}

}  // namespace base
