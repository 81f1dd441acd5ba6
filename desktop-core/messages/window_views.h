#pragma once
// Which conversation each window shows in its main and thread panes, and the
// conversations' in-memory entries: one per account scope (`window_views`), which
// forgets a window's panes when the window leaves or enters another space. One lock (the views lock) guards it all;
// an entry's own lock may be taken inside it, never the reverse.
//
// A stream that leaves its last slot is trimmed to its newest 60 messages and
// queued as hidden; beyond 24 hidden streams the oldest is emptied (its
// follow-up state kept, so a requested follow-up still runs).
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/kernel/model/conversation.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::messages::views {

enum class Pane : uint8_t { kMain = 0, kThread = 1 };

class WindowViews final : public scope::WindowState {
 public:
  explicit WindowViews(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  struct Shown {
    std::shared_ptr<conversations::ConversationEntry> entry;
    bool newly_shown = false;
  };
  Shown show(const std::string& window_id, const std::string& stream_key, const std::string& workspace_id);
  void close(const std::string& window_id, const std::optional<std::string>& stream_key, bool thread_pane_only);
  void forget_window(const std::string& window_id) override;
  std::set<std::string> shown_streams() const;
  bool is_shown(const std::string& window_id, const std::string& stream_key) const;
  std::optional<std::string> workspace_of(const std::string& stream_key) const;
  std::shared_ptr<conversations::ConversationEntry> entry(const std::string& stream_key) const;
  // The stream's entry; a new one belongs to `workspace_id` (ignored for an existing one).
  std::shared_ptr<conversations::ConversationEntry> get_or_create(const std::string& stream_key,
                                                                  const std::string& workspace_id);
  // The entries shown as the group's chat or as one of its threads, once per slot.
  std::vector<std::shared_ptr<conversations::ConversationEntry>> shown_group_entries(const std::string& group_id) const;
  std::deque<std::string> hidden_queue() const;

  static constexpr size_t kHiddenWindow = 60;
  static constexpr size_t kHiddenStreams = 24;

 private:
  void release_locked(const std::string& key);
  bool shown_anywhere_locked(const std::string& key) const;
  void remove_slot_locked(const std::string& window_id, Pane pane);

  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex m_;
  std::map<std::pair<std::string, Pane>, std::string> slots_;
  std::map<std::string, std::shared_ptr<conversations::ConversationEntry>> streams_;
  std::deque<std::string> hidden_;
};

// The `conv.open` snapshot of an entry (its lock held by the call); outbox and
// streaming preview are the caller's to fill.
ConversationState capture(const std::string& stream_id, const conversations::MessageWindow& w, bool worker_active,
                          base::Clock::TimePoint now);

}  // namespace desktop_core::messages::views

namespace desktop_core::messages {
// The scope's window views, on the core's clock.
views::WindowViews& window_views(const scope::AccountScope& s);
}  // namespace desktop_core::messages
