#pragma once
// Bounded waits: `co_await with_timeout(clock, 2s, task.join())`.
//
// The operation races a sleep on `clock`; when the sleep wins, the operation
// is cancelled and nothing is returned. Only race operations that consume
// nothing when they lose (`ready()`, `changed()`, `cancelled()`, `join()`,
// `acquire()`, timers); see channel.h.
//
// Heavy header (Asio's awaitable operators): include it only where used.
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.h"

namespace base::async {

// True when `op` finished within `bound`.
inline boost::asio::awaitable<bool> with_timeout(Clock& clock, Clock::Duration bound,
                                                 boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep(bound));
  co_return r.index() == 0;
}

// The result of `op`, or nothing when `bound` elapsed first.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::Duration bound,
                                                      boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep(bound));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

}  // namespace base::async
