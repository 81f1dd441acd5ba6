#pragma once
// Watch cell: one current value and change notification.
//
//   Watch<uint64_t> reload(0);
//   auto rx = reload.subscribe();                // starts having seen the current value
//   reload.modify([](uint64_t& v) { if (v == UINT64_MAX) return false; ++v; return true; });
//   while (co_await rx.changed()) { auto v = rx.get_and_mark_seen(); ... }
//
// Readers always see the latest value; values in between may be skipped.
// `changed()` consumes nothing (it only waits until the value differs from the
// last one this receiver marked seen), so it may be raced freely; it returns
// false once the `Watch` is gone and every change has been seen.
//
// Thread safety: `Watch` and receivers may be used from any thread; writes are
// serialised by the cell's lock; each receiver is used by one task at a time.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/waiter.h"

namespace base::async {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex m;
  T value;
  uint64_t version = 0;
  bool sender_alive = true;
  size_t receivers = 0;
  std::list<base::detail::Waiter> waiting;
  void wake_all_locked(base::detail::Wakeups& w) {
    for (auto& wt : waiting) wt.wake_locked(w);
    waiting.clear();
  }
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->m);
    seen_ = s_->version;
    ++s_->receivers;
  }
  WatchReceiver(const WatchReceiver& o) : s_(o.s_) {
    std::lock_guard lk(s_->m);
    seen_ = o.seen_;
    ++s_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    --s_->receivers;
  }

  // 1 while the `Watch` exists, then 0.
  size_t sender_count() const {
    std::lock_guard lk(s_->m);
    return s_->sender_alive ? 1 : 0;
  }

  // A copy of the current value (does not mark it seen).
  T get() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }
  // A copy of the current value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lk(s_->m);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(s_->m);
    return s_->version != seen_;
  }
  void mark_seen() {
    std::lock_guard lk(s_->m);
    seen_ = s_->version;
  }

  // True when the value differs from the last one seen; false once the
  // `Watch` is gone with nothing unseen. Throws on cancellation.
  boost::asio::awaitable<bool> changed() {
    auto s = s_;
    for (;;) {
      std::optional<base::detail::Waiter> waiter;
      {
        std::lock_guard lk(s->m);
        if (s->version != seen_) co_return true;
        if (!s->sender_alive) co_return false;
        waiter.emplace(s->m, std::weak_ptr<void>(s));
        auto it = s->waiting.insert(s->waiting.end(), *waiter);
        waiter->set_unlink([st = s.get(), it] { st->waiting.erase(it); });
      }
      if (!co_await waiter->wait()) base::detail::throw_cancelled();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  uint64_t seen_ = 0;
};

template <typename T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    base::detail::Wakeups w;
    std::lock_guard lk(s_->m);
    s_->sender_alive = false;
    s_->wake_all_locked(w);
  }

  void set(T value) {
    modify([&](T& v) {
      v = std::move(value);
      return true;
    });
  }
  // Runs `f(value&)` under the cell's lock; receivers are told only when it returns true.
  template <typename F>
  bool modify(F&& f) {
    base::detail::Wakeups w;
    std::lock_guard lk(s_->m);
    if (!f(s_->value)) return false;
    ++s_->version;
    s_->wake_all_locked(w);
    return true;
  }
  T get() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }
  // Receivers alive now: a change made with none is seen only by later subscribers' get().
  size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

}  // namespace base::async
