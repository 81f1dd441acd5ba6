#pragma once
// The fan-out of session events to local connections.
//
// Every emitted envelope is turned into its `event` frame text once and kept in a
// ring of `capacity` entries; each subscriber has a cursor into the ring and drains
// whatever arrived since its last look, so one wake-up moves a whole batch. An
// item every cursor has read is let go at the next publish (no cursor reads it
// again). A subscriber that falls more than `capacity` entries behind, or
// behind more than `max_bytes` of frames not yet read by every cursor (the
// oldest of them are let go, so one that never reads holds no more than that),
// has lost events: the drain says so and the connection is closed instead of
// silently skipping. One that stopped draining is woken once when it loses
// events, and what only it still had to read is let go when it closes.
//
// Thread safety: every member may be called from any thread. `wake` callbacks run
// on the publishing thread, outside the feed's lock; they may run a drain there
// (a dispatch to an idle strand) but must never publish, and must take only locks
// that are never held while publishing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace runner::daemon {

// One event as the transports send it: its session's id and its complete
// `event` frame text, both held in the item's own block (one allocation for an
// event, kept until every cursor has read it).
class FeedItem {
 public:
  static std::shared_ptr<const FeedItem> make(std::string_view session_id, std::string_view frame);
  std::string_view session_id() const { return session_id_; }
  std::string_view frame() const { return frame_; }

 private:
  FeedItem() = default;
  std::string_view session_id_;
  std::string_view frame_;
};

class EventFeed {
 public:
  static constexpr std::size_t kDefaultCapacity = 16384;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t(64) << 20;

  class Cursor {
   public:
    Cursor() = default;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() { if (state_) close(); }
    // Moves every item published since the last drain into `out` (appending).
    // Returns false when items were lost because this cursor lagged behind the
    // ring; the cursor is then closed. Re-arms the wake-up.
    bool drain(std::vector<std::shared_ptr<const FeedItem>>& out);
    // The same, handing each item to `visit` under the feed's lock instead: a
    // caller that copies the bytes it needs takes no count of the item and makes
    // no list. `visit` must be quick and must not touch the feed.
    // A `visit` that returns the bytes it took may be given a `budget`: the
    // drain stops once they reach it, and sets `*more` when items are left for
    // the next drain (which is then not woken for: the caller comes back itself).
    template <typename F>
    bool drain_each(F&& visit, std::size_t budget = SIZE_MAX, bool* more = nullptr) {
      return drain_with(
          [](void* ctx, const std::shared_ptr<const FeedItem>& item) -> std::size_t {
            auto& f = *static_cast<std::remove_reference_t<F>*>(ctx);
            if constexpr (std::is_void_v<decltype(f(item))>) {
              f(item);
              return 0;
            } else {
              return f(item);
            }
          },
          &visit, budget, more);
    }
    // Whether items were lost to this cursor (its next drain says so too).
    bool lost() const;
    // Stops wake-ups; the feed forgets the cursor, and lets go what only it had still to read.
    void close();

   private:
    friend class EventFeed;
    friend struct FeedState;
    bool drain_with(std::size_t (*visit)(void*, const std::shared_ptr<const FeedItem>&), void* ctx,
                    std::size_t budget, bool* more);
    std::shared_ptr<struct FeedState> state_;
    std::uint64_t next_ = 0;
    bool armed_ = true;
    bool closed_ = false;
    bool told_lost_ = false;  // woken once for lost items while not armed
    std::shared_ptr<const std::function<void()>> wake_;
  };

  explicit EventFeed(std::size_t capacity = kDefaultCapacity, std::size_t max_bytes = kDefaultMaxBytes);
  ~EventFeed();

  // A cursor that sees items published from now on. `wake` is called once after
  // new items arrive, then not again until the next `drain`.
  std::shared_ptr<Cursor> subscribe(std::function<void()> wake);
  void publish(std::shared_ptr<const FeedItem> item);
  // Closes the feed: wakes every cursor one last time; later drains see nothing new.
  void close();
  std::size_t capacity() const;

 private:
  std::shared_ptr<struct FeedState> state_;
};

}  // namespace runner::daemon
