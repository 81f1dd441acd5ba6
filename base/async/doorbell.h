#pragma once
// One wake-up for a task that waits on several channels and a deadline at once.
//
//   auto bell = std::make_shared<Doorbell>();
//   cmds.ring_on_send(bell);
//   events.ring_on_send(bell);
//   bell->clear();
//   if (nothing_to_do()) co_await bell->wait_until(clock, deadline);
//
// Channels ring it when a message arrives or their last sender goes. A ring while
// nobody waits is kept for the next wait, so none is lost; a wait may therefore
// end with nothing new, and the caller looks again. `clear` drops a kept ring
// before the caller looks. Racing one `ready()` per source with `||` gives the
// same, but starts a task per source for every wait and hops threads to end the
// losers before the winner runs: on a busy machine that is most of an event's trip.
//
// The deadline's sleep runs as a task of its own on the waiter's executor and is
// ended from there, so a ring from any thread never touches it concurrently.
//
// Thread safety: `ring` from any thread. One task at a time waits, on a strand
// or a single-threaded executor; cancelling that task ends the wait
// (`system_error(operation_aborted)`).
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/clock.h"

namespace base::async {

class Doorbell {
 public:
  void ring();
  void clear();
  // Completes at the first ring since the last wait or `clear`, or at `deadline`.
  boost::asio::awaitable<void> wait_until(Clock& clock, Clock::TimePoint deadline);

 private:
  struct Sleep {
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_signal stop;  // used on `ex` only
    bool done = false;                      // on `ex` only: the sleep has ended
  };
  static boost::asio::awaitable<void> sleep(Clock& clock, Clock::TimePoint deadline, std::shared_ptr<Sleep> s);
  static void stop(const std::shared_ptr<Sleep>& s, boost::asio::cancellation_type type);

  std::mutex m_;
  bool rung_ = false;
  std::shared_ptr<Sleep> sleeping_;
};

}  // namespace base::async
