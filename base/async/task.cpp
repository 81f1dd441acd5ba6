/*
 * Runs coroutines as tasks, each on a strand of its own, and tracks groups of them. `start` gives
 * a task a shared state that its completion handler keeps alive; `finish` records the outcome
 * there, wakes the joiners, then runs the tracker's hook. `abort` posts to the strand, since the
 * cancellation signal is used there alone. A tracker lists its unfinished tasks, and its waits
 * complete once it is closed and that list is empty.
 */
#include "base/async/task.h"

#include <cstdio>
#include <list>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/timeout.h"
#include "base/log.h"
#include "base/waiter.h"

namespace base::async {
namespace asio = boost::asio;
using base::detail::Waiter;
using base::detail::Wakeups;

namespace {
// `target` matches the exact stored type, so each property variant of an executor needs its own
// probe. On a match the strand wraps the concrete executor instead of the type-erased one.
template <typename Concrete>
bool strand_on(const asio::any_io_executor& ex, asio::any_io_executor& out) {
  const auto* c = ex.target<Concrete>();
  if (c) out = asio::make_strand(*c);
  return c != nullptr;
}
}  // namespace

// `running_in` probes for the strand types made here, the fallback included. A type added here
// must be added there as well, or it will answer false for those strands.
asio::any_io_executor strand_of(const asio::any_io_executor& ex) {
  using Io = asio::io_context::executor_type;
  using Pool = asio::thread_pool::executor_type;
  asio::any_io_executor out;
  if (strand_on<Io>(ex, out) || strand_on<decltype(asio::require(std::declval<Io>(), asio::execution::outstanding_work.tracked))>(ex, out) ||
      strand_on<Pool>(ex, out) || strand_on<decltype(asio::require(std::declval<Pool>(), asio::execution::outstanding_work.tracked))>(ex, out))
    return out;
  return asio::make_strand(ex);
}

namespace {
// `found` tells a strand of another type from a matching strand that is not running on this
// thread; both return false.
template <typename Inner>
bool in_strand_over(const asio::any_io_executor& ex, bool& found) {
  const auto* s = ex.target<asio::strand<Inner>>();
  if (s) found = true;
  return s && s->running_in_this_thread();
}
}  // namespace

// Probes stop at the first type that matches: for a `Pool` strand idle on this thread, the first
// two miss, the third sets `found`, and the rest are skipped. An executor that is none of these
// strands gives false, even on a thread of its own context.
bool running_in(const asio::any_io_executor& ex) {
  using Io = asio::io_context::executor_type;
  using Pool = asio::thread_pool::executor_type;
  using IoTracked = decltype(asio::require(std::declval<Io>(), asio::execution::outstanding_work.tracked));
  using PoolTracked = decltype(asio::require(std::declval<Pool>(), asio::execution::outstanding_work.tracked));
  bool found = false;
  return in_strand_over<Io>(ex, found) || (!found && in_strand_over<IoTracked>(ex, found)) ||
         (!found && in_strand_over<Pool>(ex, found)) || (!found && in_strand_over<PoolTracked>(ex, found)) ||
         (!found && in_strand_over<asio::any_io_executor>(ex, found));
}

// `m` guards `done`, `waiting` and `failure`; `aborted` and `signal` rely on the strand instead.
struct Task::State {
  std::mutex m;
  bool done = false;
  std::list<Waiter> waiting;
  std::optional<Error> failure;
  std::function<void()> on_done;  // the tracker's bookkeeping
  asio::any_io_executor strand;  // see `strand_of`
  asio::cancellation_signal signal;  // used only on the strand
  bool aborted = false;              // on the strand

  explicit State(const asio::any_io_executor& ex) : strand(strand_of(ex)) {}

  // `e` is null when the body returned normally. An `operation_aborted` error counts as a normal
  // end only after `abort()`; without one it is recorded as a failure like any other.
  void finish(std::exception_ptr e) {
    std::optional<Error> failure_now;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        if (!(aborted && se.code() == asio::error::operation_aborted)) failure_now = Error::from_current_exception();
      } catch (const asio::multiple_exceptions& me) {
        // A bare `||` whose sides were all cancelled by the abort.
        try {
          std::rethrow_exception(me.first_exception());
        } catch (const boost::system::system_error& se) {
          if (!(aborted && se.code() == asio::error::operation_aborted)) failure_now = Error::from_current_exception();
        } catch (...) {
          failure_now = Error::from_current_exception();
        }
      } catch (...) {
        failure_now = Error::from_current_exception();
      }
    }
    // Logged before `done` is set, so the entry is written before a joiner can see the task as
    // finished.
    if (failure_now) base::log::write("ERROR", "task", "task failed: " + failure_now->chain());
    std::function<void()> done_hook;
    {
      Wakeups w;
      std::lock_guard lk(m);
      done = true;
      failure = std::move(failure_now);
      for (auto& wt : waiting) wt.wake_locked(w);
      waiting.clear();
      // Moved out to be called after the unlock, because the hook takes the tracker's mutex.
      // Joiners are woken before it runs, so the tracker may still count a task whose `join()` has
      // completed.
      done_hook = std::move(on_done);
    }
    // Drops whatever cancellation handler is installed, which would otherwise stay as long as a
    // `Task` handle keeps this state.
    signal.slot().clear();
    if (done_hook) done_hook();
  }
};

namespace {

// co_spawn dispatches: called from a runtime thread it would run the body
// inline up to its first suspension, inside the caller (and inside the
// tracker's lock). A post first keeps every start off the caller's stack.
asio::awaitable<void> after_a_post(asio::awaitable<void> body) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_await std::move(body);
}

std::shared_ptr<Task::State> start(const asio::any_io_executor& ex, asio::awaitable<void> body,
                                   std::function<void()> on_done) {
  auto s = std::make_shared<Task::State>(ex);
  // Must be set before `co_spawn`, as the body may finish on another thread before this function
  // returns.
  s->on_done = std::move(on_done);
  // The captured `s` keeps the state, and with it the signal whose slot is bound below, alive
  // until the body ends, even if every `Task` handle is dropped.
  auto handler = [s](std::exception_ptr e) { s->finish(e); };
  auto posted = after_a_post(std::move(body));
  asio::co_spawn(s->strand, std::move(posted), asio::bind_cancellation_slot(s->signal.slot(), handler));
  return s;
}

}  // namespace

Task spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  Task t;
  t.s_ = start(ex, std::move(body), nullptr);
  return t;
}

// Returns before the task has stopped; use `join()` to wait for that. Aborting a finished task
// does nothing.
void Task::abort() const {
  if (!s_) return;
  auto s = s_;
  asio::post(s->strand, [s] {
    {
      std::lock_guard lk(s->m);
      if (s->done) return;
    }
    // Set before the emit, which may run cancellation handlers inline, so that `finish` can tell
    // this abort from an unrelated `operation_aborted`.
    s->aborted = true;
    s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::done() const {
  // A default-constructed `Task` counts as finished, without failure.
  if (!s_) return true;
  std::lock_guard lk(s_->m);
  return s_->done;
}

std::optional<Error> Task::failure() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->m);
  return s_->failure;
}

// Does not rethrow what the body threw; ask `failure()` for that. Cancelling the join ends this
// wait and leaves the task running.
asio::awaitable<void> Task::join() const {
  if (!s_) co_return;
  auto s = s_;
  std::optional<Waiter> waiter;
  {
    std::lock_guard lk(s->m);
    if (s->done) co_return;
    waiter.emplace(s->m, std::weak_ptr<void>(s));
    auto it = s->waiting.insert(s->waiting.end(), *waiter);
    waiter->set_unlink([st = s.get(), it] { st->waiting.erase(it); });
  }
  if (!co_await waiter->wait()) base::detail::throw_cancelled();
}

asio::awaitable<bool> Task::join_for(Clock& clock, Clock::Duration bound) const {
  // A finished task answers true without any timeout being set up.
  if (done()) co_return true;
  co_return co_await with_timeout(clock, bound, join());
}

struct TaskTracker::State {
  std::mutex m;
  bool closed = false;
  std::list<std::shared_ptr<Task::State>> tasks;
  std::list<Waiter> waiting;

  void wake_if_idle_locked(Wakeups& w) {
    // Both conditions matter: after a close with two tasks running, the first to end leaves one
    // listed and wakes nobody, and the second wakes the waits.
    if (!closed || !tasks.empty()) return;
    for (auto& wt : waiting) wt.wake_locked(w);
    waiting.clear();
  }
};

TaskTracker::TaskTracker(asio::any_io_executor ex) : ex_(std::move(ex)), s_(std::make_shared<State>()) {}

TaskTracker::~TaskTracker() = default;

// `closed` is not consulted: a task spawned after `close()` is listed too, and a later `wait()`
// waits for it.
Task TaskTracker::spawn(asio::awaitable<void> body) {
  // Weak, so an unfinished task does not keep the tracker's state alive through its own hook.
  std::weak_ptr<State> weak = s_;
  // Held while the task starts: the body begins on its strand (never inline),
  // so its end-of-task hook waits here until the entry is filled in.
  std::lock_guard lk(s_->m);
  // The hook needs its iterator before the task exists, hence the null placeholder.
  auto it = s_->tasks.insert(s_->tasks.end(), nullptr);
  auto on_done = [weak, it] {
    // Declared before the lock guard, so the mutex outlives the guard even if this is the last
    // reference.
    auto s = weak.lock();
    if (!s) return;
    Wakeups w;
    std::lock_guard lk2(s->m);
    s->tasks.erase(it);
    s->wake_if_idle_locked(w);
  };
  Task t;
  t.s_ = start(ex_, std::move(body), on_done);
  *it = t.s_;
  return t;
}

void TaskTracker::close() {
  Wakeups w;
  std::lock_guard lk(s_->m);
  s_->closed = true;
  s_->wake_if_idle_locked(w);
}

void TaskTracker::abort_all() {
  std::list<std::shared_ptr<Task::State>> tasks;
  {
    std::lock_guard lk(s_->m);
    // A snapshot: tasks spawned afterwards are not aborted, and one that ends meanwhile is still
    // kept alive by the copy. The tracker is not closed by this.
    tasks = s_->tasks;
  }
  for (auto& s : tasks) {
    if (!s) continue;
    Task t;
    t.s_ = s;
    t.abort();
  }
}

size_t TaskTracker::active() const {
  std::lock_guard lk(s_->m);
  return s_->tasks.size();
}

asio::awaitable<void> TaskTracker::wait() const {
  auto s = s_;
  std::optional<Waiter> waiter;
  {
    std::lock_guard lk(s->m);
    // An empty tracker that is still open keeps the caller waiting, so `close()` has to be called
    // at some point for this to complete.
    if (s->closed && s->tasks.empty()) co_return;
    waiter.emplace(s->m, std::weak_ptr<void>(s));
    auto it = s->waiting.insert(s->waiting.end(), *waiter);
    waiter->set_unlink([st = s.get(), it] { st->waiting.erase(it); });
  }
  if (!co_await waiter->wait()) base::detail::throw_cancelled();
}

asio::awaitable<bool> TaskTracker::wait_for(Clock& clock, Clock::Duration bound) const {
  co_return co_await with_timeout(clock, bound, wait());
}

}  // namespace base::async
