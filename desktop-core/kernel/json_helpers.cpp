/*
 * Looks up fields in server JSON while tolerating odd shapes, and turns a page of messages into
 * rows for storage and search. Lookups go through `member` and `is_text`, so a missing key, a
 * wrong type and a miss further up all end as "no match" instead of an error. `page_texts` drains
 * a `PageTexts` reader, which collects the text pieces of one message, joins them and serializes
 * the whole message beside them.
 */
#include "desktop-core/kernel/json_helpers.h"

#include "base/json/json.h"
#include "base/utf8.h"

namespace desktop_core::json_helpers {

namespace {
// A miss returns the shared static null, itself a non-object, so nested calls like
// `member(member(r, "peer"), "user_id")` need no checks between them. A hit refers into `v` and
// lives only as long as it does.
const nlohmann::json& member(const nlohmann::json& v, std::string_view key) {
  static const nlohmann::json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}
// The type test comes first because `get_ref` throws on a mismatch; the number 5 therefore never
// equals the text "5".
bool is_text(const nlohmann::json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}
}  // namespace

bool any_has_id(const std::vector<nlohmann::json>& items, std::string_view id) {
  for (const auto& it : items)
    if (is_text(member(it, "id"), id)) return true;
  return false;
}

// The pointer refers into `rows` and dangles once that vector is changed or destroyed.
const nlohmann::json* find_direct_row(const std::vector<nlohmann::json>& rows, std::string_view user_id) {
  for (const auto& r : rows)
    if (is_text(member(r, "kind"), "direct") && is_text(member(member(r, "peer"), "user_id"), user_id)) return &r;
  return nullptr;
}

std::optional<StagedAttachment> find_staged_attachment(std::vector<StagedAttachment>& list, std::string_view local_id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].local_id != local_id) continue;
    StagedAttachment found = std::move(list[i]);
    // The extra 1 removes the moved-from record too: looking for b in [a, b, c] returns b and
    // leaves [c].
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return found;
  }
  // A miss empties the list as well, so a caller cannot look up another id afterwards.
  list.clear();
  return std::nullopt;
}

std::vector<std::string> staged_attachment_ids(const std::vector<StagedAttachment>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(s.local_id);
  return out;
}

bool reacted_by(const std::vector<nlohmann::json>& reactions, std::string_view emoji, std::string_view user_id) {
  for (const auto& r : reactions) {
    if (!is_text(member(r, "emoji"), emoji)) continue;
    const auto& by = member(r, "by");
    if (!by.is_array() || by.empty()) continue;
    // No match here moves on to later entries, so an emoji listed twice is searched in both.
    for (const auto& u : by)
      if (is_text(member(u, "id"), user_id)) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> json_query_pairs(const nlohmann::json& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items()) {
    if (v.is_null()) continue;
    // {"a":"x","b":2,"c":null} gives ("a","x") and ("b","2"). No percent-encoding happens here.
    out.emplace_back(k, v.is_string() ? v.get<std::string>() : base::json::dump_compact(v));
  }
  return out;
}

namespace {

// An unsigned integer up to INT64_MAX or a negative one; none for anything else.
std::optional<int64_t> int64_of(const nlohmann::json& v) {
  // Unsigned goes first because `is_number_integer` is true for unsigned values too, and a value
  // above INT64_MAX would then wrap negative. A float such as 3.0 gives none.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

void add_attachment_texts(const nlohmann::json& list, std::vector<std::string>& pieces) {
  if (!list.is_array()) return;
  for (const auto& el : list) {
    if (const auto& name = member(el, "name"); name.is_string()) pieces.push_back(name.get<std::string>());
    if (const auto& alt = member(el, "alt"); alt.is_string()) pieces.push_back(alt.get<std::string>());
  }
}

std::string join_trimmed(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    std::string_view t = base::utf8::trim(p);
    // Blank pieces add no separator: " a ", "" and "b" join to "a\nb".
    if (t.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(t);
  }
  return out;
}

}  // namespace

std::optional<MessageRow> PageTexts::next() {
  while (at_ < page_.size()) {
    // The position advances before any test, so a skipped message is not visited again and an
    // empty result means the page is finished.
    const auto& m = page_[at_++];
    const auto& id = member(m, "id");
    if (!id.is_string()) continue;
    if (skip_ && is_text(id, *skip_)) continue;
    MessageRow row;
    // System events and failed messages still give a row, but with empty search text and author.
    if (member(m, "system_event").is_null() && member(m, "error").is_null()) {
      std::vector<std::string> pieces;
      const auto& content = member(m, "content");
      pieces.push_back(plain_(content.is_string() ? std::string_view(content.get_ref<const std::string&>())
                                                  : std::string_view()));
      const auto& attachments = member(m, "attachments");
      add_attachment_texts(member(attachments, "files"), pieces);
      add_attachment_texts(member(attachments, "images"), pieces);
      row.search_text = join_trimmed(pieces);
      if (!row.search_text.empty()) {
        const auto& sender = member(m, "sender");
        // Both kind and id must match: another kind of sender with the same id is still named as
        // author. The user's own messages keep an empty author.
        bool self = is_text(member(sender, "kind"), "user") && is_text(member(sender, "id"), user_);
        if (const auto& name = member(sender, "name"); !self && name.is_string()) row.author = name.get<std::string>();
      }
    }
    row.message_id = id.get<std::string>();
    // An unusable `seq` stays absent, while an unusable `created_at` becomes 0.
    row.seq = int64_of(member(m, "seq"));
    row.created_at = int64_of(member(m, "created_at")).value_or(0);
    row.message_json = base::json::dump_compact(m);
    return row;
  }
  return std::nullopt;
}

std::vector<MessageRow> page_texts(const std::vector<nlohmann::json>& page, const std::optional<std::string>& skip_id,
                                   const std::string& user_id, const PageTexts::PlainText& plain_text) {
  PageTexts it(page, skip_id, user_id, plain_text);
  std::vector<MessageRow> out;
  while (auto row = it.next()) out.push_back(std::move(*row));
  return out;
}

}  // namespace desktop_core::json_helpers
