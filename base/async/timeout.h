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
// Cancelling the caller cancels the race.
//
// Heavy header (Asio's awaitable operators): include it only where used.
#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"

namespace base::async {

namespace detail {
template <typename T>
boost::asio::awaitable<std::optional<T>> race_timeout(Clock& clock, Clock::Duration bound,
                                                      boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::exception_ptr first;
  try {
    auto r = co_await (std::move(op) || clock.sleep(bound));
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
  try {
    auto r = co_await (std::move(op) || clock.sleep(bound));
    co_return r.index() == 0;
  } catch (const boost::asio::multiple_exceptions& e) {
    first = e.first_exception();  // both sides were cancelled: report it as one
  }
  std::rethrow_exception(first);
}
}  // namespace detail

// True when `op` finished within `bound`.
inline boost::asio::awaitable<bool> with_timeout(Clock& clock, Clock::Duration bound,
                                                 boost::asio::awaitable<void> op) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto race = detail::race_timeout_void(clock, bound, std::move(op));
  co_return co_await boost::asio::co_spawn(strand, std::move(race), boost::asio::use_awaitable);
}

// The result of `op`, or nothing when `bound` elapsed first.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::Duration bound,
                                                      boost::asio::awaitable<T> op) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto race = detail::race_timeout<T>(clock, bound, std::move(op));
  co_return co_await boost::asio::co_spawn(strand, std::move(race), boost::asio::use_awaitable);
}

}  // namespace base::async
