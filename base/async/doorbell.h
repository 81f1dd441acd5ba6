#pragma once
// One wake-up for a task that waits on several channels and a deadline at once.
//
//   auto bell = std::make_shared<Doorbell>();
//   cmds.ring_on_send(bell);
//   events.ring_on_send(bell);
//   while (nothing_to_do()) co_await bell->wait_until(clock, deadline);
//   bell->stop();   // on the waiting task's executor, before it ends
//
// Channels ring it when a message arrives or their last sender goes. A ring while
// nobody waits is kept for the next wait, so none is lost; a wait may therefore
// end with nothing new, and the caller looks again. Racing one `ready()` per
// source with `||` gives the same, but starts and ends a task per source on every
// wait, each end a hop through the executor: at thousands of messages a second
// that is most of a message's trip.
//
// A parked wait is one waiter, woken by the first ring; the bell keeps it from
// one wait to the next, so a wait allocates nothing and, after its first, does
// not list itself again for its context's shutdown. The deadline is a clock
// alarm (see `Clock::make_alarm`): on the real clock its timer stays set while the
// deadline stays the same, so a wait that a ring ends costs no timer; on the
// virtual clock the parked wait is a sleeper, as `sleep_until` would be.
//
// A parked wait resumes as `resume` says (see `base::detail::Resume`): posted by
// default; `defer` keeps a waiter that a task on the same context rings on that
// thread, with no other thread woken for it; `dispatch` lets a ring that holds no
// lock run the waiter there and then.
//
// Thread safety: `ring` from any thread. One task at a time waits, on a strand or
// a single-threaded executor, and calls `stop` there; cancelling that task ends
// its wait (`system_error(operation_aborted)`).
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/waiter.h"

namespace base::async {

class Doorbell : public std::enable_shared_from_this<Doorbell> {
 public:
  using Resume = base::detail::Resume;
  explicit Doorbell(Resume resume = Resume::post) : resume_(resume) {}
  void ring();
  // The same, with the resumption added to `w` (for a caller holding its own lock),
  // resumed as `how` says instead of the bell's own way when given.
  void ring(base::detail::Wakeups& w, std::optional<Resume> how = std::nullopt);
  // Completes at the first ring since the last wait ended, or at `deadline`.
  boost::asio::awaitable<void> wait_until(Clock& clock, Clock::TimePoint deadline);
  // True while a wait is parked and no ring has come for it: the waiting task has
  // nothing to do that this bell was told of.
  bool parked() {
    std::lock_guard lk(m_);
    return parked_;
  }
  // Drops the alarm; a later wait makes a new one.
  void stop() { alarm_.reset(); }

 private:
  const Resume resume_;
  std::mutex m_;
  bool rung_ = false;
  bool parked_ = false;  // `waiter_` holds a wait
  std::optional<base::detail::Waiter> waiter_;  // made at the first wait, then rearmed
  std::unique_ptr<Clock::Alarm> alarm_;  // the waiting task's alone
  Clock* alarm_clock_ = nullptr;
};

}  // namespace base::async
