#pragma once
// The request record every server call starts from, and small shared helpers.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/conversation.h"

namespace desktop_core {

struct ApiRequest {
  std::string method = "GET";
  std::string path;
  std::map<std::string, std::string> headers;  // names as given; one value each
  std::vector<std::pair<std::string, std::string>> query;
  std::chrono::milliseconds timeout{30'000};
  std::optional<std::string> body;
  std::optional<std::string> workspace_id;
  bool expects_event_stream = false;
  // A long-poll the server holds open: it gets a connection of its own, so dropping it
  // closes it at the server at once (a reset stream on a shared HTTP/2 connection waits
  // for that connection's next use).
  bool held_open = false;
  // The answer or the body names session tokens (the account's sessions): a connection
  // of its own, closed with the call, so no pooled connection's buffers keep them.
  bool carries_tokens = false;
  bool reauth_on_unauthorized = true;
  // The closing account's last request (the token's revocation at sign-out), sent once
  // its work has stopped; any other request of an account whose close began is refused.
  bool while_closing = false;

  static ApiRequest get(std::string path) { return make("GET", std::move(path)); }
  static ApiRequest post(std::string path) { return make("POST", std::move(path)); }
  static ApiRequest make(std::string method, std::string path);
  // Sets a header, replacing an earlier value of the same name.
  ApiRequest& header(std::string name, std::string value);
  // Expects a server-sent event stream: no time limit and no retries apply.
  ApiRequest& accept_event_stream();
};

// A random version-4 UUID in its lower-case hyphenated form.
std::string new_uuid_string();

inline constexpr std::string_view kDefaultEntityKind = "mention";

namespace cards {
// Appends, in document order, the "html" text of every node of type "html" under
// `node` (children first, then the children of each tab). Walks without recursion,
// so a deeply nested card cannot exhaust the stack.
void collect_html(const nlohmann::json& node, std::vector<std::string_view>& out);
}  // namespace cards

// The new text when it is present and differs from the current one.
std::optional<std::string> changed_value(const std::optional<std::string>& next,
                                         const std::optional<std::string>& current);

namespace fs_ops {
std::optional<nlohmann::json::object_t> object_of(const std::optional<nlohmann::json>& v);
}  // namespace fs_ops

// JSON null without a quote, else its four members.
nlohmann::json reply_quote_json(const std::optional<ReplyQuoteRef>& quote);

}  // namespace desktop_core
