#include "base/async/doorbell.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/waiter.h"

namespace base::async {

namespace asio = boost::asio;

void Doorbell::ring() {
  std::shared_ptr<Sleep> s;
  {
    std::lock_guard lk(m_);
    rung_ = true;
    s = sleeping_;
  }
  if (s) stop(s, asio::cancellation_type::terminal);
}

void Doorbell::clear() {
  std::lock_guard lk(m_);
  rung_ = false;
}

void Doorbell::stop(const std::shared_ptr<Sleep>& s, asio::cancellation_type type) {
  // On the sleep's executor, where it also ends: the signal is never used concurrently,
  // and never after the sleep is over.
  asio::defer(s->ex, [s, type] {
    if (!s->done) s->stop.emit(type);
  });
}

asio::awaitable<void> Doorbell::sleep(Clock& clock, Clock::TimePoint deadline, std::shared_ptr<Sleep> s) {
  try {
    co_await clock.sleep_until(deadline);
  } catch (...) {
    // Ended by a ring or by the waiter's cancellation: the waiter tells them apart.
  }
  s->done = true;
}

asio::awaitable<void> Doorbell::wait_until(Clock& clock, Clock::TimePoint deadline) {
  auto s = std::make_shared<Sleep>();
  s->ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lk(m_);
    if (rung_) {
      rung_ = false;
      co_return;
    }
    sleeping_ = s;
  }
  // The waiting task's own cancellation ends the sleep as well.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  auto outer = cs.slot();
  if (outer.is_connected()) outer.assign([s](asio::cancellation_type type) { stop(s, type); });
  auto done = asio::bind_cancellation_slot(s->stop.slot(), asio::use_awaitable);
  auto body = sleep(clock, deadline, s);
  co_await asio::co_spawn(s->ex, std::move(body), done);
  if (outer.is_connected()) outer.clear();
  {
    std::lock_guard lk(m_);
    sleeping_.reset();
    rung_ = false;
  }
  if (co_await base::detail::cancellation_requested()) base::detail::throw_cancelled();
}

}  // namespace base::async
