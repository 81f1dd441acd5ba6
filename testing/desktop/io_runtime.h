#pragma once
// One io runtime on its own thread for a desktop test, and the calls that run a
// coroutine on it and wait for it with a deadline.
//
// A fixture keeps it as a base or an early member and calls `stop()` at the end
// of its destructor's body, so the runtime ends before the fixture's other
// members (kernel, clients, fakes) go.
//
// Thread safety: `run` and `start` may be called from any thread but the
// runtime's own; `stop` once, from the fixture.
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/support/support.h"

namespace desktop_fakes {

class IoRuntime {
 public:
  IoRuntime() : work_(boost::asio::make_work_guard(io_)) {
    runner_ = std::thread([this] { io_.run(); });
  }
  ~IoRuntime() { stop(); }
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  void stop() {
    if (!runner_.joinable()) return;
    work_.reset();
    io_.stop();
    runner_.join();
  }

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // A coroutine's value held in an optional, so values that cannot be
  // default-made pass through a future.
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
  }
  template <typename T>
  std::future<std::optional<T>> start(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, wrap(std::move(op)), boost::asio::use_future);
  }
  std::future<void> start(boost::asio::awaitable<void> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
  }
  template <typename T>
  T run(boost::asio::awaitable<T> op, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return std::move(*corvane_testing::get_within(start(std::move(op)), bound));
  }
  void run(boost::asio::awaitable<void> op, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    corvane_testing::get_within(start(std::move(op)), bound);
  }

 protected:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
};

}  // namespace desktop_fakes
