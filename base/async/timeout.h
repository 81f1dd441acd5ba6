#pragma once
// Bounded waits: `co_await with_timeout(clock, 2s, task.join())`.
//
// The operation races a sleep on `clock`; when the sleep wins, the operation
// is cancelled and nothing is returned. Only race operations that consume
// nothing when they lose (`ready()`, `changed()`, `cancelled()`, `join()`,
// `acquire()`, a one-shot reply, timers); see channel.h.
//
// The race runs on a strand of its own, so it is safe from coroutines on a
// multi-threaded executor without a strand (Asio's cancellation slots are not
// thread-safe, and the two sides of a bare `||` may finish on two threads).
// Cancelling the caller cancels the race, also when the race has just ended.
//
// Heavy header (Asio's awaitable operators): include it only where used.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"

namespace base::async {

namespace detail {
// The bound of a race. Losing to the operation, the usual case, ends it
// quietly; only a cancellation from the caller, before the operation finished,
// throws, as a cancelled sleep does. A bound that lost every call by throwing
// cost an exception and its unwinding per call.
inline boost::asio::awaitable<bool> bound_of(Clock& clock, Clock::Duration bound, const bool& op_done) {
  // Named: g++ 12 destroys an awaitable awaited inside a condition twice.
  bool reached = co_await clock.wait_for(bound);
  if (reached) co_return true;
  if (!op_done) base::detail::throw_cancelled();
  co_return false;
}
template <typename T>
boost::asio::awaitable<T> noting_end(boost::asio::awaitable<T> op, bool& done) {
  T v = co_await std::move(op);
  done = true;
  co_return v;
}
inline boost::asio::awaitable<void> noting_end(boost::asio::awaitable<void> op, bool& done) {
  co_await std::move(op);
  done = true;
}

template <typename T>
boost::asio::awaitable<std::optional<T>> race_timeout(Clock& clock, Clock::Duration bound,
                                                      boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::exception_ptr first;
  bool done = false;
  try {
    auto r = co_await (noting_end(std::move(op), done) || bound_of(clock, bound, done));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
  } catch (const boost::asio::multiple_exceptions& e) {
    first = e.first_exception();  // both sides were cancelled: report it as one
  }
  std::rethrow_exception(first);
}
inline boost::asio::awaitable<bool> race_timeout_void(Clock& clock, Clock::Duration bound,
                                                      boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::exception_ptr first;
  bool done = false;
  try {
    auto r = co_await (noting_end(std::move(op), done) || bound_of(clock, bound, done));
    co_return r.index() == 0;
  } catch (const boost::asio::multiple_exceptions& e) {
    first = e.first_exception();  // both sides were cancelled: report it as one
  }
  std::rethrow_exception(first);
}

}  // namespace detail

// Runs `task` on `strand` and waits for it: the one way to await a task on a
// strand of its own (a bare `co_await co_spawn(strand, …, use_awaitable)` is
// not safe). The caller's cancellation is forwarded by hand: Asio's own
// forwarding posts an emit holding a raw pointer to a signal that is freed as
// soon as the task completes, so a cancellation that arrives as the task ends
// would emit on freed memory. Here every posted emit owns the signal it emits on.
// `strand`: a strand, typed or one `strand_of` made.
template <typename T, typename Strand>
boost::asio::awaitable<T> run_on(Strand strand, boost::asio::awaitable<T> task) {
  auto sig = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    // Cleared (and dropped) when the wait below completes.
    caller.assign([sig, strand](boost::asio::cancellation_type_t type) {
      boost::asio::post(strand, [sig, type] { sig->emit(type); });
    });
  }
  auto token = boost::asio::bind_cancellation_slot(sig->slot(), boost::asio::use_awaitable);
  co_return co_await boost::asio::co_spawn(strand, std::move(task), std::move(token));
}

// True when `op` finished within `bound`.
inline boost::asio::awaitable<bool> with_timeout(Clock& clock, Clock::Duration bound,
                                                 boost::asio::awaitable<void> op) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto race = detail::race_timeout_void(clock, bound, std::move(op));
  co_return co_await run_on(std::move(strand), std::move(race));
}

// The result of `op`, or nothing when `bound` elapsed first.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::Duration bound,
                                                      boost::asio::awaitable<T> op) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto race = detail::race_timeout<T>(clock, bound, std::move(op));
  co_return co_await run_on(std::move(strand), std::move(race));
}

}  // namespace base::async
