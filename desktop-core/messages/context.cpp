#include "desktop-core/messages/context.h"

#include "desktop-core/json_helpers.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/net/gateway_routes.h"
#include "desktop-core/scope.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;

Result<storage::Store> store_of(const scope::AccountScope& scope) {
  auto* sqlite = dynamic_cast<const storage::SqliteAccountStore*>(scope.store().get());
  if (!sqlite) return errors::account_changed();
  return sqlite->store();
}

asio::awaitable<Result<json>> get_with_query(const Messages& m, std::string workspace_id, std::string path,
                                             QueryPairs query, std::optional<std::string> trace_id) {
  auto checked = net::gateway::validate_api_path(path);
  if (!checked) co_return std::move(checked).error();
  net::gateway::GatewayCall call;
  call.scope = m.scope;
  call.trace_id = std::move(trace_id);
  call.method = "GET";
  call.path = std::move(*checked);
  if (!workspace_id.empty()) call.workspace_id = std::move(workspace_id);
  auto body = co_await net::gateway::send(m.env, call, query);
  if (!body) co_return std::move(body).error();
  co_return net::gateway::parse_json_body(*body);
}

std::optional<int64_t> json_i64(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<int64_t>();
}

const json& member(const json& v, const char* key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

asio::awaitable<std::optional<std::string>> resolve_direct_peer(const Messages& m, std::string workspace_id,
                                                                std::string stream_id) {
  auto store = store_of(*m.scope);
  if (!store) co_return std::nullopt;
  auto stored = co_await storage::read_conversation(*store, stream_id);
  if (stored && stored->value) {
    const json& peer = member(member(stored->value->meta, "peer"), "user_id");
    if (peer.is_string() && !peer.get_ref<const std::string&>().empty()) co_return peer.get<std::string>();
  }
  if (stream_id.rfind("direct:", 0) != 0 || stream_id.size() == 7) co_return std::nullopt;
  std::string id = stream_id.substr(7);
  auto rows = co_await storage::inbox::rows(*store, std::move(workspace_id));
  if (!rows) co_return std::nullopt;
  if (json_helpers::find_direct_row(rows->value, id)) co_return id;
  co_return std::nullopt;
}

}  // namespace desktop_core::messages
