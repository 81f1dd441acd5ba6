/*
 * Gathers bursts of follow-up requests for a conversation into single runs.
 * `spawn_conversation_tasks` merges a request into the entry's state and starts `run_worker` if
 * none is active; the worker sleeps until the deadline, takes the flags and runs the work. Both
 * meet in that state under the entry's mutex, which is released before each `co_await`.
 */
#include "desktop-core/kernel/conversation_tasks.h"

#include "desktop-core/kernel/scope.h"

namespace desktop_core::conversations {

namespace asio = boost::asio;

asio::awaitable<void> run_worker(std::shared_ptr<ConversationEntry> entry, FollowUpWork work) {
  for (;;) {
    // Requests move the deadline: read it again after every wait.
    for (;;) {
      std::optional<base::Clock::TimePoint> d;
      {
        std::lock_guard lk(entry->m_);
        d = entry->s_.deadline;
      }
      if (!d || entry->clock_->now() >= *d) break;
      co_await entry->clock_->sleep_until(*d);
    }
    // Taken before the flags are read, so touches that arrive while waiting for this lock still
    // join the coming run.
    auto held = co_await entry->first_lock.lock();
    FollowUpFlags flags;
    {
      // Flags and times are taken and cleared in one step. A touch during the follow-up then
      // starts a fresh delay and cap, and sets `pending` again for the check at the end.
      std::lock_guard lk(entry->m_);
      flags = entry->s_.flags;
      entry->s_.flags = {};
      entry->s_.first_pending.reset();
      entry->s_.deadline.reset();
      entry->s_.pending = false;
    }
    co_await work.follow_up(flags);
    held.release();
    // Testing `pending` and clearing `worker_active` under one lock keeps touches from being lost:
    // a touch comes either before, and is seen here, or after, and starts a new worker.
    std::lock_guard lk(entry->m_);
    if (!entry->s_.pending) {
      entry->s_.worker_active = false;
      co_return;
    }
    // Touched while running: this worker goes round again.
  }
}

bool ConversationEntry::throttle_10s() {
  std::lock_guard lk(m_);
  auto now = clock_->now();
  // The cast drops fractions: 9.9 s counts as 9 and is refused, 10.0 s passes. A refused call
  // leaves the stamp alone, so repeated calls do not extend the wait.
  if (window_.last_refresh &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *window_.last_refresh).count() <= 9)
    return false;
  window_.last_refresh = now;
  return true;
}

void ConversationEntry::stamp_refresh() {
  std::lock_guard lk(m_);
  window_.last_refresh = clock_->now();
}

void spawn_conversation_tasks(const std::shared_ptr<scope::AccountScope>& scope,
                              std::shared_ptr<ConversationEntry> entry,
                              const base::async::CancellationToken& workspace_token, uint8_t level, bool immediate,
                              const FollowUpWork& work) {
  // Without a token no follow-up is scheduled and the entry's state stays untouched.
  if (!scope->has_token()) {
    if (level == 2 && work.store_publish) scope->spawn(scope->cancel_token(), work.store_publish());
    return;
  }
  {
    std::lock_guard lk(entry->m_);
    auto& s = entry->s_;
    auto now = entry->clock_->now();
    if (!s.first_pending) s.first_pending = now;
    // Flags only add up until the worker takes them: a level 2 touch followed by a level 0 one
    // still runs as level 2.
    s.flags.immediate = s.flags.immediate || immediate;
    s.flags.level_at_least_1 = s.flags.level_at_least_1 || level != 0;
    s.flags.level_2 = s.flags.level_2 || level == 2;
    // With touches at 0, 250, 500 and 800 ms the deadline moves to 300, 550, 800 and then 1000,
    // not 1100, because the cap counts from the first touch.
    s.deadline = immediate ? now : std::min(now + kTouchDelay, *s.first_pending + kTouchCap);
    bool running = s.worker_active;
    s.pending = true;
    if (running) return;  // the worker there sees the new deadline and flags
    s.worker_active = true;
    ++entry->workers_started_;
  }
  scope->spawn(workspace_token, run_worker(std::move(entry), work));
}

}  // namespace desktop_core::conversations
