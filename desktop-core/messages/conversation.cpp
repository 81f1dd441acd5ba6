/*
 * Fills a conversation's in-memory window from the local store and picks out the viewer's own
 * messages. reload_window does the reading and takes no lock itself; open and load_older call it
 * while holding the entry's window_lock, so reloads made through them do not interleave on one
 * entry. read_from_store goes through load_older and then emits a change event. Window fields are
 * touched inside with_window callbacks, which cannot span a co_await, so state copied out before a
 * store read is checked again after it.
 */
#include "desktop-core/messages/conversation.h"

#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using conversations::ConversationEntry;
using conversations::MessageWindow;
using nlohmann::json;

asio::awaitable<Result<void>> reload_window(std::shared_ptr<scope::AccountScope> scope,
                                            std::shared_ptr<ConversationEntry> entry) {
  auto store = store_of(*scope);
  // One pass copies shown and limit out, reads the store while the window stays free to change,
  // and applies the result if both still hold. If limit goes from 60 to 120 during the read, the
  // 60 rows are dropped and the next pass reads 120.
  for (;;) {
    bool shown = false;
    size_t size = 0;
    entry->with_window([&](MessageWindow& w, bool) {
      shown = w.shown;
      size = w.limit;
    });
    if (!shown) co_return Result<void>();
    if (!store) co_return store.error();
    // A limit of 0 reads 60 rows. size itself stays 0, because the check after the reads compares
    // it with the raw w.limit.
    int64_t limit = static_cast<int64_t>(size == 0 ? kWindowFloor : size);
    auto page = co_await storage::newest_page(*store, entry->stream_key, limit);
    if (!page) co_return std::move(page).error();
    auto record = co_await storage::read_conversation(*store, entry->stream_key);
    if (!record) co_return std::move(record).error();
    bool again = false;
    entry->with_window([&](MessageWindow& w, bool) {
      // Hidden during the reads: nothing is applied, again stays false, and the call ends as a
      // success with loaded unchanged.
      if (!w.shown) return;
      if (w.limit != size) {
        again = true;  // raised meanwhile: the window must match the newest size
        return;
      }
      w.limit = std::max(size, kWindowFloor);
      w.gap_before_seq = page->value.gap_before_seq;
      w.messages = std::move(page->value.messages);
      w.has_older = page->value.has_older;
      if (record->value) {
        w.meta = std::move(record->value->meta);
        w.pending = std::move(record->value->pending);
      } else {
        // Without a stored record, what an earlier load left must go, or new messages would sit
        // beside old meta and pending.
        w.meta.reset();
        w.pending.reset();
      }
      w.loaded = true;
    });
    if (!again) co_return Result<void>();
  }
}

asio::awaitable<Result<void>> Conversations::open(std::shared_ptr<scope::AccountScope> scope,
                                                std::shared_ptr<ConversationEntry> entry) {
  auto loaded = [&] { return entry->with_window([](MessageWindow& w, bool) { return w.loaded; }); };
  if (loaded()) co_return Result<void>();
  auto held = co_await entry->window_lock.lock();
  // The wait for the lock may have been spent on another caller's load, so loaded is tested again
  // before reading the store a second time.
  if (loaded()) co_return Result<void>();
  auto r = co_await reload_window(scope, entry);
  co_return r;
}

asio::awaitable<Result<void>> load_older(std::shared_ptr<scope::AccountScope> scope,
                                         std::shared_ptr<ConversationEntry> entry) {
  auto held = co_await entry->window_lock.lock();
  auto r = co_await reload_window(scope, entry);
  co_return r;
}

asio::awaitable<void> read_from_store(std::shared_ptr<scope::AccountScope> scope,
                                      std::shared_ptr<ConversationEntry> entry) {
  bool shown = entry->with_window([](MessageWindow& w, bool) { return w.shown; });
  if (!shown) co_return;
  auto r = co_await load_older(scope, entry);
  // A failed read is logged and goes no further; the event below is emitted either way.
  if (!r.ok()) warn("desktop_core::messages", "reading {} from the store failed: {}", entry->stream_key, r.error().message);
  scope->emit_next([&](uint64_t rev) {
    return ui_events::UiEventItem::for_conversation(rev, entry->stream_key, ui_events::UiEventKind::kMessagesChanged);
  });
}

namespace {

int64_t int_or_zero(const json& v) { return json_i64(v).value_or(0); }

std::string text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

std::vector<OwnPageMessage> own_page_messages(const std::vector<json>& messages, const std::string& user_id) {
  std::vector<OwnPageMessage> out;
  for (const auto& m : messages) {
    const json& blocks = member(m, "blocks");
    const json& author = member(m, "author");
    // The timeline shape is tested first, and its "human" author is not compared with user_id. An
    // entry that fails this test still gets the sender test below.
    if (blocks.is_array() && author.is_string() && author == "human") {
      OwnPageMessage p;
      p.id = text_or_empty(member(m, "id"));
      for (const auto& b : blocks) {
        const json& type = member(b, "type");
        if (type.is_string() && type == "text") {
          p.text = text_or_empty(member(b, "text"));
          // Later text blocks are ignored: an attachment, then "hi", then "there" gives "hi". With
          // no text block the message is still listed, with empty text.
          break;
        }
      }
      p.created_at_ms = int_or_zero(member(m, "createdAt"));
      out.push_back(std::move(p));
      continue;
    }
    const json& sender = member(m, "sender");
    const json& kind = member(sender, "kind");
    const json& id = member(sender, "id");
    if (kind.is_string() && kind == "user" && id.is_string() && id == user_id) {
      out.push_back(OwnPageMessage{text_or_empty(member(m, "id")), text_or_empty(member(m, "content")),
                                   int_or_zero(member(m, "created_at"))});
    }
  }
  return out;
}

asio::awaitable<Result<std::vector<OwnPageMessage>>> stored_page_messages(std::shared_ptr<scope::AccountScope> scope,
                                                                          std::string stream_id) {
  std::string user = scope->user_id();
  auto store = store_of(*scope);
  if (!store) co_return std::move(store).error();
  const int64_t limit = static_cast<int64_t>(kWindowFloor);
  // Reads the store directly instead of the entry's window, so it works for a stream that no
  // window shows.
  auto page = co_await storage::newest_page(*store, std::move(stream_id), limit);
  if (!page) co_return std::move(page).error();
  co_return own_page_messages(page->value.messages, user);
}

}  // namespace desktop_core::messages
