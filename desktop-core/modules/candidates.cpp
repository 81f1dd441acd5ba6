/*
 * Builds the list of notification candidates from rows, deliveries and groups, and marks which of
 * them are muted or quiet. Small readers turn a missing or wrongly typed member into 0, false or
 * empty text, so the building code needs no error path. muted_set and groups_of unpack answers
 * into the forms that candidates takes. Keys such as "group:g1" tie the parts together: the same
 * text names a candidate and is looked up in the muted set.
 */
#include <algorithm>
#include <limits>

#include "base/json/member.h"
#include "desktop-core/modules/notifications.h"

namespace desktop_core::modules::notifications {

namespace {

using base::json::member;

// One static null lives for the rest of the program, so child can return a reference even when the
// member is absent.
const nlohmann::json& null_json() {
  static const nlohmann::json n;
  return n;
}

const nlohmann::json& child(const nlohmann::json& obj, std::string_view key) {
  const auto* m = member(obj, key);
  return m ? *m : null_json();
}

std::string cat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

bool is_kind(const nlohmann::json& row, std::string_view kind) { return text_of(row, "kind") == kind; }

}  // namespace

// The unsigned test must come first, because nlohmann's is_number_integer is also true for
// unsigned values. 9223372036854775808 is one above the int64_t maximum and gives 0 instead of
// wrapping to a negative number; 1.5 gives 0 as well.
int64_t int_of(const nlohmann::json& obj, std::string_view key) {
  const auto* m = member(obj, key);
  if (!m) return 0;
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(v);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  return 0;  // fractions, texts and the rest
}

bool bool_of(const nlohmann::json& obj, std::string_view key) {
  const auto* m = member(obj, key);
  return m && m->is_boolean() && m->get<bool>();
}

// The view points into the string held by obj, so it must not outlive that value or a change to
// it. Missing and empty texts look the same to the caller.
std::string_view text_of(const nlohmann::json& obj, std::string_view key) {
  const auto* m = member(obj, key);
  if (!m || !m->is_string()) return {};
  return m->get_ref<const std::string&>();
}

// A direct row needs a positive notify_seq besides its unread flag. With unread set and notify_seq
// 0, a direct row does not count but a group row does.
bool counts_unread(const nlohmann::json& row) {
  if (!bool_of(row, "unread") || bool_of(row, "muted")) return false;
  return !is_kind(row, "direct") || int_of(row, "notify_seq") > 0;
}

// The result holds deliveries first, in their given order, then groups sorted by id, then direct
// rows in row order. Group and direct rows at index n or later are still listed but marked quiet:
// with n = 2, the third row is the first quiet one.
std::vector<Candidate> candidates(const std::vector<nlohmann::json>& rows, uint64_t n,
                                  const std::vector<nlohmann::json>& deliveries,
                                  const std::vector<nlohmann::json>& groups,
                                  const std::unordered_set<std::string>& muted, std::string_view user_id) {
  // Muted agents: the agents of muted session rows.
  std::unordered_set<std::string_view> muted_agents;
  for (const auto& row : rows) {
    if (!is_kind(row, "session") || !bool_of(row, "muted")) continue;
    const auto* id = member(child(row, "agent"), "id");
    if (id && id->is_string()) muted_agents.insert(id->get_ref<const std::string&>());
  }

  std::vector<Candidate> out;
  size_t taken = std::min(deliveries.size(), kMaxDeliveries);
  out.reserve(taken);
  // One buffer serves all the prefixed lookups, which saves building a new string for each.
  std::string probe;
  auto in_muted = [&](std::string_view prefix, std::string_view id) {
    probe.assign(prefix);
    probe.append(id);
    return muted.count(probe) != 0;
  };
  for (size_t i = 0; i < taken; ++i) {
    const auto& d = deliveries[i];
    const auto& agent = child(d, "agent");
    std::string_view agent_id = text_of(agent, "id");
    Candidate c;
    c.key = cat("session:", text_of(d, "session_id"));
    c.title = std::string(text_of(agent, "name"));
    c.body = std::string(text_of(d, "preview"));
    c.streams.emplace_back(c.key, int_of(d, "last_delivery_seq"));
    c.kind = "agent";
    // Three things mute a delivery: a muted session row of the same agent, a muted "agent:"
    // preference, or a muted preference for this very session.
    c.muted = muted_agents.count(agent_id) != 0 || in_muted("agent:", agent_id) || muted.count(c.key) != 0;
    out.push_back(std::move(c));
  }

  // The groups' room activity, a later group of the same id winning.
  std::unordered_map<std::string_view, int64_t> activity;
  activity.reserve(groups.size());
  for (const auto& g : groups) {
    const auto* id = member(g, "id");
    if (!id || !id->is_string()) continue;
    activity[id->get_ref<const std::string&>()] = int_of(child(g, "main_stream"), "updated_at");
  }

  std::map<std::string, Candidate, std::less<>> by_group;
  for (size_t p = 0; p < rows.size(); ++p) {
    const auto& row = rows[p];
    if (!is_kind(row, "group")) continue;
    std::string_view group_id = text_of(row, "group_id");
    const auto& sender = child(row, "preview_sender");
    // A preview without a sender object does not count as someone else's. The kind is compared
    // too, so an agent whose id equals user_id is still someone else.
    bool someone_else =
        sender.is_object() && !(text_of(sender, "kind") == "user" && text_of(sender, "id") == user_id);
    Candidate c;
    c.key = cat("group:", group_id);
    c.title = std::string(text_of(row, "name"));
    c.body = std::string(text_of(row, "preview"));
    c.kind = "group";
    c.muted = bool_of(row, "muted") || muted.count(c.key) != 0;
    c.quiet = p >= n;
    if (bool_of(row, "unread") && someone_else) {
      auto it = activity.find(group_id);
      // A group that has a row but is absent from groups gets its room stream with value 0.
      c.streams.emplace_back(cat("room:", group_id), it == activity.end() ? 0 : it->second);
    }
    // A later row with the same group id replaces the earlier candidate whole, its streams
    // included.
    auto slot = by_group.find(group_id);
    if (slot == by_group.end()) by_group.emplace(std::string(group_id), std::move(c));
    else slot->second = std::move(c);
  }

  // This pass must follow the rows, as it adds mentions to the candidates made there and creates
  // one only for a group without a row. Repeated groups each add a stream, and the last one with a
  // positive notify_seq decides the thread.
  for (const auto& g : groups) {
    int64_t notify = int_of(g, "notify_seq");
    if (notify <= 0) continue;
    std::string_view group_id = text_of(g, "id");
    auto slot = by_group.find(group_id);
    if (slot == by_group.end()) {
      Candidate c;
      c.key = cat("group:", group_id);
      c.title = std::string(text_of(g, "name"));
      c.body = std::string(text_of(g, "preview"));
      c.kind = "group";
      c.muted = muted.count(c.key) != 0;
      slot = by_group.emplace(std::string(group_id), std::move(c)).first;
    }
    Candidate& c = slot->second;
    c.streams.emplace_back(cat("mention:", group_id), notify);
    const auto* root = member(g, "notify_thread_root_id");
    if (root && root->is_string()) {
      // Group g1 with root r9 gives "thread:g1:r9".
      std::string t = cat("thread:", group_id);
      t.push_back(':');
      t.append(root->get_ref<const std::string&>());
      c.thread = std::move(t);
    } else {
      c.thread.reset();
    }
  }
  for (auto& kv : by_group) out.push_back(std::move(kv.second));

  for (size_t p = 0; p < rows.size(); ++p) {
    const auto& row = rows[p];
    if (!is_kind(row, "direct")) continue;
    int64_t notify = int_of(row, "notify_seq");
    if (notify <= 0) continue;
    Candidate c;
    c.key = cat("direct:", text_of(row, "direct_id"));
    c.title = std::string(text_of(child(row, "peer"), "name"));
    c.body = std::string(text_of(row, "preview"));
    c.streams.emplace_back(c.key, notify);
    c.kind = "direct";
    c.muted = bool_of(row, "muted") || muted.count(c.key) != 0;
    c.quiet = p >= n;
    out.push_back(std::move(c));
  }
  return out;
}

// An entry of kind "group", id "g1" and muted true becomes "group:g1", the same form as the
// candidate keys.
std::unordered_set<std::string> muted_set(const nlohmann::json& answer) {
  std::unordered_set<std::string> out;
  const auto* list = member(answer, "preferences");
  if (!list || !list->is_array()) return out;
  size_t seen = 0;
  for (const auto& p : *list) {
    // The limit counts entries looked at, muted or not, so a muted one beyond it has no effect.
    if (++seen > kMaxPreferences) break;
    if (!bool_of(p, "muted")) continue;
    std::string k(text_of(p, "kind"));
    k.push_back(':');
    k.append(text_of(p, "id"));
    out.insert(std::move(k));
  }
  return out;
}

// Copies at most the first kMaxGroups entries, so the result does not depend on the answer staying
// alive. A missing or non-array list gives an empty result.
std::vector<nlohmann::json> groups_of(const nlohmann::json& answer) {
  std::vector<nlohmann::json> out;
  const auto* list = member(answer, "groups");
  if (!list || !list->is_array()) return out;
  size_t take = std::min(list->size(), kMaxGroups);
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.push_back((*list)[i]);
  return out;
}

}  // namespace desktop_core::modules::notifications
