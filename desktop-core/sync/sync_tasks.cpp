#include "desktop-core/sync/sync_tasks.h"

#include "desktop-core/hint_actions.h"
#include "desktop-core/inbox_row.h"
#include "desktop-core/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::sync {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool flag(const std::optional<json>& v, const char* key) {
  if (!v || !v->is_object()) return false;
  auto it = v->find(key);
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

std::optional<json> member_object(const std::optional<json>& v, const char* key) {
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find(key);
  if (it == v->end() || !it->is_object()) return std::nullopt;
  return *it;
}

}  // namespace

asio::awaitable<std::optional<json>> conversation_inbox_row(std::shared_ptr<scope::AccountScope> s,
                                                            std::string workspace_id, std::string conv_stream_id) {
  auto selector = inbox::row_selector_for_stream(conv_stream_id);
  if (!selector || !s->store()) co_return std::nullopt;
  auto rows = co_await s->store()->inbox_rows(workspace_id);
  if (!rows.ok()) co_return std::nullopt;
  for (auto& row : *rows) {
    auto rec = inbox::row_from_json(row);
    if (!rec) continue;
    bool match = selector->first == "session_id" ? rec->session_id == selector->second : rec->row_key == selector->second;
    if (match) co_return std::move(row);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<json>> stored_conversation_meta(std::shared_ptr<scope::AccountScope> s,
                                                              std::string conv_stream_id) {
  auto* sqlite = dynamic_cast<storage::SqliteAccountStore*>(s->store().get());
  if (!sqlite) co_return std::nullopt;
  auto read = co_await storage::read_conversation(sqlite->store(), std::move(conv_stream_id));
  if (!read.ok() || !read->value) co_return std::nullopt;
  co_return std::optional<json>(std::move(read->value->meta));
}

asio::awaitable<std::optional<json>> conversation_agent(std::shared_ptr<scope::AccountScope> s,
                                                        std::string workspace_id, std::string conv_stream_id) {
  auto meta = co_await stored_conversation_meta(s, conv_stream_id);
  if (auto a = member_object(meta, "agent")) co_return a;
  auto row = co_await conversation_inbox_row(s, std::move(workspace_id), std::move(conv_stream_id));
  co_return member_object(row, "agent");
}

asio::awaitable<void> resume_running_session(std::shared_ptr<scope::AccountScope> s, std::string conv_stream_id,
                                             std::string workspace_id) {
  auto row = co_await conversation_inbox_row(s, workspace_id, conv_stream_id);
  bool running = flag(row, "running");
  auto meta = co_await stored_conversation_meta(s, conv_stream_id);
  bool waiting = flag(meta, "waiting");
  if (!running || waiting || !s->has_token()) co_return;
  constexpr std::string_view prefix = "session:";
  if (conv_stream_id.compare(0, prefix.size(), prefix) != 0) co_return;
  scope::spawn_turn_stream(s, workspace_id, conv_stream_id.substr(prefix.size()), std::nullopt);
}

}  // namespace desktop_core::sync
