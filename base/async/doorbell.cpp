#include "base/async/doorbell.h"

#include "base/async/channel.h"

#include <boost/asio/this_coro.hpp>

namespace base::async {

namespace asio = boost::asio;

void detail::ring_doorbell(Doorbell& bell, base::detail::Wakeups& w, std::optional<base::detail::Resume> how) {
  bell.ring(w, how);
}

void Doorbell::ring() {
  base::detail::Wakeups w;
  ring(w);
}

void Doorbell::ring(base::detail::Wakeups& w, std::optional<Resume> how) {
  std::lock_guard lk(m_);
  if (parked_) {
    if (how) waiter_->set_resume(*how);
    // The parked wait takes this ring; none is kept for the next.
    waiter_->wake_locked(w);
    parked_ = false;
    return;
  }
  rung_ = true;
}

asio::awaitable<void> Doorbell::wait_until(Clock& clock, Clock::TimePoint deadline) {
  if (!alarm_ || alarm_clock_ != &clock) {
    auto ex = co_await asio::this_coro::executor;
    std::weak_ptr<Doorbell> weak = weak_from_this();
    alarm_ = clock.make_alarm(ex, [weak] {
      if (auto b = weak.lock()) b->ring();
    });
    alarm_clock_ = &clock;
  }
  {
    std::lock_guard lk(m_);
    if (rung_) {
      rung_ = false;
      co_return;
    }
    // Only the waiting task replaces or rearms the waiter, and one task waits at a
    // time: outside the lock it may use it; a ring only wakes it, under the lock.
    if (!waiter_) waiter_.emplace(m_, weak_from_this());
    waiter_->rearm_locked();
    waiter_->set_resume(resume_);
    waiter_->set_unlink([this] { parked_ = false; });
    parked_ = true;
  }
  // Armed once parked: a deadline already due rings at once.
  alarm_->arm(deadline);
  bool woken = co_await waiter_->wait();
  if (alarm_) alarm_->disarm();
  if (!woken) base::detail::throw_cancelled();
}

}  // namespace base::async
