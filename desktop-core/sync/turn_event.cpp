/*
 * Folds the events of a turn stream into a TurnState, one call per event, and returns a variant
 * that tells the caller what changed. Delta text adds up in contents, and each preview is built
 * from the state's sender, stage and screen and remembered as last_preview, so later activity can
 * show the same text again. A delta that comes within kDeltaEvery of the last flush is only stored
 * and its message noted as pending. The caller must therefore call flush_turn_preview after a
 * batch of events.
 */
#include "desktop-core/sync/turn_event.h"

#include "base/json/json.h"
#include "base/json/member.h"
#include "base/utf8.h"

namespace desktop_core::sync {

namespace u = turn_update;
using nlohmann::json;

namespace {

using base::json::member;

// A missing member and one of another type read the same, so the value_or defaults of the callers
// cover both.
std::optional<std::string> text(const json& v, const char* key) {
  auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<json> object(const json& v, const char* key) {
  auto* m = member(v, key);
  if (!m || !m->is_object()) return std::nullopt;
  return *m;
}

bool is_request_kind(std::string_view t) {
  return t == "setup_request" || t == "connector_request" || t == "computer_approval" ||
         t == "connector_approval" || t == "marketplace_approval";
}

// The text kept for message `mid`; a turn past its count of messages lets its
// first one go to make room.
std::string& content_of(TurnState& st, const std::string& mid) {
  // A message already kept never pushes another out. For a new id the entry that goes is the
  // smallest by string order, as std::map sorts its keys, which need not be the oldest.
  if (st.contents.size() >= kMaxTurnMessages && !st.contents.count(mid)) st.contents.erase(st.contents.begin());
  return st.contents[mid];
}

}  // namespace

std::optional<uint64_t> parse_event_seq(std::string_view id) {
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication so that v cannot wrap: with v at 1844674407370955161 a
    // further 5 gives exactly UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

StreamingPreview build_preview(TurnState& st, std::string message_id, std::string content,
                               std::optional<json> ui) {
  StreamingPreview p{std::move(message_id), st.sender_id, st.sender_name, st.stage, std::move(content),
                     std::move(ui), st.screen};
  st.last_preview = p;
  return p;
}

TurnUpdate apply_turn_event(TurnState& st, const std::optional<std::string>& event,
                            const std::optional<std::string>& id, std::string_view data, Instant now) {
  if (id) {
    // Counted before the data is parsed, so an ignored event still moves the resume point. The
    // maximum keeps a late id from moving it back: 7 after 9 leaves 9.
    if (auto seq = parse_event_seq(*id)) st.last_seq = st.last_seq ? std::max(*st.last_seq, *seq) : *seq;
  }
  auto parsed = base::json::parse_value(data);
  if (!parsed) return u::Ignored{};
  const json& d = *parsed;
  std::string type;
  if (event) {
    type = *event;
  } else if (auto t = text(d, "type")) {
    type = std::move(*t);
  } else {
    return u::Ignored{};
  }

  if (type == "status") {
    st.stage = text(d, "stage").value_or("working");
    return u::Stage{st.stage};
  }
  if (type == "activity") {
    if (auto s = text(d, "stage")) st.stage = std::move(*s);
    auto* screen = member(d, "screen");
    if (!screen) return u::Stage{st.stage};
    const json* app = member(*screen, "app");
    const json* steps = member(*screen, "steps");
    if (steps && steps->is_array()) {
      for (const auto& step : *steps) {
        json copy = step;
        // The list mixes steps of several activities, so each step carries its own app.
        if (copy.is_object() && app) copy["app"] = *app;
        st.screen.push_back(std::move(copy));
      }
    }
    // Keeps the newest steps: 3 kept and 2 added make 5, and the first one goes.
    if (st.screen.size() > kScreenSteps) st.screen.erase(st.screen.begin(), st.screen.end() - kScreenSteps);
    auto last = std::move(st.last_preview);
    // A moved-from optional still holds a value, so it is emptied by hand.
    st.last_preview.reset();
    std::string mid = last ? std::move(last->message_id) : std::string();
    std::string content = last ? std::move(last->content) : std::string();
    std::optional<json> ui = last ? std::move(last->ui) : std::nullopt;
    return u::Preview{build_preview(st, std::move(mid), std::move(content), std::move(ui))};
  }
  if (type == "message_delta") {
    std::string mid = text(d, "id").value_or("preview");
    std::string delta = text(d, "delta").value_or("");
    st.screen.clear();
    auto& entry = content_of(st, mid);
    if (entry.size() < kMaxTurnText) entry += base::utf8::truncate_bytes(delta, kMaxTurnText - entry.size());
    // The first delta has no last flush and goes out at once. After a flush at 0 ms, deltas at 40
    // and 90 ms are held back and one at 100 ms is published with their text.
    if (st.last_flush && now - *st.last_flush < kDeltaEvery) {
      st.pending_message_id = std::move(mid);
      return u::Buffered{};
    }
    st.last_flush = now;
    st.pending_message_id.reset();
    std::string content = entry;
    return u::Preview{build_preview(st, std::move(mid), std::move(content), std::nullopt)};
  }
  if (type == "message_preview") {
    std::string mid = text(d, "id").value_or("preview");
    std::string content = text(d, "content").value_or("");
    content_of(st, mid) = content;
    st.screen.clear();
    return u::Preview{build_preview(st, std::move(mid), std::move(content), object(d, "ui"))};
  }
  if (type == "message") {
    std::string mid = text(d, "id").value_or("");
    std::string content;
    // A content string in the event wins, even an empty one; the collected deltas serve only when
    // it is absent.
    if (auto c = text(d, "content")) {
      content = std::move(*c);
    } else if (auto it = st.contents.find(mid); it != st.contents.end()) {
      content = std::move(it->second);
    }
    st.contents.erase(mid);
    if (st.pending_message_id == mid) st.pending_message_id.reset();
    return u::Preview{build_preview(st, std::move(mid), std::move(content), object(d, "ui"))};
  }
  if (type == "message_retract") {
    std::string mid = text(d, "id").value_or("");
    st.contents.erase(mid);
    if (st.pending_message_id == mid) st.pending_message_id.reset();
    // Only the message on show needs blanking, which an empty id and text do.
    if (st.last_preview && st.last_preview->message_id == mid)
      return u::Preview{build_preview(st, std::string(), std::string(), std::nullopt)};
    return u::Ignored{};
  }
  if (type == "done") {
    auto* w = member(d, "waiting");
    return u::Done{w && w->is_boolean() && w->get<bool>()};
  }
  if (type == "error") {
    return u::Error{text(d, "code").value_or("turn_error"), text(d, "message").value_or("Agent turn failed")};
  }
  if (is_request_kind(type)) return u::Request{type, text(d, "id").value_or(""), d};
  return u::Ignored{};
}

std::optional<StreamingPreview> flush_turn_preview(TurnState& st, Instant now) {
  auto pending = std::move(st.pending_message_id);
  st.pending_message_id.reset();
  if (!pending) return std::nullopt;
  auto it = st.contents.find(*pending);
  // The message may have been finished, retracted or pushed out since its delta was held back.
  if (it == st.contents.end()) return std::nullopt;
  st.last_flush = now;
  std::string content = it->second;
  return build_preview(st, std::move(*pending), std::move(content), std::nullopt);
}

}  // namespace desktop_core::sync
