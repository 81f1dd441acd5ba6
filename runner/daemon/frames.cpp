#include "runner/daemon/frames.h"

#include "base/json/depth.h"
#include "runner/protocol/wire.h"

namespace runner::daemon {

std::optional<InboundRequest> read_request(std::string_view text) {
  auto msg = runner::protocol::parse_wire_msg(text);
  if (!msg.ok()) return std::nullopt;
  auto* req = msg.value().get<runner::protocol::WireMsg::Request>();
  if (!req) return std::nullopt;
  return InboundRequest{std::move(req->id), std::move(req->method), std::move(req->params)};
}

namespace {

// The raw text of a string starting at `text[i]` (a quote); nothing when it
// has escapes or does not end. `i` moves past it.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& i) {
  std::size_t start = ++i;
  for (; i < text.size(); ++i) {
    if (text[i] == '\\') return std::nullopt;
    if (text[i] == '"') return text.substr(start, i++ - start);
  }
  return std::nullopt;
}

// Skips one value of any depth from `text[i]`, strings honoured.
bool skip_value(std::string_view text, std::size_t& i) {
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) return false;
      if (depth == 0) {
        ++i;
        return true;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return true;
      if (--depth == 0) {
        ++i;
        return true;
      }
    } else if (depth == 0 && (c == ',')) {
      return true;
    }
  }
  return depth == 0;
}

void skip_space(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
}

}  // namespace

std::optional<std::string> too_deep_request_id(std::string_view text) {
  if (base::json::nesting_within(text, base::json::max_nesting)) return std::nullopt;
  std::size_t i = 0;
  skip_space(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string> id;
  bool request = false;
  for (;;) {
    skip_space(text, i);
    if (i >= text.size() || text[i] != '"') break;
    auto key = plain_string(text, i);
    if (!key) break;
    skip_space(text, i);
    if (i >= text.size() || text[i] != ':') break;
    ++i;
    skip_space(text, i);
    if (i < text.size() && text[i] == '"' && (*key == "id" || *key == "type")) {
      auto value = plain_string(text, i);
      if (!value) break;
      if (*key == "id") id = std::string(*value);
      if (*key == "type") request = *value == "request";
    } else if (!skip_value(text, i)) {
      break;
    }
    skip_space(text, i);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  if (!request || !id) return std::nullopt;
  return id;
}

std::string response_frame(const std::string& id, const std::optional<nlohmann::json>& result,
                           const std::string& error) {
  runner::protocol::WireMsg::Response r;
  r.id = id;
  if (result)
    r.result = *result;
  else
    r.error = error;
  return runner::protocol::serialize_wire_msg(runner::protocol::WireMsg(std::move(r)));
}

std::string response_frame_text(const std::string& id, std::string result) {
  runner::protocol::WireMsg::Response r;
  r.id = id;
  r.result = nullptr;
  std::string head;
  runner::protocol::serialize_wire_msg(runner::protocol::WireMsg(std::move(r)), head);
  // The frame ends with the result's `null}`: the text takes its place. Put
  // around the result where it lies, which has room for them when its maker
  // left some, rather than copied into a frame of its own.
  head.resize(head.size() - 5);
  result.insert(0, head);
  result.push_back('}');
  return result;
}

std::shared_ptr<const FeedItem> feed_item(const runner::protocol::EventEnvelope& env) {
  // Written into room kept on this thread from one event to the next, then
  // copied into the item's own block: one allocation for the event, not one for
  // the item, one for its id and one (or more, as it grows) for its text.
  constexpr std::size_t kKeep = 64 * 1024;
  thread_local std::string text;
  text.clear();
  runner::protocol::serialize_event_msg(env, text);
  auto item = FeedItem::make(env.session_id, text);
  if (text.capacity() > kKeep) std::string().swap(text);
  return item;
}

}  // namespace runner::daemon
