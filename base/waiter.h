#pragma once
// The one suspension point behind the clock and the async kit: a `Waiter` is a
// coroutine parked in some primitive's container until the primitive wakes it
// or the wait is cancelled (Asio per-operation cancellation, so a wait can lose
// an `||` race or be aborted with its task).
//
// Protocol, for a primitive with a mutex `m` and a container of waiters:
//   - under `m`: make a `Waiter(m, owner)`, put it in the container, and
//     `set_unlink` to a function that erases it (run under `m` on cancellation);
//   - release `m`, then `co_await waiter.wait()`;
//   - a waker, under `m`, removes the waiter and calls `wake_locked(wakeups)`;
//     the resumptions are posted when `wakeups` is destroyed, after `m` is released.
// A waiter woken before its cancellation is woken (its grant stands); a
// cancelled one is never woken. Resumption runs on the waiting coroutine's
// executor, never inside the waker.
//
// Thread safety: all state is guarded by the owner's mutex.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace base::detail {

class Wakeups;

// How a woken wait resumes on its executor. `post` (the default) queues it like
// any handler, which on a multi-threaded context wakes another thread for it.
// `defer` queues it as the continuation of the waker's handler: a waker on one of
// the context's threads runs it itself once its handler returns, waking nobody,
// also when that handler ran on the waiter's own strand.
// `dispatch` runs it on the waker's stack when the executor allows that (the waker
// is on its strand, or the strand is idle and the waker is on one of its threads),
// else queues it: only for wakers that hold no lock and expect nothing to run
// before `wake_locked`'s wakeups are done. A wait that ends by cancellation, or
// was woken before it parked, is always posted.
enum class Resume { post, defer, dispatch };

class Waiter {
 public:
  // `owner` keeps the primitive's state alive while a cancellation handler runs.
  Waiter(std::mutex& owner_mutex, std::weak_ptr<void> owner);

  // Must be set (under the owner mutex) before the mutex is released.
  void set_unlink(std::function<void()> unlink);
  // Under the owner mutex, before the mutex is released; `post` when never set.
  void set_resume(Resume how);
  // Under the owner mutex, by a primitive that keeps one waiter for one waiting
  // task (a doorbell): readies it for the next wait once the last one has ended.
  // The state is reused when nothing else holds it, else made afresh, and a kept
  // state joins its context's shutdown list once, not at every park.
  void rearm_locked();

  // True when woken, false when cancelled or abandoned.
  boost::asio::awaitable<bool> wait() const;

  // Under the owner mutex: completes a pending waiter; false if already done.
  bool wake_locked(Wakeups& w, bool woken = true) const;
  bool pending_locked() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Throws `boost::system::system_error(operation_aborted)`: how a cancelled
// wait ends, as with Asio's own operations.
[[noreturn]] void throw_cancelled();

// True when the calling coroutine has been asked to stop (any cancellation type).
boost::asio::awaitable<bool> cancellation_requested();

// Resumptions gathered under a lock and posted on destruction. Declare it
// before the lock guard so it is destroyed after the lock is released.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { run(); }
  void run();
  void add(std::function<void()> resume) { add(Entry{std::move(resume), nullptr, Resume::post}); }
  // A woken waiter's resumption: kept as the waiter itself, with no function
  // object made (one allocation fewer on every wake).
  void add(std::shared_ptr<Waiter::State> waiter, Resume how) { add(Entry{nullptr, std::move(waiter), how}); }

 private:
  struct Entry {
    std::function<void()> fn;
    std::shared_ptr<Waiter::State> waiter;
    Resume how = Resume::post;
  };
  void add(Entry e) {
    if (!has_first_) {
      first_ = std::move(e);
      has_first_ = true;
    } else {
      pending_.push_back(std::move(e));
    }
  }
  static void run_one(Entry& e);
  // Most locks wake one waiter: it needs no list.
  Entry first_;
  bool has_first_ = false;
  std::vector<Entry> pending_;
};

}  // namespace base::detail
