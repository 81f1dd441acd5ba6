#pragma once
// A conversation's follow-up scheduling: touches are coalesced, and one worker
// per conversation runs the pending follow-up no sooner than 300 ms after the
// latest touch and no later than 1 s after the first. Touches that arrive while
// the worker runs make it go round once more; they never start a second worker
// beside it.
//
// The follow-up itself (reads, fetches, publishing) belongs to later steps and
// is passed in.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.h"
#include "base/async/sync.h"
#include "base/clock.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::conversations {
class ConversationEntry;

struct FollowUpFlags {
  bool immediate = false;
  bool level_at_least_1 = false;
  bool level_2 = false;
};

struct FollowUpWork {
  // Runs one follow-up with the flags taken.
  std::function<boost::asio::awaitable<void>(FollowUpFlags)> follow_up;
  // Without a token, level 2 re-reads the window from the store and publishes it.
  std::function<boost::asio::awaitable<void>()> store_publish;
};

// What the entry holds of the conversation itself (filled by the message loaders later).
struct Writer {
  int64_t seq = 0;                 // the newest message's seq when the agent was seen writing
  base::Clock::TimePoint seen_at;  // when it was seen
};
struct MessageWindow {
  std::vector<nlohmann::json> messages;
  bool has_older = false;
  std::optional<std::string> older_cursor;
  size_t limit = 0;
  bool shown = false;
  std::map<std::string, Writer> writers;
  // Stamped by a touch and by the 10-second rule of `conv.open`.
  std::optional<base::Clock::TimePoint> last_refresh;
  std::optional<nlohmann::json> meta;
  std::optional<nlohmann::json> pending;
  // Below this seq the server holds messages the store lacks (the window stopped at a gap).
  std::optional<int64_t> gap_before_seq;
  bool loaded = false;  // read from the store at least once
};

class ConversationEntry {
 public:
  explicit ConversationEntry(std::shared_ptr<base::Clock> clock, std::string workspace_id = {},
                             std::string stream_key = {})
      : workspace_id(std::move(workspace_id)), stream_key(std::move(stream_key)), clock_(std::move(clock)) {}

  const std::string workspace_id;  // the workspace the entry was made under
  const std::string stream_key;

  // Runs `f(window, worker_active)` under the entry's lock.
  template <class F>
  auto with_window(F&& f) {
    std::lock_guard lk(m_);
    return f(window_, s_.worker_active);
  }

  // Held by the worker while it runs a follow-up (and by the message loaders later).
  base::async::Mutex first_lock;
  // Held across every reload of the window from the store; taken after `first_lock`.
  base::async::Mutex window_lock;

  struct State {
    std::optional<base::Clock::TimePoint> first_pending;
    std::optional<base::Clock::TimePoint> deadline;
    FollowUpFlags flags;
    bool worker_active = false;
    bool pending = false;
  };
  State snapshot() const {
    std::lock_guard lk(m_);
    return s_;
  }
  // True (and stamped now) unless the last refresh was 9 whole seconds ago or less.
  bool throttle_10s();
  // A touch counts as a refresh for the 10-second rule.
  void stamp_refresh();
  base::Clock::TimePoint now() const { return clock_->now(); }
  uint64_t workers_started() const {
    std::lock_guard lk(m_);
    return workers_started_;
  }

 private:
  friend void spawn_conversation_tasks(const std::shared_ptr<scope::AccountScope>&, std::shared_ptr<ConversationEntry>,
                                       const base::async::CancellationToken&, uint8_t, bool, const FollowUpWork&);
  friend boost::asio::awaitable<void> run_worker(std::shared_ptr<ConversationEntry>, FollowUpWork);

  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex m_;
  State s_;
  MessageWindow window_;
  uint64_t workers_started_ = 0;
};

inline constexpr std::chrono::milliseconds kTouchDelay{300};
inline constexpr std::chrono::milliseconds kTouchCap{1000};

// Records a follow-up request of `level` (0, 1 or 2) and starts the entry's worker
// (on `workspace_token`) unless one exists.
void spawn_conversation_tasks(const std::shared_ptr<scope::AccountScope>& scope,
                              std::shared_ptr<ConversationEntry> entry,
                              const base::async::CancellationToken& workspace_token, uint8_t level, bool immediate,
                              const FollowUpWork& work);

}  // namespace desktop_core::conversations
