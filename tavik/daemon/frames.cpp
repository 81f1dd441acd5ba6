#include "tavik/daemon/frames.h"

#include "tavik/protocol/wire.h"

namespace tavik::daemon {

std::optional<InboundRequest> read_request(std::string_view text) {
  auto msg = tavik::protocol::parse_wire_msg(text);
  if (!msg.ok()) return std::nullopt;
  auto* req = msg.value().get<tavik::protocol::WireMsg::Request>();
  if (!req) return std::nullopt;
  return InboundRequest{std::move(req->id), std::move(req->method), std::move(req->params)};
}

std::string response_frame(const std::string& id, const std::optional<nlohmann::json>& result,
                           const std::string& error) {
  tavik::protocol::WireMsg::Response r;
  r.id = id;
  if (result)
    r.result = *result;
  else
    r.error = error;
  return tavik::protocol::serialize_wire_msg(tavik::protocol::WireMsg(std::move(r)));
}

std::string response_frame_text(const std::string& id, std::string_view result) {
  tavik::protocol::WireMsg::Response r;
  r.id = id;
  r.result = nullptr;
  std::string out;
  out.reserve(result.size() + id.size() + 40);
  tavik::protocol::serialize_wire_msg(tavik::protocol::WireMsg(std::move(r)), out);
  // The frame ends with the result's `null}`: the text takes its place.
  out.resize(out.size() - 5);
  out.append(result);
  out.push_back('}');
  return out;
}

std::shared_ptr<const FeedItem> feed_item(const tavik::protocol::EventEnvelope& env) {
  auto item = std::make_shared<FeedItem>();
  item->session_id = env.session_id;
  item->frame = tavik::protocol::serialize_wire_msg(tavik::protocol::WireMsg(env));
  return item;
}

}  // namespace tavik::daemon
