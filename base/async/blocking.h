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
// A worker that finishes a job watches the queue for a short while (tens of
// microseconds, at most two workers at a time) before it sleeps: work that
// comes in bursts, like a run of store reads, then starts without waking a
// sleeping thread. An idle pool uses no CPU.
//
// Thread safety: `run` may be called from any thread. Destruction waits for
// queued work to finish; work handed in after `join` runs on the caller.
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
  explicit BlockingPool(size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      std::function<void()> job = [&f] { f(); };
      co_await run_job(std::move(job));
    } else {
      std::optional<R> out;
      std::function<void()> job = [&f, &out] { out.emplace(f()); };
      co_await run_job(std::move(job));
      co_return std::move(*out);
    }
  }

  // Waits for queued work and stops the threads.
  void join();

  struct Impl;

 private:
  boost::asio::awaitable<void> run_job(std::function<void()> job);
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::async
