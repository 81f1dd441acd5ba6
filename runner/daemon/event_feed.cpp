#include "runner/daemon/event_feed.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace runner::daemon {

std::shared_ptr<const FeedItem> FeedItem::make(std::string_view session_id, std::string_view frame) {
  // The item, then the frame's bytes, then the id's, in one block freed as one:
  // nothing in the item needs destroying.
  static_assert(std::is_trivially_destructible_v<FeedItem>);
  struct alignas(FeedItem) Unit {
    unsigned char bytes[sizeof(FeedItem)];
  };
  const std::size_t size = sizeof(FeedItem) + frame.size() + session_id.size();
  auto block = std::make_shared_for_overwrite<Unit[]>((size + sizeof(Unit) - 1) / sizeof(Unit));
  auto* item = ::new (static_cast<void*>(block.get())) FeedItem();
  char* text = reinterpret_cast<char*>(block.get()) + sizeof(FeedItem);
  if (!frame.empty()) std::memcpy(text, frame.data(), frame.size());
  if (!session_id.empty()) std::memcpy(text + frame.size(), session_id.data(), session_id.size());
  item->frame_ = std::string_view(text, frame.size());
  item->session_id_ = std::string_view(text + frame.size(), session_id.size());
  return std::shared_ptr<const FeedItem>(std::move(block), item);
}

struct FeedState {
  std::mutex mu;
  // Grows only while every slot holds an item a cursor has still to read, up to
  // `capacity`: an idle daemon keeps no room for the burst it may never see, and
  // cursors that keep up leave it a few warm cache lines. An item's slot is its
  // sequence modulo the size; a growth moves the held items to their new slots.
  std::vector<std::shared_ptr<const FeedItem>> ring;
  std::size_t capacity = 1;
  std::size_t max_bytes = 0;
  std::size_t bytes = 0;  // of the frames held in the ring
  std::uint64_t head = 0;  // sequence of the next item
  std::vector<EventFeed::Cursor*> cursors;
  bool closed = false;
  std::uint64_t read_to = 0;    // every cursor has read the items before this sequence
  std::uint64_t held_from = 0;  // the items before this sequence are let go

  // Notes how far every cursor has read: a new cursor starts at the head, so no
  // cursor reads those items again.
  void note_read() {
    std::uint64_t low = head;
    for (const EventFeed::Cursor* c : cursors) low = std::min(low, c->next_);
    read_to = std::max(read_to, low);
  }
  // Hands the items every cursor has read to `out`. The publisher frees them,
  // outside the lock, on the thread that most likely made them: their memory
  // is reused by the next items while it is warm, instead of the ring holding
  // `capacity` frames (a fresh page faulted in every few events until full).
  void let_go_read(std::vector<std::shared_ptr<const FeedItem>>& out) {
    std::uint64_t from = std::max<std::uint64_t>(held_from, head - std::min<std::uint64_t>(head, ring.size()));
    for (; from < read_to; ++from)
      if (auto& slot = ring[from % ring.size()]) {
        bytes -= slot->frame().size();
        out.push_back(std::move(slot));
      }
    held_from = std::max(held_from, read_to);
  }
  // Past `max_bytes` the oldest items go, read or not, the newest always kept: a
  // cursor behind `held_from` then finds it lost them.
  void let_go_oldest(std::vector<std::shared_ptr<const FeedItem>>& out) {
    if (bytes <= max_bytes) return;
    std::uint64_t seq = std::max<std::uint64_t>(held_from, head - std::min<std::uint64_t>(head, ring.size()));
    for (; bytes > max_bytes && seq + 1 < head; ++seq)
      if (auto& slot = ring[seq % ring.size()]) {
        bytes -= slot->frame().size();
        out.push_back(std::move(slot));
      }
    held_from = std::max(held_from, seq);
  }
  void grow() {
    std::vector<std::shared_ptr<const FeedItem>> next(std::min(capacity, std::max<std::size_t>(64, ring.size() * 2)));
    for (std::uint64_t seq = held_from; seq < head; ++seq) next[seq % next.size()] = std::move(ring[seq % ring.size()]);
    ring.swap(next);
  }
};

EventFeed::EventFeed(std::size_t capacity, std::size_t max_bytes) : state_(std::make_shared<FeedState>()) {
  state_->capacity = std::max<std::size_t>(capacity, 1);
  state_->max_bytes = max_bytes;
}

EventFeed::~EventFeed() { close(); }

std::size_t EventFeed::capacity() const { return state_->capacity; }

std::shared_ptr<EventFeed::Cursor> EventFeed::subscribe(std::function<void()> wake) {
  auto c = std::make_shared<Cursor>();
  c->state_ = state_;
  c->wake_ = std::make_shared<const std::function<void()>>(std::move(wake));
  std::lock_guard lock(state_->mu);
  c->next_ = state_->head;
  c->closed_ = state_->closed;
  if (!c->closed_) state_->cursors.push_back(c.get());
  return c;
}

void EventFeed::publish(std::shared_ptr<const FeedItem> item) {
  // Kept from one publish to the next on this thread: no list is made per event.
  // A wake never publishes, so the list is never in use twice at once.
  thread_local std::vector<std::shared_ptr<const std::function<void()>>> wakes;
  thread_local std::vector<std::shared_ptr<const FeedItem>> gone;
  wakes.clear();
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    auto& ring = state_->ring;
    if (state_->cursors.empty()) state_->read_to = state_->head;
    state_->let_go_read(gone);
    if (state_->cursors.empty()) {
      gone.push_back(std::move(item));  // nobody is there to read it
      ++state_->head;
      state_->read_to = state_->held_from = state_->head;
    } else {
      if (state_->head - state_->held_from >= ring.size() && ring.size() < state_->capacity) state_->grow();
      auto& slot = ring[state_->head % ring.size()];
      if (slot) state_->bytes -= slot->frame().size();  // a lagging cursor's, lost to it
      state_->bytes += item->frame().size();
      slot = std::move(item);
      ++state_->head;
      state_->let_go_oldest(gone);
    }
    for (Cursor* c : state_->cursors) {
      if (c->armed_) {
        c->armed_ = false;
        wakes.push_back(c->wake_);
      } else if (!c->told_lost_ && c->next_ < state_->held_from) {
        // One that stopped draining (its client does not read) hears it lost
        // events now, not whenever it drains again.
        c->told_lost_ = true;
        wakes.push_back(c->wake_);
      }
    }
  }
  // The callbacks are shared, so a cursor closed meanwhile leaves them valid.
  for (auto& w : wakes) (*w)();
  wakes.clear();
  gone.clear();
}

void EventFeed::close() {
  std::vector<std::shared_ptr<const std::function<void()>>> wakes;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    for (Cursor* c : state_->cursors) wakes.push_back(c->wake_);
    state_->cursors.clear();
  }
  for (auto& w : wakes) (*w)();
}

bool EventFeed::Cursor::drain(std::vector<std::shared_ptr<const FeedItem>>& out) {
  return drain_each([&out](const std::shared_ptr<const FeedItem>& item) { out.push_back(item); });
}

bool EventFeed::Cursor::drain_with(std::size_t (*visit)(void*, const std::shared_ptr<const FeedItem>&), void* ctx,
                                   std::size_t budget, bool* more) {
  std::vector<std::shared_ptr<const FeedItem>> gone;  // freed after the lock
  std::lock_guard lock(state_->mu);
  if (closed_) return true;
  auto& ring = state_->ring;
  std::uint64_t head = state_->head;
  if (head - next_ > ring.size() || next_ < state_->held_from) {
    closed_ = true;
    auto& cs = state_->cursors;
    cs.erase(std::remove(cs.begin(), cs.end(), this), cs.end());
    state_->note_read();
    if (!ring.empty()) state_->let_go_read(gone);
    return false;
  }
  if (more) *more = false;
  std::size_t given = 0;
  for (; next_ < head; ++next_) {
    if (given >= budget) {
      if (more) *more = true;
      break;
    }
    given += visit(ctx, ring[next_ % ring.size()]);
  }
  state_->note_read();
  armed_ = next_ == head;
  if (armed_) told_lost_ = false;
  if (state_->closed) closed_ = true;
  return true;
}

bool EventFeed::Cursor::lost() const {
  std::lock_guard lock(state_->mu);
  return !closed_ && (state_->head - next_ > state_->ring.size() || next_ < state_->held_from);
}

void EventFeed::Cursor::close() {
  // What only this cursor had still to read goes now, not at the next publish
  // (which may never come): the frames of a client that stopped reading.
  std::vector<std::shared_ptr<const FeedItem>> gone;
  {
    std::lock_guard lock(state_->mu);
    if (closed_) return;
    closed_ = true;
    auto& cs = state_->cursors;
    cs.erase(std::remove(cs.begin(), cs.end(), this), cs.end());
    state_->note_read();
    if (!state_->ring.empty()) state_->let_go_read(gone);
  }
}

}  // namespace runner::daemon
