/*
 * Keeps one entry per session, holding a cancellation token and the latest preview, in a map
 * guarded by a single mutex. A stream claims its session first, may then store previews, and
 * releases with the token it was given.
 */
#include "desktop-core/kernel/turn_streams.h"

namespace desktop_core {

std::optional<base::async::CancellationToken> TurnStreams::claim(const std::string& session_id) {
  std::lock_guard lk(m_);
  if (entries_.count(session_id)) return std::nullopt;
  auto child = parent_.child();
  entries_.emplace(session_id, Entry{std::nullopt, child});
  return child;
}

void TurnStreams::set_preview(const std::string& session_id, StreamingPreview preview) {
  std::lock_guard lk(m_);
  auto it = entries_.find(session_id);
  if (it != entries_.end()) it->second.preview = std::move(preview);
}

std::optional<StreamingPreview> TurnStreams::preview(const std::string& session_id) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(session_id);
  // None has two meanings here: no entry, or an entry claimed but without a preview yet.
  if (it == entries_.end()) return std::nullopt;
  return it->second.preview;
}

void TurnStreams::release(const std::string& session_id, const base::async::CancellationToken& token) {
  std::lock_guard lk(m_);
  auto it = entries_.find(session_id);
  if (it != entries_.end() && it->second.token == token) entries_.erase(it);
}

void TurnStreams::cancel_all() {
  std::lock_guard lk(m_);
  std::unordered_map<std::string, Entry> gone;
  // Emptying the map first forgets the streams before their tokens fire; a later release finds no
  // entry, or one with another token.
  gone.swap(entries_);
  entries_.reserve(gone.bucket_count());
  for (auto& [id, entry] : gone) entry.token.cancel();
}

bool TurnStreams::contains(const std::string& session_id) const {
  std::lock_guard lk(m_);
  return entries_.count(session_id) != 0;
}

size_t TurnStreams::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

}  // namespace desktop_core
