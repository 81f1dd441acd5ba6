/*
 * Fills in request records and supplies small stateless helpers for card trees, optional texts and
 * JSON values. The header setters return the request itself, so calls can be chained.
 */
#include "desktop-core/kernel/request.h"

#include "base/crypto.h"

namespace desktop_core {

ApiRequest ApiRequest::make(std::string method, std::string path) {
  ApiRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// Names are compared exactly, so "Accept" and "accept" would be two entries. The returned
// reference is to this request: a chain begun on a temporary must be copied out within the same
// expression.
ApiRequest& ApiRequest::header(std::string name, std::string value) {
  headers.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

ApiRequest& ApiRequest::accept_event_stream() {
  expects_event_stream = true;
  return header("accept", "text/event-stream");
}

std::string new_uuid_string() { return base::crypto::uuid_v4(); }

namespace cards {

// The views appended point into the strings of `root`, so the tree must stay alive and unchanged
// while they are used.
void collect_html(const nlohmann::json& root, std::vector<std::string_view>& out) {
  // Depth-first with an explicit stack of nodes still to visit, pushed in reverse so
  // they come out in document order.
  std::vector<const nlohmann::json*> todo{&root};
  std::vector<const nlohmann::json*> next;
  while (!todo.empty()) {
    const nlohmann::json* node = todo.back();
    todo.pop_back();
    if (!node->is_object()) continue;
    auto t = node->find("type");
    if (t != node->end() && t->is_string() && t->get_ref<const std::string&>() == "html") {
      auto h = node->find("html");
      if (h != node->end() && h->is_string()) out.push_back(h->get_ref<const std::string&>());
    }
    next.clear();
    if (auto c = node->find("children"); c != node->end() && c->is_array())
      for (const auto& child : *c) next.push_back(&child);
    if (auto tabs = node->find("tabs"); tabs != node->end() && tabs->is_array()) {
      for (const auto& tab : *tabs) {
        if (!tab.is_object()) continue;
        auto c = tab.find("children");
        if (c == tab.end() || !c->is_array()) continue;
        for (const auto& child : *c) next.push_back(&child);
      }
    }
    // With children a, b and a tab child c, `next` is a, b, c and is pushed as c, b, a. Popping
    // then gives a first, and a's own descendants land above b.
    for (auto it = next.rbegin(); it != next.rend(); ++it) todo.push_back(*it);
  }
}

}  // namespace cards

// An empty string is a value too: "" over "a" returns "", while an absent `next` means no change.
std::optional<std::string> changed_value(const std::optional<std::string>& next,
                                         const std::optional<std::string>& current) {
  if (next && (!current || *current != *next)) return next;
  return std::nullopt;
}

namespace fs_ops {
std::optional<nlohmann::json::object_t> object_of(const std::optional<nlohmann::json>& v) {
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_ref<const nlohmann::json::object_t&>();
}
}  // namespace fs_ops

nlohmann::json reply_quote_json(const std::optional<ReplyQuoteRef>& quote) {
  if (!quote) return nullptr;
  return base::json::to_value(*quote);
}

}  // namespace desktop_core
