#pragma once
// A pool of threads for blocking work (SQLite, file walks, probes), awaited
// from coroutines without blocking the runtime's threads.
//
//   BlockingPool pool(4);
//   auto rows = co_await pool.run([&] { return db.query(...); });
//
// The function runs on a pool thread; the coroutine resumes on its own
// executor with the result, or with the function's exception rethrown. Work
// cannot be cancelled once queued: a cancelled coroutine still waits for it,
// so references the function captures stay valid.
//
// A worker that finishes a job watches the queue for a short while (150 us by
// default, at most two workers at a time) before it sleeps, when jobs come in
// bursts: work like a run of store reads then starts without waking a
// sleeping thread. An idle pool uses no CPU.
//
// Thread safety: `run` may be called from any thread. Destruction waits for
// queued work to finish; work handed in after `join` runs on the caller.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace base::async {

class BlockingPool {
 public:
  // How long a worker that has just finished watches for the next job, and how
  // many watch at once: long enough to catch the next call of a caller that
  // awaits one job after another (a wake-up of a sleeping thread costs
  // 50-150 us on a busy machine), short enough to cost little when wasted.
  struct Watch {
    std::chrono::microseconds length{150};
    size_t watchers = 2;
  };
  explicit BlockingPool(size_t threads);
  BlockingPool(size_t threads, Watch watch);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    return run_with(std::move(f), false);
  }

  // The same, for work that mostly ends within tens of microseconds (a store
  // read or write): the caller's thread also looks for the result, between
  // its other handlers, until 100 us after a worker took the job and at most
  // 250 us in all, so a quick result is taken there without waking a sleeping
  // thread. A longer job costs the caller's thread that look and then
  // completes as with `run`.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_short(F f) {
    return run_with(std::move(f), true);
  }

  // Waits for queued work and stops the threads.
  void join();

  struct Impl;

 private:
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_with(F f, bool look) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      std::function<void()> job = [&f] { f(); };
      co_await run_job(std::move(job), look);
    } else {
      std::optional<R> out;
      std::function<void()> job = [&f, &out] { out.emplace(f()); };
      co_await run_job(std::move(job), look);
      co_return std::move(*out);
    }
  }
  boost::asio::awaitable<void> run_job(std::function<void()> job, bool look);
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::async
