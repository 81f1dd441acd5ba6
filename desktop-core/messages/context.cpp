/*
 * Connects the message operations to an account scope by finding its network layer and SQLite
 * store, and offers small JSON readers that turn missing or unfit values into none or null. The
 * two lookups check the concrete type at run time, so another implementation yields an empty
 * result or an error.
 */
#include "desktop-core/messages/context.h"

#include "desktop-core/messages/gateway_reads.h"
#include "desktop-core/messages/local_facts.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"
#include "base/json/member.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;

std::optional<Messages> network_messages(const std::shared_ptr<scope::AccountScope>& scope) {
  if (!scope) return std::nullopt;
  auto* layer = dynamic_cast<const net::request::NetRequestLayer*>(scope->kernel()->deps.requests.get());
  if (!layer) return std::nullopt;
  return Messages{scope, layer->env()};
}

Result<storage::Store> store_of(const scope::AccountScope& scope) {
  auto* sqlite = dynamic_cast<const storage::SqliteAccountStore*>(scope.store().get());
  if (!sqlite) return errors::account_changed();
  return sqlite->store();
}

asio::awaitable<Result<json>> get_with_query(const Messages& m, std::string workspace_id, std::string path,
                                             QueryPairs query) {
  // Calls the overload that takes the environment and scope separately, not this function again.
  auto got = co_await get_with_query(m.env, m.scope, std::move(workspace_id), std::move(path), std::move(query));
  co_return got;
}

std::optional<int64_t> json_i64(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // The library counts unsigned values as integers too. 9223372036854775807 passes, while
  // 9223372036854775808 is refused here instead of turning negative in the conversion below.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<int64_t>();
}

const json& member(const json& v, const char* key) {
  // Static so that the returned reference stays valid for an absent key; a found member refers
  // into `v`, which must outlive its use.
  static const json null_value;
  const json* m = base::json::member(v, key);
  return m ? *m : null_value;
}

asio::awaitable<std::optional<std::string>> resolve_direct_peer(const Messages& m, std::string workspace_id,
                                                                std::string stream_id) {
  // Held in this coroutine until the awaited lookup has finished with it.
  auto facts = scope_facts(m.scope);
  auto peer = co_await resolve_direct_peers(*facts, std::move(workspace_id), std::move(stream_id));
  co_return peer;
}

}  // namespace desktop_core::messages
