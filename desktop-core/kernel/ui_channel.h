#pragma once
// The kernel's UI channel: a broadcast of 512 items that every window listener
// reads through its own receiver. Closed once, by the kernel's shutdown after
// its last announcements; receivers then drain what they hold and end.
//
// Thread safety: all members may be called from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/broadcast.h"
#include "desktop-core/kernel/ui_event.h"

namespace desktop_core::ui_events {

using ItemPtr = std::shared_ptr<const UiEventItem>;
using UiReceiver = base::async::BroadcastReceiver<ItemPtr>;

class UiChannel {
 public:
  static constexpr size_t kCapacity = 512;
  UiChannel() : tx_(std::make_unique<base::async::Broadcast<ItemPtr>>(kCapacity)) {}

  // Sends to every receiver; false when nobody listens or the channel is closed.
  bool send(UiEventItem item) {
    auto p = std::make_shared<const UiEventItem>(std::move(item));
    std::lock_guard lk(m_);
    return tx_ && tx_->send(std::move(p)) > 0;
  }
  // Takes the next revision of `counter` and sends the item `make` builds with it
  // in one step, under the channel's lock: a sender paused between taking a
  // revision and sending would let a newer one reach the windows first. `make`
  // runs under that lock, so it only builds the item. The revision taken.
  uint64_t send_next(std::atomic<uint64_t>& counter, const std::function<UiEventItem(uint64_t rev)>& make) {
    return send_next_all(counter, [&](uint64_t rev) { return std::vector<UiEventItem>{make(rev)}; });
  }
  // The same for items that share one revision, sent in their order.
  uint64_t send_next_all(std::atomic<uint64_t>& counter,
                         const std::function<std::vector<UiEventItem>(uint64_t rev)>& make) {
    waiting_.fetch_add(1);
    std::lock_guard lk(m_);
    waiting_.fetch_sub(1);
    uint64_t rev = counter.fetch_add(1) + 1;
    for (auto& item : make(rev))
      if (tx_) tx_->send(std::make_shared<const UiEventItem>(std::move(item)));
    return rev;
  }
  // Senders waiting for the channel's lock (for tests and diagnostics).
  size_t senders_waiting() const { return waiting_.load(); }
  // A receiver that sees what is sent from now on (closed at once after close()).
  UiReceiver subscribe() {
    std::lock_guard lk(m_);
    if (tx_) return tx_->subscribe();
    base::async::Broadcast<ItemPtr> gone(1);
    return gone.subscribe();  // its only sender ends with this scope
  }
  void close() {
    std::unique_ptr<base::async::Broadcast<ItemPtr>> last;  // dropped outside the lock
    std::lock_guard lk(m_);
    last.swap(tx_);
  }
  bool closed() const {
    std::lock_guard lk(m_);
    return !tx_;
  }

 private:
  mutable std::mutex m_;
  std::atomic<size_t> waiting_{0};
  std::unique_ptr<base::async::Broadcast<ItemPtr>> tx_;
};

}  // namespace desktop_core::ui_events
