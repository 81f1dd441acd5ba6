#pragma once
// One page of a conversation's history read from the server and written into
// the store: the page's messages merged into the stored timeline and the
// conversation record created or updated. The entry itself is not touched; the
// answer says whether the stored conversation changed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/messages/context.h"
#include "desktop-core/messages/conversation.h"
#include "desktop-core/storage/timeline.h"

namespace desktop_core::conversations {
class ConversationEntry;
}

namespace desktop_core::messages {

struct HistoryPage {
  std::optional<int64_t> oldest_seq;
  std::optional<int64_t> before_seq;
  bool has_older = false;
  bool has_newer = false;
  std::optional<int64_t> newest_seq;
  std::vector<storage::timeline::PageMessage> rows;
  std::optional<nlohmann::json> meta;
  std::optional<nlohmann::json> pending;  // only beside a meta, only an array

  // A group or thread page: server-shape messages of `page["messages"]`; the
  // message `leave_out` names is skipped; `newest_seq` is the largest row seq.
  static HistoryPage from_server_page(const nlohmann::json& page, std::optional<int64_t> before_seq,
                                      const std::optional<std::string>& leave_out,
                                      std::optional<nlohmann::json> meta, const std::string& own_user_id);
  // A session or direct answer: timeline-shape messages and the server's seqs.
  static HistoryPage from_view_page(const nlohmann::json& answer, std::optional<int64_t> before_seq);
};

struct MessageRow {
  // A timeline-shape message as the store keeps it; none without a text `id`.
  static std::optional<storage::timeline::PageMessage> from_view_message(const nlohmann::json& message);
};

// A server-shape message (`content`, `attachments`, `sender`) as the store keeps it.
std::vector<storage::timeline::PageMessage> rows_from_server_messages(const std::vector<nlohmann::json>& messages,
                                                                      const std::optional<std::string>& leave_out,
                                                                      const std::string& own_user_id);

// What one fetch asks the server for.
struct HistoryRequest {
  std::string path;
  QueryPairs query;
};

// Reads the page (newest when `before_seq` is absent) and writes it; `changed`
// when the stored timeline or the conversation record changed.
boost::asio::awaitable<Result<bool>> fetch_history_page(Messages m,
                                                        std::shared_ptr<conversations::ConversationEntry> entry,
                                                        std::optional<int64_t> before_seq, bool opened,
                                                        bool with_session_record);

// The check of a send that may have reached the server: the newest page is
// fetched and merged into the store under the conversation's history lock (the
// windows are told when it changed), then the viewer's messages among the
// newest stored ones are answered for the outbox to match its sends against.
boost::asio::awaitable<Result<std::vector<OwnPageMessage>>> merge_newest_for_check(Messages m,
                                                                                   std::string workspace_id,
                                                                                   std::string stream);

}  // namespace desktop_core::messages
