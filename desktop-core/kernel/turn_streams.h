#pragma once
// The live turn streams of one workspace: at most one per session, each under a
// child of the registry's token, with the latest streaming preview of its reply
// for a conversation opened mid-turn.
//
// A stream releases only its own entry: after `cancel_all` a new stream may
// claim the session before the old one has ended, and the old one's release
// must leave the new entry alone.
//
// Thread safety: every member may be called from any thread. Tokens are
// cancelled under the registry's lock, so nothing run on cancellation may call
// back into the registry synchronously.
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/async/cancel.h"
#include "desktop-core/kernel/model/conversation.h"

namespace desktop_core {

class TurnStreams {
 public:
  TurnStreams() = default;
  explicit TurnStreams(base::async::CancellationToken parent) : parent_(std::move(parent)) {}

  // A new child token for the session's stream, or none when one is registered.
  std::optional<base::async::CancellationToken> claim(const std::string& session_id);
  // Replaces the session's preview; dropped when the session has no entry.
  void set_preview(const std::string& session_id, StreamingPreview preview);
  std::optional<StreamingPreview> preview(const std::string& session_id) const;
  // Removes the session's entry when it is the one `token` was claimed for.
  void release(const std::string& session_id, const base::async::CancellationToken& token);
  // Cancels every registered stream and forgets it.
  void cancel_all();
  bool contains(const std::string& session_id) const;
  size_t size() const;

 private:
  struct Entry {
    std::optional<StreamingPreview> preview;
    base::async::CancellationToken token;
  };
  base::async::CancellationToken parent_;
  mutable std::mutex m_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace desktop_core
