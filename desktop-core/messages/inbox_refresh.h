#pragma once
// Brings a space's stored inbox rows in step with the server: as many pages as
// the user has paged in, stored only when they differ, then announced.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/messages/context.h"

namespace desktop_core::messages {

// More pages than this are never fetched in one pass, whatever the page count says.
inline constexpr uint64_t kMaxInboxPages = 100;

struct InboxPages {
  std::vector<nlohmann::json> rows;
  nlohmann::json deliveries = nlohmann::json::array();  // the first page's `unread_deliveries`
  uint64_t first_page_rows = 0;
  std::optional<std::string> cursor;  // set when pages remain
};

// Fetches at most `page_limit` (at least 1) pages of `/api/app/views/inbox`.
boost::asio::awaitable<Result<InboxPages>> fetch_inbox_pages(const messages::Messages& m, std::string workspace_id,
                                                             uint64_t page_limit);
// One refresh pass of the space.
boost::asio::awaitable<Result<void>> refresh_inbox_pages(messages::Messages m, std::string workspace_id);
// Republishes the stored rows of the space on the scope's bus.
boost::asio::awaitable<void> publish_inbox_from_store(messages::Messages m, std::string workspace_id,
                                                      std::optional<std::pair<nlohmann::json, uint64_t>> deliveries);
// The inbox task's pass as the kernel runs it: a failed pass is logged and
// removes the space's trigger and stamp, so the next request starts afresh; a
// good one starts the space's message prefetch.
boost::asio::awaitable<void> refresh_inbox(messages::Messages m, std::string workspace_id);

}  // namespace desktop_core::messages
