#pragma once
// Broadcast channel with a fixed capacity: every receiver sees every message
// sent after it subscribed, unless it falls more than `capacity` messages
// behind. Then its next `recv()` reports `lagged(n)` (the exact number it
// missed) and continues from the oldest message still kept.
//
//   Broadcast<Envelope> bus(16384);
//   auto rx = bus.subscribe();
//   bus.send(env);                 // never blocks; returns the receiver count
//   auto r = co_await rx.recv();   // r.value / r.lagged() / r.closed()
//
// A message sent while nobody is subscribed is dropped. Messages are copied to
// each receiver (use a cheap-to-copy T, such as a shared_ptr to const); a slot
// is freed once every receiver has read it. The channel closes when the last
// `Broadcast` handle is destroyed; receivers drain what is kept, then see `closed()`.
//
// Racing: `recv()` consumes; race `ready()` and then `try_recv()`.
//
// Thread safety: `Broadcast` may be copied and used from any thread; each
// `BroadcastReceiver` is used by one task at a time.
#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/waiter.h"

namespace base::async {

template <typename T>
struct BroadcastRecv {
  std::optional<T> value;  // set on success
  uint64_t missed = 0;     // > 0: lagged by this many messages
  bool is_closed = false;

  explicit operator bool() const { return value.has_value(); }
  uint64_t lagged() const { return missed; }
  bool closed() const { return is_closed; }
};

namespace detail {
template <typename T>
struct BroadcastState {
  struct Slot {
    uint64_t seq = 0;
    size_t remaining = 0;  // receivers that have yet to read it
    std::optional<T> value;
  };
  explicit BroadcastState(size_t capacity) : cap(capacity ? capacity : 1) {}

  std::mutex m;
  const size_t cap;
  // Grows with the messages sent, up to `cap`: a channel sized for bursts
  // holds no memory for them while it is idle.
  std::vector<Slot> slots;
  uint64_t next_seq = 0;  // sequence number of the next message sent
  size_t receivers = 0;
  size_t senders = 0;
  std::list<base::detail::Waiter> waiting;

  uint64_t oldest_locked() const {
    return next_seq > cap ? next_seq - cap : 0;
  }
  // Every message sent so far has its slot: only `send` reaches past them.
  Slot& slot(uint64_t seq) {
    size_t i = static_cast<size_t>(seq % cap);
    if (i >= slots.size()) slots.resize(i + 1);
    return slots[i];
  }
  // Drops the receiver's claim on message `seq` (if still kept); true when it was the last.
  void release_locked(uint64_t seq) {
    Slot& s = slot(seq);
    if (s.seq == seq && s.value && s.remaining > 0 && --s.remaining == 0) s.value.reset();
  }
  void wake_all_locked(base::detail::Wakeups& w) {
    for (auto& wt : waiting) wt.wake_locked(w);
    waiting.clear();
  }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class Broadcast {
 public:
  explicit Broadcast(size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    s_->senders = 1;
  }
  Broadcast(const Broadcast& o) : s_(o.s_) {
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    base::detail::Wakeups w;
    std::lock_guard lk(s_->m);
    if (--s_->senders == 0) s_->wake_all_locked(w);
  }

  // Sends to every current receiver; returns how many there are (0: dropped).
  size_t send(T value) const {
    std::optional<T> evicted;  // destroyed outside the lock
    base::detail::Wakeups w;
    std::lock_guard lk(s_->m);
    if (s_->receivers == 0) return 0;
    auto& slot = s_->slot(s_->next_seq);
    evicted.swap(slot.value);
    slot.seq = s_->next_seq++;
    slot.remaining = s_->receivers;
    slot.value.emplace(std::move(value));
    s_->wake_all_locked(w);
    return s_->receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }
  size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->receivers;
  }
  size_t capacity() const { return s_->cap; }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->m);
    ++s_->receivers;
    next_ = s_->next_seq;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    release();
    s_ = std::move(o.s_);
    next_ = o.next_;
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next message, a lag report, or closed. Throws `system_error(operation_aborted)`
  // when the wait is cancelled.
  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    for (;;) {
      if (auto r = try_recv_or_closed()) co_return std::move(*r);
      co_await ready();
      if (co_await base::detail::cancellation_requested()) base::detail::throw_cancelled();
    }
  }

  // Completes when `recv()` would not wait; consumes nothing.
  boost::asio::awaitable<void> ready() {
    auto s = s_;
    std::optional<base::detail::Waiter> waiter;
    {
      std::lock_guard lk(s->m);
      if (next_ < s->next_seq || s->senders == 0) co_return;
      waiter.emplace(s->m, std::weak_ptr<void>(s));
      auto it = s->waiting.insert(s->waiting.end(), *waiter);
      waiter->set_unlink([st = s.get(), it] { st->waiting.erase(it); });
    }
    if (!co_await waiter->wait()) base::detail::throw_cancelled();
  }

  // Like `recv()` without waiting: nothing when no message is pending and the channel is open.
  std::optional<BroadcastRecv<T>> try_recv_or_closed() {
    std::lock_guard lk(s_->m);
    uint64_t oldest = s_->oldest_locked();
    if (next_ < oldest) {
      BroadcastRecv<T> r;
      r.missed = oldest - next_;
      next_ = oldest;
      return r;
    }
    if (next_ < s_->next_seq) {
      auto& slot = s_->slot(next_);
      BroadcastRecv<T> r;
      if (slot.remaining == 1) {
        r.value.emplace(std::move(*slot.value));
        slot.value.reset();
        slot.remaining = 0;
      } else {
        r.value.emplace(*slot.value);
        --slot.remaining;
      }
      ++next_;
      return r;
    }
    if (s_->senders == 0) {
      BroadcastRecv<T> r;
      r.is_closed = true;
      return r;
    }
    return std::nullopt;
  }

  // Messages sent but not yet read by this receiver (lost ones included).
  uint64_t pending() const {
    std::lock_guard lk(s_->m);
    return s_->next_seq - next_;
  }

 private:
  void release() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      for (uint64_t seq = std::max(next_, s_->oldest_locked()); seq < s_->next_seq; ++seq)
        s_->release_locked(seq);
      --s_->receivers;
    }
    s_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
  uint64_t next_ = 0;
};

}  // namespace base::async
