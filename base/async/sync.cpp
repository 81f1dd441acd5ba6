/*
 * Counts permits and passes signals between coroutines. Both follow one pattern: under the state's
 * mutex a wait either completes at once or lists a `Waiter`, then suspends with the mutex
 * released; whoever wakes it takes it off the list under that mutex. Where a function declares
 * both, `Wakeups` comes before the lock guard, so it is destroyed after the unlock. Permits and
 * running waits share ownership of the state, which can therefore outlive its `Semaphore` or
 * `Notify`.
 */
#include "base/async/sync.h"

namespace base::async {

using base::detail::Waiter;
using base::detail::Wakeups;

struct Permit::State {
  struct Pending {
    size_t n;
    Waiter waiter;
  };
  std::mutex m;
  size_t available;
  bool closed = false;
  std::list<Pending> waiting;

  // Hands permits to waiters in order while the first one can be satisfied.
  void grant_locked(Wakeups& w) {
    // Stops at the first request that does not fit, even if a later one would: with 3 available
    // and requests 2, 2, 1 queued, the first is granted, 1 is left, and the last still waits
    // behind the second. Permits are deducted here, before the waiter resumes, so no newcomer can
    // take them meanwhile.
    while (!waiting.empty() && waiting.front().n <= available) {
      available -= waiting.front().n;
      waiting.front().waiter.wake_locked(w);
      waiting.pop_front();
    }
  }
  // `n` may be 0, which just looks at the queue again: with 2 available, once a request for 5 has
  // left the head, a request for 1 behind it is granted. After a close the count still rises.
  void give_back(size_t n) {
    Wakeups w;
    std::lock_guard lk(m);
    available += n;
    if (!closed) grant_locked(w);
  }
};

// Zeroing `o.count_` keeps the same permits from being given back twice.
Permit::Permit(Permit&& o) noexcept : state_(std::move(o.state_)), count_(o.count_) { o.count_ = 0; }

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // Permits already held go back first; overwriting the fields would lose them.
    release();
    state_ = std::move(o.state_);
    count_ = o.count_;
    o.count_ = 0;
  }
  return *this;
}

Permit::~Permit() { release(); }

// Clears both fields, so a second call or the destructor gives nothing back again.
void Permit::release() {
  if (state_ && count_) state_->give_back(count_);
  state_.reset();
  count_ = 0;
}

void Permit::forget() {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(size_t permits) : s_(std::make_shared<Permit::State>()) { s_->available = permits; }

Semaphore::~Semaphore() {
  Wakeups w;
  std::lock_guard lk(s_->m);
  // `closed` stays false here, so a waiter ended this way throws from `acquire_unless_closed`,
  // whereas `close()` makes it return nullopt.
  for (auto& p : s_->waiting) p.waiter.wake_locked(w, false);
  s_->waiting.clear();
}

boost::asio::awaitable<Permit> Semaphore::acquire(size_t n) {
  auto p = co_await acquire_unless_closed(n);
  if (!p) base::detail::throw_cancelled();
  co_return std::move(*p);
}

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire_unless_closed(size_t n) {
  auto s = s_;
  std::optional<Waiter> waiter;
  {
    std::lock_guard lk(s->m);
    if (s->closed) co_return std::nullopt;
    // An empty queue is required too, or a small request could overtake a larger one already
    // waiting.
    if (s->waiting.empty() && s->available >= n) {
      s->available -= n;
      co_return Permit(s, n);
    }
    waiter.emplace(s->m, std::weak_ptr<void>(s));
    auto it = s->waiting.insert(s->waiting.end(), Permit::State::Pending{n, *waiter});
    // List iterators survive changes to other entries, so `it` still names this entry however the
    // queue moves.
    waiter->set_unlink([st = s.get(), it] { st->waiting.erase(it); });
  }
  if (!co_await waiter->wait()) {
    {
      std::lock_guard lk(s->m);
      if (s->closed) co_return std::nullopt;
    }
    // A large request leaving the head of the queue may unblock the ones behind it.
    s->give_back(0);
    base::detail::throw_cancelled();
  }
  // `grant_locked` has already deducted `n`; this just hands over ownership.
  co_return Permit(s, n);
}

void Semaphore::close() {
  Wakeups w;
  std::lock_guard lk(s_->m);
  s_->closed = true;
  for (auto& p : s_->waiting) p.waiter.wake_locked(w, false);
  s_->waiting.clear();
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(s_->m);
  return s_->closed;
}

std::optional<Permit> Semaphore::try_acquire(size_t n) {
  std::lock_guard lk(s_->m);
  if (s_->closed || !s_->waiting.empty() || s_->available < n) return std::nullopt;
  s_->available -= n;
  return Permit(s_, n);
}

void Semaphore::add_permits(size_t n) { s_->give_back(n); }

size_t Semaphore::available() const {
  std::lock_guard lk(s_->m);
  return s_->available;
}

size_t Semaphore::waiters() const {
  std::lock_guard lk(s_->m);
  return s_->waiting.size();
}

struct Notify::State {
  std::mutex m;
  bool stored = false;
  uint64_t generation = 0;
  std::list<Waiter> waiting;
  std::list<Waiter> waiting_all;  // notified_since: woken by notify_all only
};

Notify::Notify() : s_(std::make_shared<State>()) {}

Notify::~Notify() {
  Wakeups w;
  std::lock_guard lk(s_->m);
  for (auto* list : {&s_->waiting, &s_->waiting_all}) {
    for (auto& wt : *list) wt.wake_locked(w, false);
    list->clear();
  }
}

void Notify::notify_one() {
  Wakeups w;
  std::lock_guard lk(s_->m);
  // Looks at `waiting` alone: a task in `notified_since` is not woken, and the signal is stored
  // even while one waits.
  if (s_->waiting.empty()) {
    s_->stored = true;
    return;
  }
  s_->waiting.front().wake_locked(w);
  s_->waiting.pop_front();
}

void Notify::notify_all() {
  Wakeups w;
  std::lock_guard lk(s_->m);
  // Raised under the same lock that `notified_since` checks and lists itself under, so a call
  // falls either before its check or after its listing.
  ++s_->generation;
  for (auto* list : {&s_->waiting, &s_->waiting_all}) {
    for (auto& wt : *list) wt.wake_locked(w);
    list->clear();
  }
}

uint64_t Notify::generation() const {
  std::lock_guard lk(s_->m);
  return s_->generation;
}

boost::asio::awaitable<void> Notify::notified_since(uint64_t seen) {
  auto s = s_;
  std::optional<Waiter> waiter;
  {
    std::lock_guard lk(s->m);
    // If the caller read 4 and a `notify_all` has since made it 5, the wait is over before it
    // starts.
    if (s->generation != seen) co_return;
    waiter.emplace(s->m, std::weak_ptr<void>(s));
    auto it = s->waiting_all.insert(s->waiting_all.end(), *waiter);
    waiter->set_unlink([st = s.get(), it] { st->waiting_all.erase(it); });
  }
  if (!co_await waiter->wait()) base::detail::throw_cancelled();
}

boost::asio::awaitable<void> Notify::notified() {
  auto s = s_;
  std::optional<Waiter> waiter;
  {
    std::lock_guard lk(s->m);
    if (s->stored) {
      s->stored = false;
      co_return;
    }
    waiter.emplace(s->m, std::weak_ptr<void>(s));
    auto it = s->waiting.insert(s->waiting.end(), *waiter);
    waiter->set_unlink([st = s.get(), it] { st->waiting.erase(it); });
  }
  if (!co_await waiter->wait()) base::detail::throw_cancelled();
  // Signalled just as this wait lost a race: pass the signal on rather than drop it.
  if (co_await base::detail::cancellation_requested()) {
    notify_one();
    base::detail::throw_cancelled();
  }
}

}  // namespace base::async
