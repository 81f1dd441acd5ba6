#include "base/clock.h"

#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace base {
namespace asio = boost::asio;

asio::awaitable<void> Clock::sleep(Duration d) { co_await sleep_until(now() + d); }

std::shared_ptr<Clock> Clock::system() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

int64_t SystemClock::wall_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemClock::sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

struct VirtualClock::State {
  mutable std::mutex m;
  mutable std::condition_variable sleepers_changed;
  TimePoint now{std::chrono::hours(1000)};
  TimePoint start{std::chrono::hours(1000)};
  int64_t wall_at_start = 0;
  std::multimap<TimePoint, detail::Waiter> sleepers;
};

VirtualClock::VirtualClock(int64_t start_wall_ms) : s_(std::make_shared<State>()) {
  s_->wall_at_start = start_wall_ms;
}

VirtualClock::~VirtualClock() {
  detail::Wakeups w;
  std::lock_guard lk(s_->m);
  for (auto& [_, waiter] : s_->sleepers) waiter.wake_locked(w, false);
  s_->sleepers.clear();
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

asio::awaitable<void> VirtualClock::sleep_until(TimePoint deadline) {
  auto s = s_;
  std::optional<detail::Waiter> waiter;
  {
    std::lock_guard lk(s->m);
    if (deadline <= s->now) co_return;
    waiter.emplace(s->m, std::weak_ptr<void>(s));
    auto it = s->sleepers.emplace(deadline, *waiter);
    waiter->set_unlink([st = s.get(), it] {
      auto* s = st;
      s->sleepers.erase(it);
      s->sleepers_changed.notify_all();
    });
    s->sleepers_changed.notify_all();
  }
  if (!co_await waiter->wait())
    throw boost::system::system_error(asio::error::operation_aborted);
}

void VirtualClock::advance(Duration d) {
  detail::Wakeups w;
  std::lock_guard lk(s_->m);
  TimePoint target = s_->now + d;
  while (!s_->sleepers.empty() && s_->sleepers.begin()->first <= target) {
    auto it = s_->sleepers.begin();
    s_->now = it->first;
    auto waiter = it->second;
    s_->sleepers.erase(it);
    waiter.wake_locked(w);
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
