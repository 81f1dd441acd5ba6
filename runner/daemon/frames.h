#pragma once
// The wire frames the local server reads and writes, behind one small seam so the
// transports never build JSON by hand.
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include <nlohmann/json.hpp>

#include "runner/daemon/event_feed.h"
#include "runner/protocol/event.h"

namespace runner::daemon {

struct InboundRequest {
  std::string id;
  std::string method;
  nlohmann::json params;
};

// A `request` frame read from one text message; nothing for any other frame or
// for text that is not a well-formed frame.
std::optional<InboundRequest> read_request(std::string_view text);

// For a frame `read_request` could not read because it nests past the reader's
// limit: the id of the request it is (a top-level "type" of "request" and a
// plain string "id"), so it can be answered with an error. Looks only at the
// top level, in one pass.
std::optional<std::string> too_deep_request_id(std::string_view text);

// The compact `response` frame: `result` on success, else `error`.
std::string response_frame(const std::string& id, const std::optional<nlohmann::json>& result,
                           const std::string& error);

// The same with a result already written as JSON text, spliced in unparsed.
std::string response_frame_text(const std::string& id, std::string result);

// An emitted envelope as the feed carries it: its `event` frame, written once for
// every connection that forwards it.
std::shared_ptr<const FeedItem> feed_item(const runner::protocol::EventEnvelope& env);

}  // namespace runner::daemon
