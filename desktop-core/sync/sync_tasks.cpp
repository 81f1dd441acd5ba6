/*
 * Reads one conversation's state from the account's local store and, from what it finds, decides
 * whether to start a turn stream. Both basic reads turn a missing store, a failed read and a
 * missing record into the same nullopt, so callers cannot tell these apart. The agent lookup
 * reaches the reads through an adapter and leaves the choice between them to the messages module.
 * The resume check calls them directly and weighs an absent result differently for each.
 */
#include "desktop-core/sync/sync_tasks.h"

#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/storage/inbox_row.h"
#include "desktop-core/messages/local_facts.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::sync {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// True only for a JSON boolean true: an absent value, a non-object, a missing key, 1 or "true" all
// give false. The type is tested before get<bool>(), which throws on other types.
bool flag(const std::optional<json>& v, const char* key) {
  if (!v || !v->is_object()) return false;
  auto it = v->find(key);
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

asio::awaitable<std::optional<json>> conversation_inbox_row(std::shared_ptr<scope::AccountScope> s,
                                                            std::string workspace_id, std::string conv_stream_id) {
  // The selector pairs a field name with the value to look for. A stream id that yields no
  // selector ends here, before the store is read.
  auto selector = storage::inbox::row_selector_for_stream(conv_stream_id);
  if (!selector || !s->store()) co_return std::nullopt;
  auto rows = co_await s->store()->inbox_rows(workspace_id);
  if (!rows.ok()) co_return std::nullopt;
  // Scans the workspace's rows in order and returns the first match. A row that does not parse is
  // skipped, so one bad row does not hide the others. The parsed record serves only for matching;
  // the caller gets the row's original JSON.
  for (auto& row : *rows) {
    auto rec = storage::inbox::row_from_json(row);
    if (!rec) continue;
    bool match = selector->first == "session_id" ? rec->session_id == selector->second : rec->row_key == selector->second;
    if (match) co_return std::move(row);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<json>> stored_conversation_meta(std::shared_ptr<scope::AccountScope> s,
                                                              std::string conv_stream_id) {
  // dynamic_cast of a null pointer gives null, so an account without a store and a store of
  // another type both leave by the next check.
  auto* sqlite = dynamic_cast<storage::SqliteAccountStore*>(s->store().get());
  if (!sqlite) co_return std::nullopt;
  auto read = co_await storage::read_conversation(sqlite->store(), std::move(conv_stream_id));
  // A read can succeed and still hold no value, so both are tested before the value is used.
  if (!read.ok() || !read->value) co_return std::nullopt;
  co_return std::optional<json>(std::move(read->value->meta));
}

namespace {

// The two reads above as the messages module's local facts, so the agent of a
// conversation is found by one rule wherever it is asked for.
class ScopeReads final : public messages::LocalFacts {
 public:
  explicit ScopeReads(std::shared_ptr<scope::AccountScope> s) : s_(std::move(s)) {}
  asio::awaitable<std::optional<json>> conversation_meta(std::string conv_stream_id) override {
    co_return co_await stored_conversation_meta(s_, std::move(conv_stream_id));
  }
  asio::awaitable<std::optional<json>> inbox_row(std::string workspace_id, std::string conv_stream_id) override {
    co_return co_await conversation_inbox_row(s_, std::move(workspace_id), std::move(conv_stream_id));
  }
  // This and cached_list answer nullopt, so a rule run over this class can draw only on the
  // metadata and the single inbox row.
  asio::awaitable<std::optional<std::vector<json>>> inbox_rows(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<json>> cached_list(std::string, std::string) override { co_return std::nullopt; }

 private:
  std::shared_ptr<scope::AccountScope> s_;
};

}  // namespace

asio::awaitable<std::optional<json>> conversation_agent(std::shared_ptr<scope::AccountScope> s,
                                                        std::string workspace_id, std::string conv_stream_id) {
  // The adapter lives in this coroutine's frame, so the call using it is awaited here; returning
  // its awaitable instead would let the adapter be destroyed too early.
  ScopeReads reads(std::move(s));
  co_return co_await messages::conversation_agent(reads, std::move(workspace_id), std::move(conv_stream_id));
}

asio::awaitable<void> resume_running_session(std::shared_ptr<scope::AccountScope> s, std::string conv_stream_id,
                                             std::string workspace_id) {
  auto row = co_await conversation_inbox_row(s, workspace_id, conv_stream_id);
  bool running = flag(row, "running");
  auto meta = co_await stored_conversation_meta(s, conv_stream_id);
  bool waiting = flag(meta, "waiting");
  // Absence counts differently on each side: without a row, running is false and nothing starts,
  // while without metadata, waiting is false and does not hold the stream back. The token is
  // checked after both reads, since it may change while they are suspended.
  if (!running || waiting || !s->has_token()) co_return;
  constexpr std::string_view prefix = "session:";
  // Only session streams go on: "session:s1" passes and gives the id "s1" below, while "group:g1"
  // stops here. An id shorter than the prefix simply compares unequal.
  if (conv_stream_id.compare(0, prefix.size(), prefix) != 0) co_return;
  messages::spawn_turn_stream(s, workspace_id, conv_stream_id.substr(prefix.size()), std::nullopt);
}

}  // namespace desktop_core::sync
