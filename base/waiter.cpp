#include "base/waiter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace base::detail {
namespace asio = boost::asio;

// What `wait` parks: the coroutine's own completion handler, kept as it is. Held
// type-erased it cost an allocation at every park.
using ParkedHandler = asio::detail::awaitable_handler<asio::any_io_executor, bool>;

struct Waiter::State {
  std::mutex* m;
  std::weak_ptr<void> owner;
  std::function<void()> unlink;
  bool done = false;
  bool woken = false;
  Resume resume = Resume::post;
  // Set while a coroutine is suspended on this waiter, and from its waking until
  // the waker's `Wakeups` resume it (outside the lock: nothing else touches it then).
  std::optional<ParkedHandler> handler;
  asio::any_io_executor executor;
  // Set while `handler` is parked; read by the registry without the lock.
  std::atomic<bool> parked{false};
  // A state reused from one wait to the next (`rearm_locked`): it stays on the
  // shutdown list of `registered_in` while it lives, and `wait_number` tells a
  // late cancellation of an earlier wait from the current one.
  std::atomic<bool> kept{false};  // read by the registry without the owner's lock
  const void* registered_in = nullptr;
  std::uint64_t wait_number = 0;
};

namespace {

// Parked waits of one execution context. An Asio operation still pending when its
// context shuts down is destroyed with it, and so is the coroutine awaiting it; a
// wait parked in one of our primitives would instead keep its frame, and with it
// whatever the frame holds (often the primitive's owner: a cycle that never ends).
// At shutdown this service takes every parked handler out and destroys it, as
// Asio does with its own.
class ParkedWaits final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Waiter::State>& s) {
    std::lock_guard lk(m_);
    if (waits_.size() >= prune_at_) {
      // A kept state is listed once for all its parks, so it stays while it lives.
      std::erase_if(waits_, [](const std::weak_ptr<Waiter::State>& w) {
        auto st = w.lock();
        return !st || (!st->kept.load(std::memory_order_relaxed) && !st->parked.load(std::memory_order_acquire));
      });
      prune_at_ = std::max<size_t>(64, waits_.size() * 2);
    }
    waits_.push_back(s);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Waiter::State>> waits;
    {
      std::lock_guard lk(m_);
      waits.swap(waits_);
    }
    for (auto& w : waits) {
      auto st = w.lock();
      if (!st || (!st->kept.load(std::memory_order_relaxed) && !st->parked.load(std::memory_order_acquire))) continue;
      auto keep = st->owner.lock();
      // With the owner gone nothing else can reach the state, nor its mutex.
      std::unique_lock<std::mutex> lk;
      if (keep) lk = std::unique_lock(*st->m);
      // Off this list now: a later park (on a new context at the same address) lists it again.
      if (st->registered_in == &context()) st->registered_in = nullptr;
      // A waker that took the handler has set `parked` to false under the lock.
      if (!st->parked.load(std::memory_order_relaxed) || !st->handler) continue;
      // A kept state listed here once may be parked on another context now, which
      // lists it too: that wait is the other context's to end, and it still runs.
      if (&asio::query(st->executor, asio::execution::context) != &context()) continue;
      if (keep && st->unlink) st->unlink();
      st->unlink = nullptr;
      st->done = true;
      st->woken = false;
      st->parked.store(false, std::memory_order_release);
      ParkedHandler h(std::move(*st->handler));
      st->handler.reset();
      // Outside the owner's lock: the frame's destructors (run with `h`) may take it again.
      if (lk.owns_lock()) lk.unlock();
    }
  }

  std::mutex m_;
  std::vector<std::weak_ptr<Waiter::State>> waits_;
  size_t prune_at_ = 64;
};

// The executor behind a strand of the kinds we make, or `ex` itself.
asio::any_io_executor plain_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) return s->get_inner_executor();
  // The kinds `base::async::strand_of` makes over a work-counting executor.
  using IoTracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(), asio::execution::outstanding_work.tracked));
  using PoolTracked = decltype(asio::require(std::declval<asio::thread_pool::executor_type>(), asio::execution::outstanding_work.tracked));
  if (auto* s = ex.target<asio::strand<IoTracked>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<PoolTracked>>()) return s->get_inner_executor();
  return ex;
}

// A parked coroutine's resumption, with the wait's outcome.
struct Resumer {
  ParkedHandler h;
  bool woken;
  Resumer(ParkedHandler handler, bool w) : h(std::move(handler)), woken(w) {}
  Resumer(Resumer&&) = default;
  Resumer(const Resumer&) = delete;
  void operator()() { std::move(h)(woken); }
};

// Hands the stored handler (if any) to `w`, to be resumed on its executor as `how` says.
void take_handler_locked(const std::shared_ptr<Waiter::State>& s, Wakeups& w, Resume how = Resume::post) {
  if (!s->handler) return;
  s->parked.store(false, std::memory_order_release);
  w.add(s, how);
}

}  // namespace

Waiter::Waiter(std::mutex& owner_mutex, std::weak_ptr<void> owner) : s_(std::make_shared<State>()) {
  s_->m = &owner_mutex;
  s_->owner = std::move(owner);
}

void Waiter::set_unlink(std::function<void()> unlink) { s_->unlink = std::move(unlink); }

void Waiter::set_resume(Resume how) { s_->resume = how; }

void Waiter::rearm_locked() {
  // Wakers and the registry hold the state only for a moment, and the waiting
  // task's own wait is over: once nothing else holds it, no one reads it but under
  // the owner mutex, which the caller holds.
  if (s_.use_count() != 1) {
    auto fresh = std::make_shared<State>();
    fresh->m = s_->m;
    fresh->owner = s_->owner;
    s_ = std::move(fresh);
  }
  // Set before its first park lists it: never written while the registry may read it.
  if (!s_->kept.load(std::memory_order_relaxed)) s_->kept.store(true, std::memory_order_relaxed);
  s_->done = false;
  s_->woken = false;
  s_->unlink = nullptr;
  s_->resume = Resume::post;
  ++s_->wait_number;
}

bool Waiter::pending_locked() const { return !s_->done; }

bool Waiter::wake_locked(Wakeups& w, bool woken) const {
  if (s_->done) return false;
  s_->done = true;
  s_->woken = woken;
  s_->unlink = nullptr;
  take_handler_locked(s_, w, s_->resume);
  return true;
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<bool> cancellation_requested() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

void Wakeups::run_one(Entry& e) {
  if (e.fn) {
    e.fn();
    return;
  }
  if (!e.waiter) return;
  // Taken out of the state by the waker alone: the wait ended under the lock.
  // The state is let go before the resumption, which may park its task again
  // (in the same state, when it is a kept one) before this returns.
  auto st = std::move(e.waiter);
  Resumer resume{std::move(*st->handler), st->woken};
  st->handler.reset();
  const asio::any_io_executor ex = std::move(st->executor);
  st.reset();
  if (e.how == Resume::dispatch) {
    asio::dispatch(ex, std::move(resume));
  } else if (e.how == Resume::defer) {
    // Deferred on the context itself, then into the waiter's strand: deferred
    // straight to a strand the waker is running on, the strand would post itself
    // again when the waker's handler ends, which wakes another thread.
    asio::defer(plain_executor(ex), [ex, resume = std::move(resume)]() mutable {
      asio::dispatch(ex, std::move(resume));
    });
  } else {
    asio::post(ex, std::move(resume));
  }
}

void Wakeups::run() {
  if (!has_first_) return;
  Entry first = std::move(first_);
  first_ = Entry{};
  has_first_ = false;
  auto pending = std::move(pending_);
  pending_.clear();
  run_one(first);
  for (auto& e : pending) run_one(e);
}

asio::awaitable<bool> Waiter::wait() const {
  // Not a coroutine of its own: the wait's outcome is the completion's argument,
  // so a wait makes one frame (Asio's, for the operation), not two.
  auto init = [s = s_](ParkedHandler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto owner = s->owner.lock();
    Wakeups w;
    if (!owner) {  // the primitive is gone: nothing can wake this wait
      s->executor = asio::get_associated_executor(handler);
      s->handler.emplace(std::move(handler));
      s->done = true;
      take_handler_locked(s, w);
      return;
    }
    std::lock_guard lk(*s->m);
    s->executor = asio::get_associated_executor(handler);
    s->handler.emplace(std::move(handler));
    if (s->done) {
      take_handler_locked(s, w);
      return;
    }
    s->parked.store(true, std::memory_order_release);
    const void* ctx = &asio::query(s->executor, asio::execution::context);
    const bool kept = s->kept.load(std::memory_order_relaxed);
    if (!kept || s->registered_in != ctx) {
      asio::use_service<ParkedWaits>(asio::query(s->executor, asio::execution::context)).add(s);
      if (kept) s->registered_in = ctx;
    }
    if (slot.is_connected()) {
      // Holds the state weakly: a finished wait leaves only a no-op behind.
      std::weak_ptr<State> weak = s;
      slot.assign([weak, number = s->wait_number](asio::cancellation_type) {
        auto st = weak.lock();
        if (!st) return;
        auto keep = st->owner.lock();
        if (!keep) return;
        Wakeups w2;
        std::lock_guard lk2(*st->m);
        if (st->done || st->wait_number != number) return;
        if (st->unlink) st->unlink();
        st->unlink = nullptr;
        st->done = true;
        st->woken = false;
        take_handler_locked(st, w2);
      });
    }
  };
  // The resumption carries `woken`, set under the lock before it was posted; the
  // owner (and its mutex) may already be gone by then.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(init), asio::use_awaitable);
}

}  // namespace base::detail
