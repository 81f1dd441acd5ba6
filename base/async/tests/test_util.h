#pragma once
// Helpers for the async tests: run coroutines on a real multi-threaded pool.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/support/support.h"

namespace kit_test {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each coroutine runs on its own strand of the pool: a coroutine that races
// waits with `||` must not have its operands complete on two threads at once.
template <typename T>
std::future<T> start(asio::thread_pool& pool, asio::awaitable<T> aw) {
  return asio::co_spawn(asio::make_strand(pool), std::move(aw), asio::use_future);
}

// Spawns a coroutine lambda; co_spawn keeps the lambda (and its captures)
// alive for the coroutine's whole life, unlike `[&]() -> awaitable<T> {...}()`.
template <typename F>
auto start_fn(asio::thread_pool& pool, F f) {
  return asio::co_spawn(asio::make_strand(pool), std::move(f), asio::use_future);
}

template <typename T>
bool ready(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

using corvane_testing::eventually;
using corvane_testing::get_within;

// Returns once every handler already queued on `strand` has run: a coroutine
// there has gone as far as it can, and a wake-up already sent to it has landed.
template <typename Strand>
void settle(const Strand& strand) {
  auto done = asio::post(strand, asio::use_future);
  get_within(done, std::chrono::milliseconds(60000), "the strand's queued handlers");
}

}  // namespace kit_test
