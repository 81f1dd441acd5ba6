/*
 * Lets the alarm ring early: a ring compares the clock with the stored limit, then either arms
 * again or runs the callback.
 */
#include "runner/hub/time_limit.h"

namespace runner::hub {

using TimePoint = base::Clock::TimePoint;

struct TimeLimit::State {
  State(base::Clock& c, std::function<void()> e) : clock(c), expire(std::move(e)) {}
  base::Clock& clock;
  std::function<void()> expire;  // empty once stopped
  std::unique_ptr<base::Clock::Alarm> alarm;
  TimePoint limit = TimePoint::max(), fires = TimePoint::max();
};

TimeLimit::TimeLimit(base::Clock& clock, boost::asio::any_io_executor ex, std::function<void()> expire)
    : st_(std::make_shared<State>(clock, std::move(expire))) {
  // The state owns the alarm, so a strong pointer captured here could keep the state alive through
  // itself.
  st_->alarm = clock.make_alarm(std::move(ex), [weak = std::weak_ptr<State>(st_)] {
    if (auto st = weak.lock()) fired(st);
  });
}

void TimeLimit::after(base::Clock::Duration d) {
  st_->limit = st_->clock.now() + d;
  if (st_->limit < st_->fires) arm(st_);
}

void TimeLimit::none() { st_->limit = TimePoint::max(); }

void TimeLimit::stop() {
  st_->expire = nullptr;
  st_->alarm->disarm();
}

void TimeLimit::arm(const std::shared_ptr<State>& st) {
  st->fires = st->limit;
  st->alarm->arm(st->limit);
}

void TimeLimit::fired(const std::shared_ptr<State>& st) {
  if (!st->expire) return;
  // Nothing is pending now, so the next `after` has to arm.
  st->fires = TimePoint::max();
  if (st->limit == TimePoint::max()) return;
  // Set at 0 s for 30 and moved at 10 s to 40, it rings at 30 and arms for 40.
  if (st->clock.now() < st->limit) return arm(st);
  st->expire();
}

}  // namespace runner::hub
