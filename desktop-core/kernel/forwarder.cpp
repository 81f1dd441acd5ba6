#include "desktop-core/kernel/forwarder.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "desktop-core/kernel/log.h"

#include "base/async/timeout.h"

namespace desktop_core::ui_events {

namespace {

struct Key {
  std::string_view topic;
  uint8_t kind;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    return std::hash<std::string_view>{}(k.topic) * 31 + k.kind;
  }
};

class Batch {
 public:
  explicit Batch(size_t cap) {
    items_.reserve(cap);
    slots_.reserve(cap);
  }
  bool empty() const { return items_.empty() && missed_ == 0 && entries_ == 0; }
  size_t entries() const { return entries_; }
  void lagged(uint64_t n) {
    missed_ += n;
    ++entries_;
  }
  void add(ItemPtr item) {
    ++entries_;
    Key k{item->topic, static_cast<uint8_t>(item->event.kind)};
    auto [it, fresh] = slots_.try_emplace(k, items_.size());
    if (fresh) {
      items_.push_back(std::move(item));
      return;
    }
    size_t idx = it->second;
    if (items_[idx]->rev > item->rev) return;  // an older state of the same thing
    // The key views the held item's topic: drop it while that text is alive, then key the
    // entry by the new item's own topic.
    slots_.erase(it);
    items_[idx] = std::move(item);
    slots_.emplace(Key{items_[idx]->topic, k.kind}, idx);
  }
  uint64_t missed() const { return missed_; }
  std::vector<ItemPtr> take_sorted() {
    std::vector<ItemPtr> out = std::move(items_);
    std::stable_sort(out.begin(), out.end(), [](const ItemPtr& a, const ItemPtr& b) { return a->rev < b->rev; });
    clear();
    return out;
  }
  void clear() {
    items_.clear();
    slots_.clear();
    missed_ = 0;
    entries_ = 0;
  }

 private:
  std::vector<ItemPtr> items_;
  std::unordered_map<Key, size_t, KeyHash> slots_;
  uint64_t missed_ = 0;
  size_t entries_ = 0;
};

// Takes one entry into the batch; false when the channel is closed.
bool take(base::async::BroadcastRecv<ItemPtr>& r, Batch& batch) {
  if (r.closed()) return false;
  if (r.lagged() > 0) batch.lagged(r.lagged());
  else if (r.value) batch.add(std::move(*r.value));
  return true;
}

}  // namespace

boost::asio::awaitable<void> run_forwarder(UiReceiver rx, std::shared_ptr<UiListener> listener,
                                           std::shared_ptr<const UiRevisions> revisions,
                                           std::shared_ptr<base::Clock> clock, ForwarderLimits limits) {
  Batch batch(limits.batch_entries);
  uint64_t refused = 0;  // items the listener's full queue lost; reported with the next batch
  std::string text;
  bool open = true;
  while (open) {
    // Losses wait for the next batch to tell them; when none comes within a
    // batch window, the notice goes alone, again each window while the queue is full.
    bool notice_alone = false;
    if (refused > 0) notice_alone = !co_await base::async::with_timeout(*clock, limits.batch_window, rx.ready());
    if (!notice_alone) {
      auto first = co_await rx.recv();
      if (!take(first, batch)) break;
    }
    auto deadline = clock->now() + limits.batch_window;
    while (!notice_alone && batch.entries() < limits.batch_entries) {
      if (auto r = rx.try_recv_or_closed()) {
        if (!take(*r, batch)) {
          open = false;
          break;
        }
        continue;
      }
      auto left = deadline - clock->now();
      if (left <= base::Clock::Duration::zero()) break;
      bool ready = co_await base::async::with_timeout(*clock, left, rx.ready());
      if (!ready) break;
    }

    uint64_t missed = batch.missed() + refused;
    refused = 0;
    std::vector<ItemPtr> items = batch.take_sorted();
    std::vector<ItemPtr> out;
    out.reserve(items.size() + 1);
    if (missed > 0) {
      warn("desktop_core::ui_events", "the windows missed {} kernel events: they read all again", missed);
      out.push_back(std::make_shared<const UiEventItem>(
          UiEventItem::resync_required(revisions->current_rev(), missed)));
    }
    for (auto& it : items) out.push_back(std::move(it));

    for (const auto& item : out) {
      // An item of a scope that closed after it was sent must not follow `signed_out`.
      if (!revisions->is_live(item->generation)) continue;
      text.clear();
      text.reserve(128);
      write_item(text, *item);
      ListenerAnswer a = listener->deliver(std::move(text));
      text = std::string();
      if (a == ListenerAnswer::kClosing) co_return;
      if (a == ListenerAnswer::kFull) {
        if (item->event.kind == UiEventKind::kResyncRequired && item == out.front() && missed > 0)
          refused += missed;
        else
          ++refused;
      }
    }
  }
}

}  // namespace desktop_core::ui_events
