#pragma once
// The in-memory window of a conversation, filled only from the store: reload,
// open (once), load older (always), the publish that re-reads and announces it,
// and the viewer's own messages among the newest stored ones.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/messages/context.h"

namespace desktop_core::conversations {
class ConversationEntry;
}

namespace desktop_core::messages {

inline constexpr size_t kWindowFloor = 60;

// Reads the newest `window size` (60 at first) messages and the record into
// the entry, unless no window shows it; starts over when the size moved meanwhile.
boost::asio::awaitable<Result<void>> reload_window(std::shared_ptr<scope::AccountScope> scope,
                                                   std::shared_ptr<conversations::ConversationEntry> entry);
struct Conversations {
  // Loads the entry from the store unless it was loaded before.
  static boost::asio::awaitable<Result<void>> open(std::shared_ptr<scope::AccountScope> scope,
                                                   std::shared_ptr<conversations::ConversationEntry> entry);
};
// Reads the window again with whatever size the caller set.
boost::asio::awaitable<Result<void>> load_older(std::shared_ptr<scope::AccountScope> scope,
                                                std::shared_ptr<conversations::ConversationEntry> entry);
// Re-reads a shown conversation and sends `messages_changed`; never fails.
boost::asio::awaitable<void> read_from_store(std::shared_ptr<scope::AccountScope> scope,
                                             std::shared_ptr<conversations::ConversationEntry> entry);

// A message the viewer wrote, as the outbox matches it against its sent items.
struct OwnPageMessage {
  std::string id;
  std::string text;
  int64_t created_at_ms = 0;
  bool operator==(const OwnPageMessage&) const = default;
};
// The viewer's messages among `messages`, in their order: timeline entries with
// `blocks` and `author` "human" (the first text block's text), else server
// messages whose sender is the user (their `content`).
std::vector<OwnPageMessage> own_page_messages(const std::vector<nlohmann::json>& messages, const std::string& user_id);
// The viewer's messages among the newest 60 stored ones of the stream.
boost::asio::awaitable<Result<std::vector<OwnPageMessage>>> stored_page_messages(
    std::shared_ptr<scope::AccountScope> scope, std::string stream_id);

}  // namespace desktop_core::messages
