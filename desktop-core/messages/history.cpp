/*
 * Loads one page of a conversation from the server, turns it into store rows and merges it into
 * the local store. fetch_history_page picks the request by stream kind (session, group, thread or
 * direct), brings the answer into a HistoryPage, writes the conversation record when there is one
 * to write, then merges the rows and reports whether anything changed. An empty before_seq asks
 * for the newest page. merge_newest_for_check wraps this under the entry's first_lock, refreshes
 * the window after a change and returns the viewer's own stored messages.
 */
#include "desktop-core/messages/history.h"

#include "base/async/task.h"
#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/kernel/json_helpers.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/messages/search_text.h"
#include "desktop-core/kernel/path_segment.h"
#include "desktop-core/messages/topics.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/kernel/model/stream_id.h"
#include "base/json/json.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;
using storage::timeline::PageMessage;

namespace {

// Points into v without copying, so the result is valid only while that JSON value lives
// unchanged; null when v is not a string.
const std::string* text_of(const json& v) { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; }

Error invalid_conv(std::string message) { return Error::validation("invalid_conv", std::move(message)); }

// Rows without a seq are skipped: seqs 5, none, 9 give 9. The result is empty when no row has one,
// which stays distinct from a seq of 0.
std::optional<int64_t> largest_seq(const std::vector<PageMessage>& rows) {
  std::optional<int64_t> top;
  for (const auto& r : rows)
    if (r.seq && (!top || *r.seq > *top)) top = r.seq;
  return top;
}

std::vector<json> array_items(const json& v) {
  if (!v.is_array()) return {};
  return v.get<std::vector<json>>();
}

QueryPairs before_query(std::optional<int64_t> before_seq) {
  QueryPairs q;
  if (before_seq) q.emplace_back("before_seq", std::to_string(*before_seq));
  return q;
}

}  // namespace

// Builds a store row from a timeline message. A string id is required; a missing seq stays empty
// and a missing createdAt becomes 0. The search text is gathered from selected blocks, while
// message_json keeps the whole message, so a block skipped here is still stored.
std::optional<PageMessage> MessageRow::from_view_message(const json& message) {
  const std::string* id = text_of(member(message, "id"));
  if (!id) return std::nullopt;
  PageMessage row;
  row.message_id = *id;
  row.seq = json_i64(member(message, "seq"));
  row.created_at = json_i64(member(message, "createdAt")).value_or(0);
  std::vector<std::string> pieces;
  const json& blocks = member(message, "blocks");
  if (blocks.is_array()) {
    for (const auto& b : blocks) {
      const std::string* type = text_of(member(b, "type"));
      if (!type) continue;
      if (*type == "text") {
        // Text that carries a billing notice stays out of the search text.
        if (!member(b, "billingNotice").is_null()) continue;
        if (auto* t = text_of(member(b, "text"))) pieces.push_back(search_text::strip_markup(*t));
      } else if (*type == "notice") {
        auto* key = text_of(member(b, "key"));
        // Of the notice blocks, just those keyed "scheduled_run" add their text to the search
        // text.
        if (!key || *key != "scheduled_run") continue;
        if (auto* t = text_of(member(b, "text"))) pieces.push_back(search_text::strip_markup(*t));
      } else if (*type == "attachment") {
        if (auto* n = text_of(member(b, "name"))) pieces.push_back(*n);
      }
    }
  }
  std::string author;
  const std::string* kind = text_of(member(message, "author"));
  // A "human" author leaves the sender name empty; any other author, or a missing one, takes
  // authorName if that is a string.
  if (!kind || *kind != "human")
    if (auto* name = text_of(member(message, "authorName"))) author = *name;
  auto joined = search_text::join_lines(std::move(pieces), std::move(author));
  row.plain_text = std::move(joined.first);
  row.sender_name = std::move(joined.second);
  row.message_json = base::json::dump_compact(message);
  return row;
}

// Converts server messages to rows through page_texts, with markup stripped from the search text.
// The thread branch passes its root id as leave_out, the group branches pass none.
std::vector<PageMessage> rows_from_server_messages(const std::vector<json>& messages,
                                                   const std::optional<std::string>& leave_out,
                                                   const std::string& own_user_id) {
  auto plain = [](std::string_view content) { return search_text::strip_markup(content); };
  std::vector<PageMessage> rows;
  for (auto& r : json_helpers::page_texts(messages, leave_out, own_user_id, plain)) {
    PageMessage m;
    m.seq = r.seq;
    m.message_id = std::move(r.message_id);
    m.plain_text = std::move(r.search_text);
    m.sender_name = std::move(r.author);
    m.message_json = std::move(r.message_json);
    m.created_at = r.created_at;
    rows.push_back(std::move(m));
  }
  return rows;
}

// Builds a page from raw server messages. newest_seq is computed from the converted rows and
// oldest_seq is not set here, unlike from_view_page, which reads both from the answer. Flags that
// are missing or not boolean count as false.
HistoryPage HistoryPage::from_server_page(const json& page, std::optional<int64_t> before_seq,
                                          const std::optional<std::string>& leave_out, std::optional<json> meta,
                                          const std::string& own_user_id) {
  HistoryPage p;
  p.before_seq = before_seq;
  p.rows = rows_from_server_messages(array_items(member(page, "messages")), leave_out, own_user_id);
  p.has_older = member(page, "has_older").is_boolean() && member(page, "has_older").get<bool>();
  p.has_newer = member(page, "has_newer").is_boolean() && member(page, "has_newer").get<bool>();
  p.newest_seq = largest_seq(p.rows);
  // pending belongs to the record, so it is taken over only together with meta; a page without
  // meta leaves both empty.
  if (meta) {
    const json& pending = member(page, "pending");
    if (pending.is_array()) p.pending = pending;
    p.meta = std::move(meta);
  }
  return p;
}

// Messages without a string id are dropped. meta and pending stay unset; the session and direct
// callers fill in what they have.
HistoryPage HistoryPage::from_view_page(const json& answer, std::optional<int64_t> before_seq) {
  HistoryPage p;
  p.before_seq = before_seq;
  const json& messages = member(answer, "messages");
  if (messages.is_array())
    for (const auto& m : messages)
      if (auto row = MessageRow::from_view_message(m)) p.rows.push_back(std::move(*row));
  p.has_older = member(answer, "has_older").is_boolean() && member(answer, "has_older").get<bool>();
  p.has_newer = member(answer, "has_newer").is_boolean() && member(answer, "has_newer").get<bool>();
  p.oldest_seq = json_i64(member(answer, "oldest_seq"));
  p.newest_seq = json_i64(member(answer, "newest_seq"));
  return p;
}

namespace {

bool null_or_absent(const json& obj, const char* key) { return member(obj, key).is_null(); }

// The session's page: messages and, when asked, its record, both requests at once.
asio::awaitable<Result<HistoryPage>> session_page(const Messages& m, const std::string& ws, const std::string& id,
                                                  const std::string& seg, std::optional<int64_t> before_seq,
                                                  bool with_record) {
  std::string messages_path = "/api/app/sessions/" + seg + "/messages";
  // The slot is shared between this frame and the record task, so the task can still write its
  // answer if this coroutine is gone first.
  auto record = std::make_shared<std::optional<Result<json>>>();
  base::async::Task record_task;
  if (!before_seq && with_record) {
    // Takes copies and captures nothing, because the spawned task may not rely on references into
    // this frame.
    auto fetch = [](Messages m2, std::string w, std::string path,
                    std::shared_ptr<std::optional<Result<json>>> out) -> asio::awaitable<void> {
      QueryPairs none;
      auto got = co_await get_with_query(m2, std::move(w), std::move(path), std::move(none));
      out->emplace(std::move(got));
    };
    std::string record_path = "/api/app/sessions/" + seg;
    record_task = base::async::spawn(m.scope->kernel()->deps.ex, fetch(m, ws, std::move(record_path), record));
  }
  // Aborts the record task if this coroutine is left before the join, for example by an exception
  // from the messages request. Declared after record_task, it is destroyed first and so still sees
  // a live Task.
  struct AbortOnExit {
    base::async::Task& t;
    ~AbortOnExit() {
      if (t) t.abort();
    }
  } abort_guard{record_task};
  QueryPairs query = before_query(before_seq);
  auto messages = co_await get_with_query(m, ws, messages_path, std::move(query));
  // The slot may be read only after this join; until then the task could still be writing it.
  if (record_task) co_await record_task.join();

  std::optional<json> meta;
  std::optional<json> pending;
  // A record request that failed for a reason other than not found leaves meta empty and does not
  // fail the page: the messages are still returned and the stored record is left alone.
  if (record_task) {
    if (!*record) {
      // Ended without an answer (aborted): as a failed record request.
    } else if ((*record)->ok()) {
      meta = (*record)->value();
      const json& p = member(*meta, "pending");
      if (p.is_array()) pending = p;
    } else if ((*record)->error().category == ErrorCategory::kNotFound) {
      // Not found is no failure of the load either. The store tells whether the session had been
      // created, by a stored record with a non-null created_at, and then the topic list is
      // refreshed.
      auto store = store_of(*m.scope);
      if (!store) co_return std::move(store).error();
      std::string stream = "session:" + id;
      auto stored = co_await storage::read_conversation(*store, std::move(stream));
      if (!stored) co_return std::move(stored).error();
      // The session existed and is gone: its topic list is stale.
      if (stored->value && !null_or_absent(stored->value->meta, "created_at")) co_await topics::refresh(m.scope, ws);
    }
  }

  HistoryPage page;
  // Not found on the newest page yields an empty page, so a session the server has no messages for
  // can still load. For an older page the same answer is an error.
  if (messages.ok()) {
    page = HistoryPage::from_view_page(*messages, before_seq);
  } else if (messages.error().category == ErrorCategory::kNotFound && !before_seq) {
    page.before_seq = before_seq;
  } else {
    co_return std::move(messages).error();
  }
  if (meta) {
    page.meta = std::move(meta);
    page.pending = std::move(pending);
  }
  co_return page;
}

}  // namespace

asio::awaitable<Result<bool>> fetch_history_page(Messages m, std::shared_ptr<conversations::ConversationEntry> entry,
                                                 std::optional<int64_t> before_seq, bool opened,
                                                 bool with_session_record) {
  // These are references into the entry, valid across the awaits because the coroutine holds entry
  // by value.
  const std::string& stream = entry->stream_key;
  const std::string& ws = entry->workspace_id;
  // An id that does not parse leaves kind empty and ends in the invalid_conv branch at the bottom.
  auto parsed = StreamId::parse(stream);
  std::string kind = parsed ? std::string(parsed->kind) : std::string();
  std::string id = parsed ? std::string(parsed->rest) : std::string();
  std::string user = m.scope->user_id();

  HistoryPage page;
  if (kind == "session") {
    auto seg = path_segment(id);
    if (!seg) co_return std::move(seg).error();
    auto got = co_await session_page(m, ws, id, *seg, before_seq, with_session_record);
    if (!got) co_return std::move(got).error();
    page = std::move(*got);
  } else if (kind == "group") {
    auto seg = path_segment(id);
    if (!seg) co_return std::move(seg).error();
    if (!before_seq) {
      std::string path = "/api/app/views/group/" + *seg;
      QueryPairs none;
      auto view = co_await get_with_query(m, ws, std::move(path), std::move(none));
      if (!view) co_return std::move(view).error();
      // The group view nests the page, as in {"messages": {"messages": [...], "has_older": true},
      // ...}. The inner object becomes the page and whatever is left becomes the record. Without
      // the erase, meta would contain the messages and differ after each new one.
      json rest = std::move(*view);
      json messages;
      if (rest.is_object()) {
        auto it = rest.find("messages");
        if (it != rest.end()) {
          messages = std::move(*it);
          rest.erase(it);
        }
      }
      page = HistoryPage::from_server_page(messages, before_seq, std::nullopt, std::move(rest), user);
    } else {
      // Older group pages come from the plain messages path and carry no meta, so the stored
      // record is not touched.
      std::string path = "/api/app/groups/" + *seg + "/messages";
      QueryPairs query = before_query(before_seq);
      auto got = co_await get_with_query(m, ws, std::move(path), std::move(query));
      if (!got) co_return std::move(got).error();
      page = HistoryPage::from_server_page(*got, before_seq, std::nullopt, std::nullopt, user);
    }
  } else if (kind == "thread") {
    if (!parsed->second()) co_return invalid_conv("bad thread id");
    std::string group_id(parsed->first());
    std::string root_id(*parsed->second());
    auto seg = path_segment(group_id);
    if (!seg) co_return std::move(seg).error();
    QueryPairs query;
    query.emplace_back("thread", root_id);
    if (before_seq) query.emplace_back("before_seq", std::to_string(*before_seq));
    std::string path = "/api/app/groups/" + *seg + "/messages";
    auto got = co_await get_with_query(m, ws, std::move(path), std::move(query));
    if (!got) co_return std::move(got).error();
    json answer = std::move(*got);
    // An object under "root" becomes the thread's record. Its id is also passed as leave_out
    // below, so that the root is not handled as one of the replies.
    std::optional<json> meta;
    if (answer.is_object()) {
      auto it = answer.find("root");
      if (it != answer.end() && it->is_object()) {
        meta = std::move(*it);
        answer.erase(it);
      }
    }
    page = HistoryPage::from_server_page(answer, before_seq, root_id, std::move(meta), user);
  } else if (kind == "direct") {
    // A direct stream does not hold the path id itself, so the peer is resolved first; with no
    // peer there is nothing to request.
    auto peer = co_await resolve_direct_peer(m, ws, stream);
    if (!peer)
      co_return Error::with_category(ErrorCategory::kNotFound, "unknown_direct", "no person for this conversation",
                                     false);
    auto seg = path_segment(*peer);
    if (!seg) co_return std::move(seg).error();
    std::string path = "/api/app/direct-conversations/" + *seg + "/messages";
    QueryPairs query = before_query(before_seq);
    auto got = co_await get_with_query(m, ws, std::move(path), std::move(query));
    if (!got) co_return std::move(got).error();
    page = HistoryPage::from_view_page(*got, before_seq);
    // The record of a direct conversation is put together from two fields of the newest page;
    // older pages leave the stored one as it is.
    if (!before_seq) {
      json meta = json::object();
      meta["direct_id"] = member(*got, "direct_id");
      meta["peer"] = member(*got, "peer");
      page.meta = std::move(meta);
    }
  } else {
    co_return invalid_conv("unknown conversation `" + stream + "`");
  }

  auto store = store_of(*m.scope);
  if (!store) co_return std::move(store).error();

  bool meta_changed = false;
  if (page.meta) {
    auto stored = co_await storage::read_conversation(*store, stream);
    if (!stored) co_return std::move(stored).error();
    const auto& prev = stored->value;
    // Both meta and pending must equal the stored values; a conversation with no stored record
    // counts as changed.
    bool unchanged = prev && prev->meta == *page.meta && prev->pending == page.pending;
    // An open writes the record even when it is unchanged, but meta_changed below still follows
    // the comparison, so opening alone is not reported as a change.
    if (!unchanged || opened) {
      auto written = co_await storage::upsert_conversation(*store, stream, ws, page.newest_seq, *page.meta,
                                                           page.pending, opened);
      if (!written) co_return std::move(written).error();
    }
    // Topics are refreshed when a known session gets another title, say "Draft" to "Budget", or
    // when its stored record had no created_at. A session stored for the first time does not
    // trigger this.
    if (kind == "session" && prev) {
      const json& new_title = member(*page.meta, "title");
      const json& old_title = member(prev->meta, "title");
      if (new_title != old_title || null_or_absent(prev->meta, "created_at")) co_await topics::refresh(m.scope, ws);
    }
    meta_changed = !unchanged;
  }

  // before_seq is passed along with the page's own bounds and flags, so the merge knows which
  // request the rows answer.
  storage::timeline::PageInfo info{page.oldest_seq, page.before_seq, page.has_older, page.has_newer};
  auto merged = co_await storage::merge_page(*store, stream, std::move(page.rows), info);
  if (!merged) co_return std::move(merged).error();
  const auto& c = merged->value;
  // False means that the merge touched no row and the record stayed equal; merge_newest_locked
  // then skips the window re-read.
  co_return c.inserted != 0 || c.updated != 0 || c.deleted != 0 || meta_changed;
}

namespace {

// Holds the entry's history lock (the one page loads take) across the fetch and merge.
asio::awaitable<Result<void>> merge_newest_locked(Messages m, std::shared_ptr<conversations::ConversationEntry> entry) {
  auto held = co_await entry->first_lock.lock();
  std::optional<int64_t> newest;
  // Asks for the newest page, not as an open and without the separate session record request.
  auto got = co_await fetch_history_page(m, entry, newest, false, false);
  if (!got) co_return std::move(got).error();
  // Runs with first_lock still held and takes window_lock inside, so the order is first_lock, then
  // window_lock. Code that takes both in reverse could deadlock with this.
  if (*got) co_await read_from_store(m.scope, entry);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::vector<OwnPageMessage>>> merge_newest_for_check(Messages m, std::string workspace_id,
                                                                           std::string stream) {
  auto entry = window_views(*m.scope).get_or_create(stream, workspace_id);
  auto merged = co_await merge_newest_locked(m, entry);
  if (!merged) co_return std::move(merged).error();
  // The answer comes from the store after the merge, so it can include messages that were stored
  // before this fetch.
  co_return co_await stored_page_messages(m.scope, std::move(stream));
}

}  // namespace desktop_core::messages
