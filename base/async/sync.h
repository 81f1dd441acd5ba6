#pragma once
// Async counting semaphore, async mutex and a one-permit notifier.
//
// `Semaphore`: `co_await sem.acquire()` gives a `Permit` that returns its
// permit when destroyed. Waiters are served first come, first served, and a
// released permit goes straight to the oldest waiter (no barging). A
// cancelled acquire takes nothing; an acquire that was granted just as it was
// cancelled still completes, and if its result is discarded (it lost an `||`)
// the permit is released with it, so permits are never lost.
//
// `Mutex`: a semaphore of one; `co_await m.lock()` gives a `Permit` guard.
// Never hold a std::mutex across a co_await; hold this instead.
//
// `Notify`: `notify_one()` wakes one waiter of `notified()`, or stores one
// pending signal when none waits (further signals do not add up).
// `notified()` consumes the signal: an Asio `||` discards a loser's result, so
// race it only where a lost signal does no harm (such as the shutdown wait).
//
// `close()` ends the semaphore: every waiter and every later acquire gets
// nothing from `acquire_unless_closed` (and `acquire` throws
// `system_error(operation_aborted)`); permits given back after the close are
// accepted and go to no one.
//
// Thread safety: every member may be called from any thread.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/waiter.h"

namespace base::async {

class Semaphore;

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept;
  Permit& operator=(Permit&& o) noexcept;
  ~Permit();
  // Gives the permits back now.
  void release();
  // Keeps the permits out of the semaphore for good.
  void forget();
  explicit operator bool() const { return state_ != nullptr; }
  size_t count() const { return count_; }

  struct State;

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<State> s, size_t n) : state_(std::move(s)), count_(n) {}
  std::shared_ptr<State> state_;
  size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for `n` permits. Throws `system_error(operation_aborted)` when cancelled or closed.
  boost::asio::awaitable<Permit> acquire(size_t n = 1);
  // The same, but a closed semaphore gives nothing instead of throwing.
  boost::asio::awaitable<std::optional<Permit>> acquire_unless_closed(size_t n = 1);
  // Wakes every waiter with nothing and refuses every later acquire. Idempotent.
  void close();
  bool is_closed() const;
  // The permits now, or nothing (also when others are already waiting).
  std::optional<Permit> try_acquire(size_t n = 1);
  void add_permits(size_t n);
  size_t available() const;
  size_t waiters() const;

 private:
  std::shared_ptr<Permit::State> s_;
};

class Mutex {
 public:
  Mutex() : sem_(1) {}
  boost::asio::awaitable<Permit> lock() { return sem_.acquire(1); }
  std::optional<Permit> try_lock() { return sem_.try_acquire(1); }

 private:
  Semaphore sem_;
};

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Wakes every current waiter; stores nothing but the count of these calls.
  void notify_all();
  // Completes on a signal (taking the stored one, if any).
  boost::asio::awaitable<void> notified();
  // The count of `notify_all` calls so far. Read it before looking at what a
  // wake is about; `notified_since(seen)` then completes at once when a
  // `notify_all` came in between, so a wake that arrives before the wait
  // begins is not lost. It takes no stored `notify_one` signal.
  uint64_t generation() const;
  boost::asio::awaitable<void> notified_since(uint64_t seen);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace base::async
