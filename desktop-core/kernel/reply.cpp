/*
 * Builds success and error replies as JSON trees and turns them into text, and also writes a
 * conversation reply directly into a string without a tree. Both routes must give identical bytes,
 * so a member added to the conversation's value form also needs its sorted place in the direct
 * writer. No state is kept between calls.
 */
#include "desktop-core/kernel/reply.h"

#include "base/json/json.h"

namespace desktop_core {

nlohmann::json ok_reply(uint64_t rev, nlohmann::json data) {
  nlohmann::json j = nlohmann::json::object();
  j["data"] = std::move(data);
  j["ok"] = true;
  j["rev"] = rev;
  return j;
}

nlohmann::json error_reply(Error error) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = error.to_json();
  j["ok"] = false;
  return j;
}

// Whatever the writer throws is swallowed and the partly filled `out` dropped, so the caller gets
// a whole reply or the fixed error text, not a truncated one.
std::string reply_text(const nlohmann::json& reply) {
  try {
    std::string out;
    out.reserve(128);
    base::json::write_json(out, reply);
    return out;
  } catch (...) {
    return std::string(kSerializeErrorReply);
  }
}

namespace {
// `k` is copied unescaped, which suits only plain literals like those passed below; text from data
// goes through `write_string`.
void key(std::string& out, std::string_view k) {
  out.push_back('"');
  out.append(k);
  out.append("\":");
}
}  // namespace

void write_conversation_reply(std::string& out, uint64_t rev, const ConversationState& s) {
  // Members in byte order of their keys, as the value form would give them.
  base::json::reserve_more(out, 256);
  out.append("{\"data\":{");
  key(out, "conv_stream_id");
  base::json::write_string(out, s.conv_stream_id);
  out.push_back(',');
  key(out, "has_older");
  out.append(s.has_older ? "true" : "false");
  out.push_back(',');
  key(out, "loading");
  out.append(s.loading ? "true" : "false");
  out.push_back(',');
  key(out, "messages");
  out.push_back('[');
  for (size_t i = 0; i < s.messages.size(); ++i) {
    if (i) out.push_back(',');
    base::json::write_json(out, s.messages[i]);
  }
  out.append("],");
  key(out, "meta");
  if (s.meta) base::json::write_json(out, *s.meta);
  else out.append("null");
  out.push_back(',');
  key(out, "outbox");
  out.push_back('[');
  for (size_t i = 0; i < s.outbox.size(); ++i) {
    if (i) out.push_back(',');
    base::json::write_json(out, to_value(s.outbox[i]));
  }
  out.append("],");
  key(out, "pending");
  if (s.pending) base::json::write_json(out, *s.pending);
  else out.append("null");
  out.push_back(',');
  key(out, "streaming_preview");
  if (s.streaming_preview) base::json::write_json(out, base::json::to_value(*s.streaming_preview));
  else out.append("null");
  out.push_back(',');
  key(out, "writing");
  out.push_back('[');
  for (size_t i = 0; i < s.writing.size(); ++i) {
    if (i) out.push_back(',');
    base::json::write_string(out, s.writing[i]);
  }
  // Closes `writing` and `data`; "ok" and "rev" come last because d < o < r in byte order.
  out.append("]},\"ok\":true,\"rev\":");
  base::json::write_u64(out, rev);
  out.push_back('}');
}

}  // namespace desktop_core
