/*
 * Keeps three structures in step: the slots, the entries by stream key, and the queue of hidden
 * streams. Public methods take the mutex and the `_locked` helpers rely on it being held, since it
 * is not recursive and locking again would deadlock. A key leaving a slot passes through
 * `release_locked`, which acts only when no other slot shows it. `capture` stands apart: it locks
 * nothing and works on the window and time it is handed.
 */
#include "desktop-core/messages/window_views.h"

#include <algorithm>

#include "desktop-core/kernel/kernel.h"

namespace desktop_core::messages::views {

namespace {
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// Only "thread:" keys use the thread pane; groups, direct chats and sessions all compete for the
// main one.
Pane pane_of(const std::string& key) { return starts_with(key, "thread:") ? Pane::kThread : Pane::kMain; }
}  // namespace

bool WindowViews::shown_anywhere_locked(const std::string& key) const {
  for (const auto& [slot, k] : slots_)
    if (k == key) return true;
  return false;
}

// The caller must already have erased or overwritten the slot; otherwise the scan finds the key
// there and nothing is released.
void WindowViews::release_locked(const std::string& key) {
  if (shown_anywhere_locked(key)) return;
  if (auto it = streams_.find(key); it != streams_.end()) {
    it->second->with_window([](conversations::MessageWindow& w, bool) {
      if (w.messages.size() > kHiddenWindow) {
        // With 100 messages the first 40 are erased. The window then has older messages by
        // definition, and the cursor is dropped because the oldest message held has changed.
        w.messages.erase(w.messages.begin(), w.messages.end() - static_cast<std::ptrdiff_t>(kHiddenWindow));
        w.has_older = true;
        w.older_cursor.reset();
      }
      w.limit = kHiddenWindow;
    });
  }
  // Removing before appending keeps a key in the queue at most once and moves it to the newest
  // end.
  hidden_.erase(std::remove(hidden_.begin(), hidden_.end(), key), hidden_.end());
  hidden_.push_back(key);
  while (hidden_.size() > kHiddenStreams) {
    std::string front = std::move(hidden_.front());
    hidden_.pop_front();
    // Only the window's content is replaced. The entry stays in the map, so pointers held
    // elsewhere remain valid and its workspace can still be looked up.
    if (auto it = streams_.find(front); it != streams_.end())
      it->second->with_window([](conversations::MessageWindow& w, bool) { w = conversations::MessageWindow{}; });
  }
}

// Does nothing for an empty pane, so callers need not check first.
void WindowViews::remove_slot_locked(const std::string& window_id, Pane pane) {
  auto it = slots_.find({window_id, pane});
  if (it == slots_.end()) return;
  // The key is moved out before the erase destroys it, and the erase comes before the release so
  // that the scan no longer sees this slot.
  std::string key = std::move(it->second);
  slots_.erase(it);
  release_locked(key);
}

WindowViews::Shown WindowViews::show(const std::string& window_id, const std::string& key,
                                     const std::string& workspace_id) {
  std::lock_guard lk(m_);
  // Has to be worked out before the slot is written, or the key would find itself and never be
  // new.
  bool newly = !shown_anywhere_locked(key);
  Pane pane = pane_of(key);
  // Creates an empty slot for a pane not used before, which is why an empty old key is not
  // released below.
  auto& slot = slots_[{window_id, pane}];
  std::string old = std::exchange(slot, key);
  if (!old.empty() && old != key) release_locked(old);
  if (pane == Pane::kMain) {
    auto th = slots_.find({window_id, Pane::kThread});
    if (th != slots_.end()) {
      // Dropping the six characters of "group:" turns "group:G1" into the prefix "thread:G1:". The
      // closing colon keeps a thread of G10 from passing as one of G1.
      bool keep = starts_with(key, "group:") && starts_with(th->second, "thread:" + key.substr(6) + ":");
      if (!keep) remove_slot_locked(window_id, Pane::kThread);
    }
  }
  // A shown stream must leave the queue, or later hidden streams could push it out and empty a
  // conversation that is on screen.
  hidden_.erase(std::remove(hidden_.begin(), hidden_.end(), key), hidden_.end());
  auto& e = streams_[key];
  // `workspace_id` matters only on first sight of the key; an existing entry keeps its own.
  if (!e) e = std::make_shared<conversations::ConversationEntry>(clock_, workspace_id, key);
  e->with_window([](conversations::MessageWindow& w, bool) { w.shown = true; });
  return Shown{e, newly};
}

// With a key, a pane is closed only if it still shows that key, so a late close for a conversation
// already replaced changes nothing. Without one, the panes are closed whatever they show.
void WindowViews::close(const std::string& window_id, const std::optional<std::string>& key, bool thread_only) {
  std::lock_guard lk(m_);
  if (key) {
    bool main_removed = false;
    const Pane both[] = {Pane::kMain, Pane::kThread};
    // Starting at 1 skips the main pane, so a thread-only close can never take the chat with it.
    for (size_t i = thread_only ? 1 : 0; i < 2; ++i) {
      Pane p = both[i];
      auto it = slots_.find({window_id, p});
      if (it != slots_.end() && it->second == *key) {
        remove_slot_locked(window_id, p);
        main_removed |= p == Pane::kMain;
      }
    }
    if (main_removed) remove_slot_locked(window_id, Pane::kThread);  // leaving a chat closes its thread
    return;
  }
  if (!thread_only) remove_slot_locked(window_id, Pane::kMain);
  remove_slot_locked(window_id, Pane::kThread);
}

void WindowViews::forget_window(const std::string& window_id) {
  std::lock_guard lk(m_);
  remove_slot_locked(window_id, Pane::kMain);
  remove_slot_locked(window_id, Pane::kThread);
}

std::set<std::string> WindowViews::shown_streams() const {
  std::lock_guard lk(m_);
  std::set<std::string> out;
  for (const auto& [slot, k] : slots_) out.insert(k);
  return out;
}

bool WindowViews::is_shown(const std::string& window_id, const std::string& key) const {
  std::lock_guard lk(m_);
  for (Pane p : {Pane::kMain, Pane::kThread}) {
    auto it = slots_.find({window_id, p});
    if (it != slots_.end() && it->second == key) return true;
  }
  return false;
}

// Also answers for hidden streams, because entries are not erased when their slots go.
std::optional<std::string> WindowViews::workspace_of(const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = streams_.find(key);
  if (it == streams_.end()) return std::nullopt;
  return it->second->workspace_id;
}

std::shared_ptr<conversations::ConversationEntry> WindowViews::entry(const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<conversations::ConversationEntry> WindowViews::get_or_create(const std::string& key,
                                                                             const std::string& workspace_id) {
  // Creating an entry gives it no slot and does not queue it; it comes under the hidden limit only
  // once it has been shown and released.
  std::lock_guard lk(m_);
  auto& e = streams_[key];
  if (!e) e = std::make_shared<conversations::ConversationEntry>(clock_, workspace_id, key);
  return e;
}

std::vector<std::shared_ptr<conversations::ConversationEntry>> WindowViews::shown_group_entries(
    const std::string& group_id) const {
  const std::string chat = "group:" + group_id;
  const std::string threads = "thread:" + group_id + ":";  // the colon keeps "g1" from matching "g10"
  std::lock_guard lk(m_);
  std::vector<std::shared_ptr<conversations::ConversationEntry>> out;
  for (const auto& [slot, key] : slots_) {
    if (key != chat && !starts_with(key, threads)) continue;
    if (auto it = streams_.find(key); it != streams_.end()) out.push_back(it->second);
  }
  return out;
}

std::deque<std::string> WindowViews::hidden_queue() const {
  std::lock_guard lk(m_);
  return hidden_;
}

ConversationState capture(const std::string& stream_id, const conversations::MessageWindow& w, bool worker_active,
                          base::Clock::TimePoint now) {
  ConversationState s;
  s.conv_stream_id = stream_id;
  for (const auto& [agent, writer] : w.writers) {
    // A writer last seen 90 seconds ago or more is dropped, even if no message of theirs arrived.
    if (now - writer.seen_at >= std::chrono::seconds(90)) continue;
    bool posted_since = false;
    for (const auto& m : w.messages) {
      int64_t seq = 0;
      if (auto it = m.find("seq"); it != m.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
          auto u = it->get<uint64_t>();
          // A value beyond the signed range would not survive the conversion, so it counts as 0,
          // like a missing or non-integer number.
          seq = u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
        } else {
          seq = it->get<int64_t>();
        }
      }
      auto snd = m.find("sender");
      // Only messages above the writer's recorded number count as posted since: with 5 recorded,
      // message 5 is ignored and message 6 ends the writing state.
      if (seq <= writer.seq || snd == m.end() || !snd->is_object()) continue;
      auto kind = snd->find("kind");
      auto id = snd->find("id");
      if (kind != snd->end() && *kind == "agent" && id != snd->end() && *id == agent) posted_since = true;
    }
    if (!posted_since) s.writing.push_back(agent);
  }
  s.meta = w.meta;
  s.pending = w.pending;
  s.messages = w.messages;
  s.has_older = w.has_older;
  // Once some messages are held, a running worker no longer makes the conversation appear as
  // loading.
  s.loading = worker_active && w.messages.empty();
  return s;
}

}  // namespace desktop_core::messages::views

namespace desktop_core::messages {

views::WindowViews& window_views(const scope::AccountScope& s) {
  return *s.state<views::WindowViews>([&] { return std::make_shared<views::WindowViews>(s.kernel()->deps.clock); });
}

}  // namespace desktop_core::messages
