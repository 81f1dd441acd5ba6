/*
 * Keeps messages on their way to the server in one queue per conversation, held in memory and,
 * when there is a store, mirrored in its tables. A method that changes entries takes the
 * `write_m_` permit, loads the stored rows if that is still to be done, edits copies of the
 * entries and hands them to `commit`, which writes the store first and the memory after. The
 * permit keeps changes one at a time across their waits, while `m_` guards the memory for short
 * stretches and is not held over a `co_await`. Reads take `m_` alone and answer with copies.
 * Server message ids already matched to an entry are remembered as claimed, so that two entries
 * with the same text do not settle on one message.
 */
#include "desktop-core/outbox/outbox.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/crypto.h"
#include "base/json/json.h"

namespace desktop_core::outbox {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The pointer reaches into `v`, so it must not outlive it. A member that is present but JSON null
// still gives a pointer; the typed readers below turn it into none by their type check.
const json* member_of(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
std::optional<std::string> text_of(const json& v, const char* key) {
  const json* m = member_of(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}
// Nothing is rounded or parsed: a number written as 5.0 or a text "5" counts as absent, and the
// caller's default applies.
std::optional<int64_t> int_of(const json& v, const char* key) {
  const json* m = member_of(v, key);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned() && m->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return int64_t(m->get<uint64_t>());
  return std::nullopt;
}
// Only a JSON `true` reads as true; a missing member or another type is false, so rows without a
// flag load with it off.
bool bool_of(const json& v, const char* key) {
  const json* m = member_of(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

// `category` and `code` are required, while an unknown category word becomes `kInternal` rather
// than losing the error. The HTTP status comes in as an argument because an entry keeps it as
// `error_status`, outside the error object. A negative `retryAfterMs` is dropped, as it would turn
// huge in the unsigned field.
std::optional<Error> error_from_json(const json& j, std::optional<uint16_t> status) {
  if (!j.is_object()) return std::nullopt;
  auto cat = text_of(j, "category");
  auto code = text_of(j, "code");
  if (!cat || !code) return std::nullopt;
  Error e = Error::with_category(category_from_word(*cat).value_or(ErrorCategory::kInternal), *code,
                                 text_of(j, "message").value_or(""), bool_of(j, "retryable"));
  if (auto ms = int_of(j, "retryAfterMs"); ms && *ms >= 0) e.retry_after_ms = uint64_t(*ms);
  e.request_id = text_of(j, "requestId");
  e.http_status = status;
  return e;
}

// A value that does not convert is treated like a missing one, so a damaged optional member costs
// only itself and not the whole entry.
template <class T>
std::optional<T> read_as(const json* v) {
  if (!v) return std::nullopt;
  auto r = base::json::read_value<T>(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool is_unsent(const OutboxEntry& e) { return e.item.status == kSending; }

}  // namespace

Error interrupted_error() {
  return Error::with_category(ErrorCategory::kNetwork, "send_interrupted",
                              "the message was not sent; retry to send it", true);
}

// Reduces two message shapes to the id, text and time that matching needs. A session message with
// a `blocks` array counts when its author is "human"; any other message, including a session one
// without that array, counts when its sender is the user `viewer_id`. A missing author or sender
// compares unequal and is skipped. A missing id becomes an empty text, which callers must not
// claim.
std::vector<PageMessage> page_messages(const json& messages, bool session, const std::string& viewer_id) {
  std::vector<PageMessage> out;
  if (!messages.is_array()) return out;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    PageMessage p;
    p.id = text_of(m, "id").value_or("");
    const json* blocks = member_of(m, "blocks");
    if (session && blocks && blocks->is_array()) {
      if (text_of(m, "author") != "human") continue;
      for (const auto& b : *blocks)
        if (text_of(b, "type") == "text") {
          // Only the first text block is compared with an entry's content. With no text block the
          // text stays empty.
          p.text = text_of(b, "text").value_or("");
          break;
        }
      p.created_ms = int_of(m, "createdAt").value_or(0);
    } else {
      const json* sender = member_of(m, "sender");
      if (!sender || text_of(*sender, "kind") != "user" || text_of(*sender, "id") != viewer_id) continue;
      p.text = text_of(m, "content").value_or("");
      p.created_ms = int_of(m, "created_at").value_or(0);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// An added member has to go in at its sorted place here and be read in `entry_from_json` too.
// Optional members are left out when none. `queue_pos` and `attempt_started` are not written: the
// first has its own column, the second is set anew on load.
std::string entry_text(const OutboxEntry& e) {
  // Members go in byte order of their names, as a value tree is written: the
  // text is what dump_compact(entry_to_json(e)) gives, with no tree to build.
  std::string out;
  base::json::BlockWriter w(out);
  bool first = true;
  // `first` decides between opening an object and continuing one, and serves both nesting levels.
  // After `key("item")` it is set back to true, so the next key writes `{"attachment_ids":` and
  // the one after it `,"attachments_preview":`.
  auto key = [&](std::string_view k) {
    w.put(first ? '{' : ',');
    first = false;
    w.plain_str(k);
    w.put(':');
  };
  auto flag = [&](bool b) { w.put(b ? std::string_view("true") : std::string_view("false")); };
  auto list = [&](const auto& v) {
    if (v.empty())
      w.put(std::string_view("[]"));
    else
      w.json(base::json::to_value(v));
  };
  const OutboxItem& it = e.item;
  key("attempts");
  w.u64(e.attempts);
  // The status sits beside the item, since `error_from_json` does not look for it inside the error
  // object.
  if (it.error && it.error->http_status) {
    key("error_status");
    w.u64(*it.error->http_status);
  }
  key("failure_seen");
  flag(e.failure_seen);
  key("has_voice_input");
  flag(it.has_voice_input);
  key("item");
  first = true;
  key("attachment_ids");
  list(it.attachment_ids);
  key("attachments_preview");
  list(it.attachments_preview);
  key("content");
  w.str(it.content);
  key("conv_stream_id");
  w.str(it.conv_stream_id);
  key("created_at");
  w.i64(it.created_at);
  key("entities");
  list(it.entities);
  if (it.error) {
    key("error");
    w.json(it.error->to_json());
  }
  key("local_id");
  w.str(it.local_id);
  if (it.reply_to) {
    key("reply_to");
    w.json(base::json::to_value(*it.reply_to));
  }
  key("status");
  w.str(it.status);
  if (it.thread_root_id) {
    key("thread_root_id");
    w.str(*it.thread_root_id);
  }
  key("workspace_id");
  w.str(it.workspace_id);
  w.put('}');
  // The nested object has been closed by hand, so the next key belongs to the outer object again
  // and must start with a comma, not a brace.
  first = false;
  key("match_from_ms");
  w.i64(e.match_from_ms);
  if (e.match_from_server_ms) {
    key("match_from_server_ms");
    w.i64(*e.match_from_server_ms);
  }
  key("post_started");
  flag(e.post_started);
  if (e.posted_server_ms) {
    key("posted_server_ms");
    w.i64(*e.posted_server_ms);
  }
  key("queued_at_ms");
  w.i64(e.queued_at_ms);
  if (e.sent_at_ms) {
    key("sent_at_ms");
    w.i64(*e.sent_at_ms);
  }
  if (e.server_message_id) {
    key("server_message_id");
    w.str(*e.server_message_id);
  }
  w.put('}');
  w.flush();
  return out;
}

// Parsing the written text keeps one list of members for both forms; the dereference relies on
// `entry_text` giving valid JSON.
json entry_to_json(const OutboxEntry& e) { return *base::json::parse_value(entry_text(e)); }

// An entry needs its five texts and one of the three known statuses, or it is refused whole, since
// it could be neither sent nor shown under a conversation. Everything else falls back to a
// default. The caller must fill in `queue_pos` and `attempt_started`.
std::optional<OutboxEntry> entry_from_json(const json& j) {
  const json* it = member_of(j, "item");
  if (!it || !it->is_object()) return std::nullopt;
  OutboxEntry e;
  auto local_id = text_of(*it, "local_id");
  auto conv = text_of(*it, "conv_stream_id");
  auto ws = text_of(*it, "workspace_id");
  auto content = text_of(*it, "content");
  auto status = text_of(*it, "status");
  if (!local_id || !conv || !ws || !content || !status) return std::nullopt;
  if (*status != kSending && *status != kSent && *status != kFailed) return std::nullopt;
  e.item.local_id = *local_id;
  e.item.conv_stream_id = *conv;
  e.item.workspace_id = *ws;
  e.item.content = *content;
  e.item.status = *status;
  e.item.entities = read_as<std::vector<MentionEntity>>(member_of(*it, "entities")).value_or(std::vector<MentionEntity>{});
  e.item.attachment_ids = read_as<std::vector<std::string>>(member_of(*it, "attachment_ids")).value_or(std::vector<std::string>{});
  e.item.attachments_preview =
      read_as<std::vector<AttachmentPreview>>(member_of(*it, "attachments_preview")).value_or(std::vector<AttachmentPreview>{});
  e.item.reply_to = read_as<ReplyQuoteRef>(member_of(*it, "reply_to"));
  e.item.thread_root_id = text_of(*it, "thread_root_id");
  std::optional<uint16_t> status_code;
  // The range check comes before the narrowing: 70000 would wrap to 4464 in 16 bits, so it is
  // dropped instead.
  if (auto s = int_of(j, "error_status"); s && *s >= 0 && *s <= 999) status_code = uint16_t(*s);
  if (const json* err = member_of(*it, "error")) e.item.error = error_from_json(*err, status_code);
  e.item.created_at = int_of(*it, "created_at").value_or(0);
  e.server_message_id = text_of(j, "server_message_id");
  e.queued_at_ms = int_of(j, "queued_at_ms").value_or(0);
  e.sent_at_ms = int_of(j, "sent_at_ms");
  e.match_from_ms = int_of(j, "match_from_ms").value_or(0);
  e.match_from_server_ms = int_of(j, "match_from_server_ms");
  auto attempts = int_of(j, "attempts").value_or(1);
  // A missing or zero count becomes 1, the value of a first attempt, which `note_post_started`
  // tests for. The upper bound keeps the cast from wrapping.
  e.attempts = uint32_t(std::clamp<int64_t>(attempts, 1, std::numeric_limits<uint32_t>::max()));
  e.item.has_voice_input = bool_of(j, "has_voice_input");
  e.failure_seen = bool_of(j, "failure_seen");
  e.post_started = bool_of(j, "post_started");
  e.posted_server_ms = int_of(j, "posted_server_ms");
  return e;
}

// ---- the outbox ----

struct Outbox::Change {
  std::vector<OutboxEntry> put;   // written whole; a new queue_pos moves it to its list's end
  std::vector<std::string> del;   // local ids
  // Not stored when the same change leaves the outbox empty.
  std::vector<std::string> claim;  // server message ids
  // The conversation whose draft is deleted in the same store write that queues its message.
  std::optional<std::string> delete_draft;
};

Outbox::Outbox(std::optional<storage::Store> store, std::shared_ptr<base::Clock> clock,
               std::shared_ptr<const net::ServerClock> server_clock)
    : store_(std::move(store)), clock_(std::move(clock)), server_clock_(std::move(server_clock)) {}

int64_t Outbox::wall_ms() const { return int64_t(clock_->epoch_ms()); }

// Reads do not load by themselves: until this is true they see an empty outbox, whatever the store
// holds.
bool Outbox::loaded() const {
  std::lock_guard lk(m_);
  return loaded_;
}

asio::awaitable<Result<void>> Outbox::load() {
  auto permit = co_await write_m_.lock();
  co_return co_await ensure_loaded();
}

// The caller must hold the `write_m_` permit. `m_` is let go while the store is read, so without
// the permit two callers could both find `loaded_` false and append the same rows twice. A failed
// read leaves `loaded_` false, and the next change tries again. With no store the outbox just
// starts empty.
asio::awaitable<Result<void>> Outbox::ensure_loaded() {
  {
    std::lock_guard lk(m_);
    if (loaded_) co_return Result<void>{};
  }
  struct Loaded {
    std::vector<std::pair<int64_t, std::string>> rows;
    std::vector<std::string> claimed;
  };
  Loaded got;
  if (store_) {
    auto body = [](storage::Connection& c) {
      Loaded l;
      auto st = c.cached("SELECT queue_pos, entry_json FROM outbox ORDER BY queue_pos");
      while (st.step()) l.rows.emplace_back(st.i64(0), st.text(1));
      auto cl = c.cached("SELECT server_message_id FROM outbox_claimed");
      while (cl.step()) l.claimed.push_back(cl.text(0));
      return l;
    };
    auto r = co_await store_->read(std::move(body));
    if (!r) co_return std::move(r).error();
    got = std::move(r->value);
  }
  auto now = clock_->now();
  std::lock_guard lk(m_);
  for (auto& row : got.rows) {
    auto parsed = base::json::parse_value(row.second);
    if (!parsed) continue;
    auto e = entry_from_json(*parsed);
    if (!e) continue;  // unreadable rows count as absent
    e->queue_pos = row.first;
    // The start of the attempt in an earlier run is not stored, so a loaded entry counts from now.
    e->attempt_started = now;
    // New positions must sort after the loaded ones: with rows at 3 and 7, the next entry gets 8.
    next_pos_ = std::max(next_pos_, row.first + 1);
    // Rows arrive ordered by `queue_pos`, so appending gives each conversation its entries in
    // sending order.
    queues_[e->item.conv_stream_id].push_back(std::move(*e));
  }
  claimed_.insert(got.claimed.begin(), got.claimed.end());
  loaded_ = true;
  co_return Result<void>{};
}

// `m_` must be held, and the pointer is good only until the lock is released or the queue changes.
OutboxEntry* Outbox::find_locked(const std::string& local_id) {
  for (auto& kv : queues_)
    for (auto& e : kv.second)
      if (e.item.local_id == local_id) return &e;
  return nullptr;
}

// The copy can be edited without `m_`; the permit held by the caller keeps the queued entry from
// changing before `commit` puts the copy back.
std::optional<OutboxEntry> Outbox::copy_of(const std::string& local_id) {
  std::lock_guard lk(m_);
  if (auto* have = find_locked(local_id)) return *have;
  return std::nullopt;
}

// Needs the `write_m_` permit and a finished load, and `m_` must not be held, as it is taken here.
// The store is written first: if that fails, the error is returned with the queues and claimed ids
// as they were. Until the write ends, readers still see the old state.
asio::awaitable<Result<void>> Outbox::commit(Change change) {
  // Claimed ids only guard entries that are still here: once the outbox is
  // empty they are let go, so the table stays as small as the outbox.
  bool empties = false;
  // A change that puts an entry cannot empty the outbox, so only pure deletions are checked. With
  // A and B queued, deleting A leaves B and the new claim is kept; deleting B then leaves nothing,
  // so its claim is not stored and the earlier ones are dropped too.
  if (change.put.empty() && !change.del.empty()) {
    std::lock_guard lk(m_);
    std::set<std::string> gone(change.del.begin(), change.del.end());
    bool any_left = false;
    for (auto& kv : queues_)
      for (auto& e : kv.second) any_left = any_left || !gone.count(e.item.local_id);
    empties = !any_left && (!claimed_.empty() || !change.claim.empty());
  }
  if (store_) {
    std::vector<std::tuple<std::string, std::string, std::string, int64_t, std::string>> rows;
    for (auto& e : change.put)
      rows.emplace_back(e.item.local_id, e.item.workspace_id, e.item.conv_stream_id, e.queue_pos,
                        entry_text(e));
    // `del`, `claim` and the draft are copied into the body because `change` is used again below
    // to bring the memory in line.
    auto body = [rows = std::move(rows), del = change.del, claim = change.claim, draft = change.delete_draft,
                 empties](storage::Connection& c) {
      for (const auto& row : rows) {
        auto st = c.cached(
            "INSERT INTO outbox (local_id, workspace_id, conv_stream_id, queue_pos, entry_json) VALUES (?1, ?2, ?3, "
            "?4, ?5) ON CONFLICT(local_id) DO UPDATE SET workspace_id = excluded.workspace_id, conv_stream_id = "
            "excluded.conv_stream_id, queue_pos = excluded.queue_pos, entry_json = excluded.entry_json");
        st.bind(1, std::get<0>(row)).bind(2, std::get<1>(row)).bind(3, std::get<2>(row));
        st.bind(4, std::get<3>(row)).bind(5, std::get<4>(row));
        st.run();
      }
      for (const auto& id : del) {
        auto st = c.cached("DELETE FROM outbox WHERE local_id = ?1");
        st.bind(1, id);
        st.run();
      }
      if (empties) {
        c.cached("DELETE FROM outbox_claimed").run();
      } else {
        for (const auto& id : claim) {
          // An id may be claimed already, for example by `mark_sent` before a page shows the
          // message; that must not fail the write.
          auto st = c.cached("INSERT OR IGNORE INTO outbox_claimed (server_message_id) VALUES (?1)");
          st.bind(1, id);
          st.run();
        }
      }
      if (draft) {
        auto st = c.cached("DELETE FROM drafts WHERE conv_stream_id = ?1");
        st.bind(1, *draft);
        st.run();
      }
      return storage::Nothing{};
    };
    auto r = co_await store_->write(std::move(body));
    if (!r) co_return std::move(r).error();
  }
  std::lock_guard lk(m_);
  for (auto& e : change.put) {
    OutboxEntry* have = find_locked(e.item.local_id);
    // The same position means an edit in place, which keeps the sending order. A new position
    // means a retry: with entries at 1, 2 and 3, retrying the first gives it 4, so it is taken out
    // and appended, leaving 2, 3, 4.
    if (have && have->queue_pos == e.queue_pos) {
      *have = std::move(e);
      continue;
    }
    if (have) {
      auto& q = queues_[have->item.conv_stream_id];
      auto id = e.item.local_id;
      // `have` points into this queue and must not be used once the erase has shifted its
      // elements.
      q.erase(std::remove_if(q.begin(), q.end(), [&](const OutboxEntry& x) { return x.item.local_id == id; }),
              q.end());
    }
    // The key is copied first, since the entry is moved from in the next statement.
    auto key = e.item.conv_stream_id;
    queues_[key].push_back(std::move(e));
  }
  for (auto& id : change.del)
    for (auto& kv : queues_) {
      auto& q = kv.second;
      q.erase(std::remove_if(q.begin(), q.end(), [&](const OutboxEntry& x) { return x.item.local_id == id; }),
              q.end());
    }
  // Queues without entries are dropped, so a conversation that is not in the map has nothing
  // queued.
  for (auto it = queues_.begin(); it != queues_.end();) it = it->second.empty() ? queues_.erase(it) : std::next(it);
  if (empties)
    claimed_.clear();
  else
    claimed_.insert(change.claim.begin(), change.claim.end());
  co_return Result<void>{};
}

// The caller's local id, status, error and creation time are replaced here. The returned item
// carries the new local id, which the other methods take. On an error nothing has been queued.
asio::awaitable<Result<OutboxItem>> Outbox::enqueue(OutboxItem msg, bool clear_draft) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  OutboxEntry e;
  int64_t now = wall_ms();
  e.item = std::move(msg);
  e.item.local_id = "obx_" + base::crypto::random_hex(16);
  e.item.status = std::string(kSending);
  e.item.error.reset();
  e.item.created_at = now;
  e.queued_at_ms = now;
  e.attempt_started = clock_->now();
  e.match_from_ms = now;
  {
    std::lock_guard lk(m_);
    // A commit that fails leaves this number unused; gaps do no harm, as positions are only
    // compared.
    e.queue_pos = next_pos_++;
  }
  OutboxItem answer = e.item;
  Change ch;
  if (clear_draft) ch.delete_draft = e.item.conv_stream_id;
  ch.put.push_back(std::move(e));
  {
    auto r = co_await commit(std::move(ch));
    if (!r) co_return std::move(r).error();
  }
  co_return answer;
}

// Puts the entry at the end of its conversation's queue under a new position. `match_from_ms` and
// `post_started` stay as they are, so a lookup can still find a message stored by an earlier
// attempt: first posted at 1000 and retried at 9000, it is still searched for from 1000.
asio::awaitable<Result<OutboxEntry>> Outbox::retry(std::string local_id) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  std::optional<OutboxEntry> e = copy_of(local_id);
  if (!e)
    co_return Error::with_category(ErrorCategory::kNotFound, "outbox_item_not_found",
                                   "outbox item `" + local_id + "` does not exist", false);
  // Sending it again would post a message the server already holds.
  if (e->item.status == kSent) co_return *e;
  // The count stops at its maximum, because wrapping would give 0.
  e->attempts = e->attempts == std::numeric_limits<uint32_t>::max() ? e->attempts : e->attempts + 1;
  e->attempt_started = clock_->now();
  e->item.created_at = wall_ms();
  e->item.status = std::string(kSending);
  e->item.error.reset();
  {
    std::lock_guard lk(m_);
    e->queue_pos = next_pos_++;
  }
  OutboxEntry answer = *e;
  Change ch;
  ch.put.push_back(std::move(*e));
  {
    auto r = co_await commit(std::move(ch));
    if (!r) co_return std::move(r).error();
  }
  co_return answer;
}

// Takes the entry out whatever its status and returns it as it was. An unknown id is not an error
// and gives none, so a second removal is harmless.
asio::awaitable<Result<std::optional<OutboxEntry>>> Outbox::remove(std::string local_id) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  std::optional<OutboxEntry> e = copy_of(local_id);
  if (!e) co_return std::optional<OutboxEntry>{};
  Change ch;
  ch.del.push_back(local_id);
  {
    auto r = co_await commit(std::move(ch));
    if (!r) co_return std::move(r).error();
  }
  co_return e;
}

// To be called before the POST goes out, so that the mark is stored if the app dies during it. An
// entry removed in the meantime gives success with nothing written.
asio::awaitable<Result<void>> Outbox::note_post_started(std::string local_id) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  std::optional<OutboxEntry> e = copy_of(local_id);
  if (!e) co_return Result<void>{};
  // The latest POST's start: an answer that never came leaves it in doubt
  // until the server can no longer store it.
  int64_t now = wall_ms();
  // Without a server clock the machine's own time stands in.
  e->posted_server_ms = server_clock_ ? server_clock_->to_server(now) : now;
  // Matching starts from the first POST that may have reached the server.
  if (!e->post_started && e->attempts == 1) {
    e->match_from_ms = now;
    // Pages are dated by the server: a machine clock ahead of it would
    // otherwise start the window after the message it looks for.
    if (server_clock_ && server_clock_->offset_ms()) e->match_from_server_ms = server_clock_->to_server(e->match_from_ms);
  }
  e->post_started = true;
  Change ch;
  ch.put.push_back(std::move(*e));
  co_return co_await commit(std::move(ch));
}

// The entry stays queued as sent until a page shows it or it is dropped for another reason, so the
// message does not vanish from the conversation in between.
asio::awaitable<Result<void>> Outbox::mark_sent(std::string local_id, std::optional<std::string> server_message_id) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  Change ch;
  // Claimed even when the entry is gone by now, so that its message on the server is not taken for
  // another entry with the same text.
  if (server_message_id) ch.claim.push_back(*server_message_id);
  {
    std::lock_guard lk(m_);
    if (auto* have = find_locked(local_id)) {
      OutboxEntry e = *have;
      e.item.status = std::string(kSent);
      e.server_message_id = server_message_id;
      e.sent_at_ms = wall_ms();
      ch.put.push_back(std::move(e));
    }
  }
  co_return co_await commit(std::move(ch));
}

// A missing entry counts as success, as there is nothing left to mark.
asio::awaitable<Result<void>> Outbox::mark_failed(std::string local_id, Error error, bool seen, bool answered) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  Change ch;
  {
    std::lock_guard lk(m_);
    auto* have = find_locked(local_id);
    if (!have) co_return Result<void>{};
    OutboxEntry e = *have;
    e.item.status = std::string(kFailed);
    e.item.error = std::move(error);
    e.failure_seen = seen;
    // With an answer in hand no POST is in doubt, so there is no time to wait out before the next
    // one. `post_started` is left as it is.
    if (answered) e.posted_server_ms.reset();
    ch.put.push_back(std::move(e));
  }
  co_return co_await commit(std::move(ch));
}

// Fails the entries still to be sent and returns how many there were; sent and already failed ones
// keep their state. With none, the store is not written.
asio::awaitable<Result<size_t>> Outbox::fail_conversation(std::string conv, Error error, bool seen) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  Change ch;
  {
    std::lock_guard lk(m_);
    auto it = queues_.find(conv);
    if (it != queues_.end())
      for (const auto& have : it->second) {
        if (!is_unsent(have)) continue;
        OutboxEntry e = have;
        e.item.status = std::string(kFailed);
        e.item.error = error;
        e.failure_seen = seen;
        ch.put.push_back(std::move(e));
      }
  }
  size_t n = ch.put.size();
  if (n == 0) co_return size_t{0};
  {
    auto r = co_await commit(std::move(ch));
    if (!r) co_return std::move(r).error();
  }
  co_return n;
}

// `m_` must be held. The claimed ids are an argument so that `settle_sent` can pass a set that
// grows during its pass. An entry that knows its server id is matched by that id alone, with no
// fallback to the text. Otherwise the first message in page order wins that has exactly the
// entry's text, is not too old and is unclaimed.
std::optional<PageMessage> Outbox::match_locked(const std::vector<PageMessage>& page, const OutboxEntry& entry,
                                                const std::set<std::string>& claimed) const {
  if (page.empty()) return std::nullopt;
  if (entry.server_message_id) {
    for (const auto& p : page)
      if (p.id == *entry.server_message_id) return p;
    return std::nullopt;
  }
  // Page times are the server's, so the start recorded on that clock is preferred, then the local
  // start converted now, then the local start as it is.
  int64_t from = entry.match_from_server_ms ? *entry.match_from_server_ms
                 : server_clock_         ? server_clock_->to_server(entry.match_from_ms)
                                         : entry.match_from_ms;
  // A start close to the smallest 64-bit value would overflow when the slack is subtracted, so the
  // bound stops at that value.
  int64_t lower = from < std::numeric_limits<int64_t>::min() + kMatchSlackMs ? std::numeric_limits<int64_t>::min()
                                                                              : from - kMatchSlackMs;
  for (const auto& p : page) {
    if (p.text != entry.item.content || p.created_ms < lower) continue;
    if (claimed.count(p.id)) continue;
    return p;
  }
  return std::nullopt;
}

// Only looks: nothing is claimed or removed, so a second call can return the same message.
// `claim_delivered` is the one that settles.
std::optional<PageMessage> Outbox::match_in_page(const std::vector<PageMessage>& page,
                                                 const OutboxEntry& entry) const {
  std::lock_guard lk(m_);
  return match_locked(page, entry, claimed_);
}

// Match, claim and removal happen under one permit. With two entries "ok" and one message "ok" on
// the page, the first call claims its id and removes its entry; the second finds the id claimed
// and returns none. None also means that the entry is already gone.
asio::awaitable<Result<std::optional<PageMessage>>> Outbox::claim_delivered(std::string local_id,
                                                                            std::vector<PageMessage> page) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  std::optional<PageMessage> found;
  Change ch;
  {
    std::lock_guard lk(m_);
    auto* have = find_locked(local_id);
    if (!have) co_return std::optional<PageMessage>{};
    found = match_locked(page, *have, claimed_);
    if (!found) co_return std::optional<PageMessage>{};
    ch.del.push_back(local_id);
    // An empty id would stand for every message without one, and claiming it would hide them all
    // from later matches.
    if (!found->id.empty()) ch.claim.push_back(found->id);
  }
  {
    auto r = co_await commit(std::move(ch));
    if (!r) co_return std::move(r).error();
  }
  co_return found;
}

// Sorts entries by the time since they were queued: past `kDueMs`, sent ones are deleted and
// unsent ones fail with their failure unseen; unsent ones within the limit are returned for
// sending. Failed entries are left alone. If the commit fails, the due list is not returned
// either.
asio::awaitable<Result<std::vector<OutboxEntry>>> Outbox::sweep_due(int64_t now_ms) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  Change ch;
  std::vector<OutboxEntry> due;
  {
    std::lock_guard lk(m_);
    for (const auto& kv : queues_)
      for (const auto& e : kv.second) {
        // An entry dated after `now_ms`, as when the clock was set back, is not old. An age of
        // exactly `kDueMs` is not old yet.
        bool old = e.queued_at_ms <= now_ms && now_ms - e.queued_at_ms > kDueMs;
        if (old && e.item.status == kSent) {
          ch.del.push_back(e.item.local_id);
        } else if (old && is_unsent(e)) {
          OutboxEntry f = e;
          f.item.status = std::string(kFailed);
          f.item.error = interrupted_error();
          f.failure_seen = false;
          ch.put.push_back(std::move(f));
        } else if (is_unsent(e)) {
          due.push_back(e);
        }
      }
  }
  if (!ch.put.empty() || !ch.del.empty())
    {
      auto r = co_await commit(std::move(ch));
      if (!r) co_return std::move(r).error();
    }
  co_return due;
}

// Does not empty the outbox: sent entries go, unsent ones become failures that can be retried, and
// failed ones stay. Without a workspace id it covers all workspaces.
asio::awaitable<Result<void>> Outbox::clear(std::optional<std::string> workspace_id) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  Change ch;
  {
    std::lock_guard lk(m_);
    for (const auto& kv : queues_)
      for (const auto& e : kv.second) {
        if (workspace_id && e.item.workspace_id != *workspace_id) continue;
        if (e.item.status == kSent) {
          ch.del.push_back(e.item.local_id);
        } else if (is_unsent(e)) {
          OutboxEntry f = e;
          f.item.status = std::string(kFailed);
          f.item.error = interrupted_error();
          f.failure_seen = false;
          ch.put.push_back(std::move(f));
        }
      }
  }
  if (ch.put.empty() && ch.del.empty()) co_return Result<void>{};
  co_return co_await commit(std::move(ch));
}

// Drops answered entries that `page` shows or that need no more waiting, and returns true only if
// some were removed. Entries without `sent_at_ms` are not touched.
asio::awaitable<Result<bool>> Outbox::settle_sent(std::string conv, std::vector<PageMessage> page, bool final_pass,
                                                  int64_t now_ms) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  // Asked before `m_` is taken, so the streaming lock and `m_` are not nested.
  bool streaming = is_streaming(conv);
  Change ch;
  {
    std::lock_guard lk(m_);
    auto it = queues_.find(conv);
    if (it == queues_.end()) co_return false;
    // A working copy, extended during the pass: two entries "ok" without server ids then take two
    // different messages of the page. `claimed_` itself changes only in `commit`.
    std::set<std::string> claimed = claimed_;
    // Judged after the loop, because a match further down the queue can raise `shown_upto` above
    // them. The pointers stay good as `m_` is held and the queue is not changed in this block.
    std::vector<const OutboxEntry*> unmatched;
    // Kept between calls, so a message shown by an earlier page still counts for this one.
    int64_t& shown_upto = shown_upto_[conv];
    for (const auto& e : it->second) {
      if (!e.sent_at_ms) continue;
      auto m = match_locked(page, e, claimed);
      if (m && !m->id.empty()) {
        claimed.insert(m->id);
        ch.claim.push_back(m->id);
      }
      if (m) {
        shown_upto = std::max(shown_upto, e.queue_pos);
        ch.del.push_back(e.item.local_id);
      } else {
        unmatched.push_back(&e);
      }
    }
    for (const OutboxEntry* e : unmatched) {
      // One conversation posts in queue order, each after the last was answered:
      // an answered one queued before a message a page showed is older than that
      // page, however many went at once, and no later read shows it.
      bool pick = e->server_message_id && e->queue_pos < shown_upto;
      // A streaming conversation keeps its other unmatched entries even on a final pass. Otherwise
      // they go on the final pass or after a full minute: the division drops the remainder, so
      // 59999 ms gives 59 and stays, 60000 ms gives 60 and goes. A sending time after `now_ms`
      // does not count as elapsed.
      if (!pick && !streaming)
        pick = final_pass || (*e->sent_at_ms <= now_ms && (now_ms - *e->sent_at_ms) / 1000 > 59);
      if (pick) ch.del.push_back(e->item.local_id);
    }
  }
  bool removed = !ch.del.empty();
  if (ch.del.empty() && ch.claim.empty()) co_return false;
  {
    auto r = co_await commit(std::move(ch));
    if (!r) co_return std::move(r).error();
  }
  co_return removed;
}

// True means that at least one failure was newly marked; false means there was nothing to mark and
// no write was made.
asio::awaitable<Result<bool>> Outbox::mark_seen(std::string conv) {
  auto permit = co_await write_m_.lock();
  {
    auto r = co_await ensure_loaded();
    if (!r) co_return std::move(r).error();
  }
  Change ch;
  {
    std::lock_guard lk(m_);
    auto it = queues_.find(conv);
    if (it == queues_.end()) co_return false;
    for (const auto& e : it->second)
      if (e.item.status == kFailed && !e.failure_seen) {
        OutboxEntry f = e;
        f.failure_seen = true;
        ch.put.push_back(std::move(f));
      }
  }
  if (ch.put.empty()) co_return false;
  {
    auto r = co_await commit(std::move(ch));
    if (!r) co_return std::move(r).error();
  }
  co_return true;
}

// ---- reads ----

std::vector<OutboxItem> Outbox::list(const std::optional<std::string>& conv) const {
  std::lock_guard lk(m_);
  std::vector<OutboxItem> out;
  // One conversation is listed in queue order, which is also the sending order.
  if (conv) {
    auto it = queues_.find(*conv);
    if (it != queues_.end())
      for (const auto& e : it->second) out.push_back(e.item);
    return out;
  }
  for (const auto& kv : queues_)
    for (const auto& e : kv.second) out.push_back(e.item);
  // Across conversations the order is by creation time, which a retry renews. The stable sort
  // leaves entries of one conversation with equal times in queue order.
  std::stable_sort(out.begin(), out.end(),
                   [](const OutboxItem& a, const OutboxItem& b) { return a.created_at < b.created_at; });
  return out;
}

std::optional<OutboxEntry> Outbox::next_to_send(const std::string& conv) const {
  std::lock_guard lk(m_);
  auto it = queues_.find(conv);
  if (it == queues_.end()) return std::nullopt;
  // Failed and sent entries are passed over, so a failure does not hold back the messages queued
  // after it.
  for (const auto& e : it->second)
    if (is_unsent(e)) return e;
  return std::nullopt;
}

std::optional<OutboxEntry> Outbox::find(const std::string& local_id) const {
  std::lock_guard lk(m_);
  // `find_locked` is not const because changing methods write through its pointer; here the entry
  // is only copied.
  auto* self = const_cast<Outbox*>(this);
  if (auto* e = self->find_locked(local_id)) return *e;
  return std::nullopt;
}

std::vector<OutboxEntry> Outbox::entries_for(const std::string& conv) const {
  std::lock_guard lk(m_);
  auto it = queues_.find(conv);
  if (it == queues_.end()) return {};
  return it->second;
}

// Tests the same field as `settle_sent`, so true means that there are entries for it to settle.
bool Outbox::has_sent(const std::string& conv) const {
  std::lock_guard lk(m_);
  auto it = queues_.find(conv);
  if (it == queues_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const OutboxEntry& e) { return e.sent_at_ms.has_value(); });
}

std::vector<OutboxItem> Outbox::unseen_failures() const {
  std::lock_guard lk(m_);
  std::vector<OutboxItem> out;
  for (const auto& kv : queues_)
    for (const auto& e : kv.second)
      if (e.item.status == kFailed && !e.failure_seen) out.push_back(e.item);
  std::stable_sort(out.begin(), out.end(),
                   [](const OutboxItem& a, const OutboxItem& b) { return a.created_at < b.created_at; });
  return out;
}

// Lists each conversation with unsent entries once, with the workspace of its first such entry;
// the `break` prevents repeats.
std::vector<std::pair<std::string, std::string>> Outbox::pending_conversations() const {
  std::lock_guard lk(m_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : queues_)
    for (const auto& e : kv.second)
      if (is_unsent(e)) {
        out.emplace_back(e.item.workspace_id, kv.first);
        break;
      }
  return out;
}

size_t Outbox::size() const {
  std::lock_guard lk(m_);
  size_t n = 0;
  for (const auto& kv : queues_) n += kv.second.size();
  return n;
}

std::set<std::string> Outbox::claimed_ids() const {
  std::lock_guard lk(m_);
  return claimed_;
}

// A plain switch, not a counter: one `off` ends any number of `on` calls. The set lives in memory
// only, under its own lock, and `settle_sent` looks up conversation ids in it.
void Outbox::set_streaming(const std::string& key, bool on) {
  std::lock_guard lk(streaming_m_);
  if (on)
    streaming_.insert(key);
  else
    streaming_.erase(key);
}

bool Outbox::is_streaming(const std::string& key) const {
  std::lock_guard lk(streaming_m_);
  return streaming_.count(key) != 0;
}

}  // namespace desktop_core::outbox
