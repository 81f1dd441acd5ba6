// Conversation records, message reads, the merge as a store write, and drafts.
#include <fmt/format.h>

#include "base/json/json.h"
#include "base/utf8.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/kernel/model/stream_id.h"

namespace desktop_core::storage {
namespace {

// Folds a missing text and an unparsable one into the same none, so callers need a single check
// for both.
std::optional<nlohmann::json> parse_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = base::json::parse_value(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Collects pieces in a fixed order: the node's own HTML, then its children, then the children of
// its tabs. An html node A with child B and a tab holding C gives A, B, C. message_card_html
// addresses pieces by this position, so a change of order changes which piece an index returns.
void render_node(const nlohmann::json& node, std::vector<std::string>& pieces) {
  if (!node.is_object()) return;
  auto type = node.find("type");
  auto html = node.find("html");
  // A node of another type adds nothing itself even if it has an `html` member, but its children
  // and tabs are still visited.
  if (type != node.end() && type->is_string() && *type == "html" && html != node.end() && html->is_string())
    pieces.push_back(html->get<std::string>());
  auto children = node.find("children");
  if (children != node.end() && children->is_array())
    for (const auto& child : *children) render_node(child, pieces);
  auto tabs = node.find("tabs");
  if (tabs != node.end() && tabs->is_array())
    for (const auto& tab : *tabs) {
      // A tab is only a container: its children are rendered, while an `html` member on the tab
      // itself is not collected.
      if (!tab.is_object()) continue;
      auto tc = tab.find("children");
      if (tc != tab.end() && tc->is_array())
        for (const auto& child : *tc) render_node(child, pieces);
    }
}

}  // namespace

std::string conversation_kind(std::string_view id) {
  auto parsed = StreamId::parse(id);
  return parsed ? std::string(parsed->kind) : std::string();
}

// The read body returns raw texts, and parsing waits until the store has answered. The two texts
// fail differently: unparsable meta makes the whole conversation absent, whereas unparsable
// pending only leaves that field none.
Op<std::optional<StoredConversation>> read_conversation(Store store, std::string conv) {
  using Texts = std::optional<std::pair<std::string, std::optional<std::string>>>;
  auto body = [conv = std::move(conv)](Connection& c) -> Texts {
    auto st = c.cached("SELECT meta_json, pending_json FROM conversations WHERE conv_stream_id = ?1");
    st.bind(1, conv);
    if (!st.step()) return std::nullopt;
    return std::pair{st.text(0), st.opt_text(1)};
  };
  auto r = co_await store.read(std::move(body));
  if (!r) co_return std::move(r).error();
  Revisioned<std::optional<StoredConversation>> out{r->rev, std::nullopt};
  if (!r->value) co_return out;
  auto meta = parse_or_none(r->value->first);
  if (!meta) co_return out;
  out.value = StoredConversation{std::move(*meta), parse_or_none(r->value->second)};
  co_return out;
}

// For a conversation already stored, newest_seq none keeps the old number, while pending none
// clears the old value. Any given newest_seq replaces the stored one without a comparison, and
// kind keeps the value from the first insert. Example: with newest_seq 40 and opened_at 100
// stored, a call at time 500 with no newest_seq and opened false keeps 40 and 100 and sets
// updated_at to 500.
boost::asio::awaitable<Result<uint64_t>> upsert_conversation(Store store, std::string conv, std::string ws,
                                                             std::optional<int64_t> newest_seq, nlohmann::json meta,
                                                             std::optional<nlohmann::json> pending, bool opened) {
  int64_t now = store.wall_ms();
  std::string kind = conversation_kind(conv);
  std::string meta_text = base::json::dump_compact(meta);
  std::optional<std::string> pending_text;
  if (pending) pending_text = base::json::dump_compact(*pending);
  auto body = [=](Connection& c) {
    auto st = c.cached(
        "INSERT INTO conversations ( conv_stream_id, workspace_id, kind, newest_seq, pending_json, meta_json, "
        "opened_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, CASE WHEN ?7 THEN ?8 ELSE 0 END, ?8) ON "
        "CONFLICT(conv_stream_id) DO UPDATE SET workspace_id = excluded.workspace_id, newest_seq = "
        "COALESCE(excluded.newest_seq, conversations.newest_seq), pending_json = excluded.pending_json, meta_json = "
        "excluded.meta_json, opened_at = CASE WHEN ?7 THEN ?8 ELSE conversations.opened_at END, updated_at = "
        "excluded.updated_at");
    st.bind(1, conv).bind(2, ws).bind(3, kind).bind(4, newest_seq).bind(5, pending_text).bind(6, meta_text);
    // The flag is bound as 1 or 0 for the CASE tests on ?7. Parameter ?8 serves as both updated_at
    // and, when opened, opened_at, so the two are equal after an opening save.
    st.bind(7, int64_t{opened ? 1 : 0}).bind(8, now);
    st.run();
    return Nothing{};
  };
  auto r = co_await store.write(std::move(body));
  if (!r) co_return std::move(r).error();
  co_return r->rev;
}

std::optional<std::string> read_message(Connection& c, const std::string& conv, const std::string& id) {
  auto st = c.cached("SELECT message_json FROM messages WHERE conv_stream_id = ?1 AND message_id = ?2");
  st.bind(1, conv).bind(2, id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

Op<timeline::NewestPage> newest_page(Store store, std::string conv, int64_t limit) {
  auto body = [conv = std::move(conv), limit](Connection& c) { return timeline::read_newest_page(c, conv, limit); };
  co_return co_await store.read(std::move(body));
}

// None covers both a message that is not stored and one whose text does not parse; the revision is
// that of the read in either case.
Op<std::optional<nlohmann::json>> message(Store store, std::string conv, std::string id) {
  auto body = [conv = std::move(conv), id = std::move(id)](Connection& c) { return read_message(c, conv, id); };
  auto r = co_await store.read(std::move(body));
  if (!r) co_return std::move(r).error();
  co_return Revisioned<std::optional<nlohmann::json>>{r->rev, parse_or_none(r->value)};
}

// A `blocks` array takes precedence over `ui`: once it is present, even empty, `ui` is not looked
// at. Within it, only blocks of type `ui` with a `spec` contribute, and their pieces are appended
// to one flat list.
std::vector<std::string> card_pieces(const nlohmann::json& msg) {
  std::vector<std::string> pieces;
  if (!msg.is_object()) return pieces;
  auto blocks = msg.find("blocks");
  if (blocks != msg.end() && blocks->is_array()) {
    for (const auto& b : *blocks) {
      if (!b.is_object()) continue;
      auto type = b.find("type");
      if (type == b.end() || !type->is_string() || *type != "ui") continue;
      auto spec = b.find("spec");
      if (spec != b.end()) render_node(*spec, pieces);
    }
    return pieces;
  }
  auto ui = msg.find("ui");
  if (ui != msg.end()) render_node(*ui, pieces);
  return pieces;
}

// The index counts across all cards of the message, not within one card. If the first card gives
// two pieces and the second gives one, index 2 is the second card's piece and index 3 gives none.
// An absent message also gives none; errors come only from the read.
boost::asio::awaitable<Result<std::optional<std::string>>> message_card_html(Store store, std::string conv,
                                                                              std::string id, uint32_t index) {
  auto r = co_await message(store, std::move(conv), std::move(id));
  if (!r) co_return std::move(r).error();
  if (!r->value) co_return std::optional<std::string>{};
  auto pieces = card_pieces(*r->value);
  if (index >= pieces.size()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::move(pieces[index])};
}

Op<timeline::MergeCounts> merge_page(Store store, std::string conv, std::vector<timeline::PageMessage> page,
                                     timeline::PageInfo info) {
  auto body = [conv = std::move(conv), page = std::move(page), info](Connection& c) {
    return timeline::merge_page(c, conv, page, info);
  };
  co_return co_await store.write(std::move(body));
}

// Entities are not considered, so they do not keep a blank draft alive, whereas blank text with a
// quote or a reply target counts as a draft.
bool draft_is_empty(const DraftRecord& d) {
  return base::utf8::trim(d.text).empty() && !d.quote && !d.reply_to;
}

Op<std::optional<DraftRecord>> read_draft(Store store, std::string conv) {
  auto body = [conv](Connection& c) -> std::optional<DraftRecord> {
    auto st = c.cached(
        "SELECT workspace_id, text, entities_json, quote_json, updated_at FROM drafts WHERE conv_stream_id = ?1");
    st.bind(1, conv);
    if (!st.step()) return std::nullopt;
    DraftRecord d;
    d.conv_stream_id = conv;
    d.workspace_id = st.text(0);
    d.text = st.text(1);
    d.entities = read_entities_json(st.opt_text(2));
    // One column holds both the quote and the reply target, as save_draft writes them together
    // through quote_json.
    auto q = read_quote_json(st.opt_text(3));
    d.quote = std::move(q.quote);
    d.reply_to = std::move(q.reply_to);
    d.updated_at = st.i64(4);
    return d;
  };
  co_return co_await store.read(std::move(body));
}

// Saving an empty draft deletes the stored one, so clearing the input needs no separate call. Both
// branches return the same optional type, and none tells the caller that nothing is stored for the
// conversation now.
Op<std::optional<DraftRecord>> save_draft(Store store, DraftRecord draft) {
  if (draft_is_empty(draft)) {
    auto body = [conv = draft.conv_stream_id](Connection& c) {
      auto st = c.cached("DELETE FROM drafts WHERE conv_stream_id = ?1");
      st.bind(1, conv);
      st.run();
      return std::optional<DraftRecord>{};
    };
    co_return co_await store.write(std::move(body));
  }
  // Stamped before the wait: of two saves the one that commits last is kept.
  draft.updated_at = store.wall_ms();
  // Both texts must be built before the capture below moves the draft away.
  std::string entities = entities_json(draft.entities);
  std::string quote = quote_json(draft.quote, draft.reply_to);
  auto body = [d = std::move(draft), entities = std::move(entities), quote = std::move(quote)](Connection& c) {
    auto st = c.cached(
        "INSERT INTO drafts (conv_stream_id, workspace_id, text, entities_json, quote_json, updated_at) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6) ON CONFLICT(conv_stream_id) DO UPDATE SET workspace_id = excluded.workspace_id, text = "
        "excluded.text, entities_json = excluded.entities_json, quote_json = excluded.quote_json, updated_at = "
        "excluded.updated_at");
    st.bind(1, d.conv_stream_id).bind(2, d.workspace_id).bind(3, d.text).bind(4, entities).bind(5, quote);
    st.bind(6, d.updated_at);
    st.run();
    // Returns a copy of the record that was just written, including the new updated_at, so the
    // caller needs no second read.
    return std::optional<DraftRecord>{d};
  };
  co_return co_await store.write(std::move(body));
}

// Maps each conversation to its full draft text; nothing is shortened here. A draft kept only for
// its quote or reply, with empty text, is left out, but one with only spaces and a quote is
// included because the SQL test does not trim.
Op<std::map<std::string, std::string>> draft_previews(Store store, std::string ws) {
  auto body = [ws = std::move(ws)](Connection& c) {
    std::map<std::string, std::string> out;
    auto st = c.cached("SELECT conv_stream_id, text FROM drafts WHERE workspace_id = ?1 AND text != ''");
    st.bind(1, ws);
    while (st.step()) out[st.text(0)] = st.text(1);
    return out;
  };
  co_return co_await store.read(std::move(body));
}

// Removes the drafts of all workspaces, as the statement has no condition.
Op<Nothing> clear_drafts(Store store) {
  auto body = [](Connection& c) {
    c.exec("DELETE FROM drafts");
    return Nothing{};
  };
  co_return co_await store.write(std::move(body));
}

}  // namespace desktop_core::storage
