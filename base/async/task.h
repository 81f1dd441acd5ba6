#pragma once
// Spawned coroutines that can be aborted and awaited, and a tracker that
// waits for a group of them with a bound.
//
//   Task t = base::async::spawn(ex, gc_loop(...));
//   t.abort();                                 // terminal cancellation, delivered on the task's strand
//   bool ended = co_await t.join_for(clock, 2s);
//
// Each task runs on its own strand of `ex`, so `abort()` from any thread is
// delivered safely. An exception that escapes the body (other than the
// cancellation that `abort()` causes) ends the task; it is kept in `failure()`
// and written to standard error, never rethrown across threads.
//
// `TaskTracker`: `spawn` adds a task; `close()` says no more will come;
// `wait()` completes once closed and every tracked task has ended.
//
// Thread safety: all members may be called from any thread.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace base::async {

// A new strand of `ex`, typed on the concrete executor behind `ex` where it is an
// io_context's or a thread pool's: a strand over `any_io_executor` asks its inner
// executor for its blocking property at every handler it runs, and through the
// type-erased executor that query allocates.
boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& ex);
// True when the caller runs inside `ex`, a strand `strand_of` made (or one over
// `any_io_executor`); false for any other executor.
bool running_in(const boost::asio::any_io_executor& ex);

class Task {
 public:
  Task() = default;
  // Asks the body to stop: its current (and later) waits end with operation_aborted.
  void abort() const;
  bool done() const;
  // Completes when the body has ended; consumes nothing, so it may be raced.
  boost::asio::awaitable<void> join() const;
  // True when the body ended within `bound`.
  boost::asio::awaitable<bool> join_for(Clock& clock, Clock::Duration bound) const;
  // The exception that ended the body, if any (an abort's cancellation is not one).
  std::optional<Error> failure() const;
  explicit operator bool() const { return s_ != nullptr; }

  struct State;

 private:
  friend Task spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
  friend class TaskTracker;
  std::shared_ptr<State> s_;
};

Task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

class TaskTracker {
 public:
  explicit TaskTracker(boost::asio::any_io_executor ex);
  ~TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  Task spawn(boost::asio::awaitable<void> body);
  void close();
  void abort_all();
  // Tasks still running.
  size_t active() const;
  // Completes once closed and every tracked task has ended.
  boost::asio::awaitable<void> wait() const;
  // Same, bounded: true when everything ended in time.
  boost::asio::awaitable<bool> wait_for(Clock& clock, Clock::Duration bound) const;

  struct State;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> s_;
};

}  // namespace base::async
