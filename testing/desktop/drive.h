#pragma once
// Runs a coroutine to its end on an io_context that the calling thread drives
// (no runtime thread: the test's clock and fakes are touched only from it).
//
// The context runs in short slices until the coroutine is done; past `bound` in
// real time the test fails and the process aborts, since a coroutine that never
// ends would otherwise hang the suite with its frame still holding the fixture.
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace desktop_fakes {

// The value held in an optional, so values that cannot be default-made pass
// through a future; `void` becomes `true`.
template <class T>
boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> aw) {
  co_return std::optional<T>(co_await std::move(aw));
}
inline boost::asio::awaitable<bool> wrapped(boost::asio::awaitable<void> aw) {
  co_await std::move(aw);
  co_return true;
}

template <class T>
T drive(boost::asio::io_context& io, boost::asio::awaitable<T> aw,
        std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  auto f = boost::asio::co_spawn(io, wrapped(std::move(aw)), boost::asio::use_future);
  auto end = std::chrono::steady_clock::now() + bound;
  while (f.wait_for(0ms) != std::future_status::ready) {
    io.restart();
    io.run_for(2ms);
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
  }
  if constexpr (std::is_void_v<T>) {
    f.get();
  } else {
    return std::move(*f.get());
  }
}

}  // namespace desktop_fakes
