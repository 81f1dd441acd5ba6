/*
 * Turns name/value pairs into a JSON query object and sends a GET for a workspace through the
 * gateway, handing its result back unchanged. group_request forwards to get_with_query, which
 * builds the call with query_object.
 */
#include "desktop-core/messages/gateway_reads.h"

#include "desktop-core/net/gateway.h"

namespace desktop_core::messages {

namespace asio = boost::asio;

std::optional<nlohmann::json> query_object(const QueryParams& params) {
  if (params.empty()) return std::nullopt;
  nlohmann::json q = nlohmann::json::object();
  // Assignment overwrites, so the pairs a=1, a=2 leave {"a": "2"}; values stay strings.
  for (const auto& [name, value] : params) q[name] = value;
  return q;
}

asio::awaitable<Result<nlohmann::json>> get_with_query(net::request::Env env, std::shared_ptr<scope::AccountScope> scope,
                                                       std::string workspace_id, std::string path, QueryParams params) {
  net::gateway::GatewayCall call;
  call.scope = std::move(scope);
  call.method = "GET";
  call.path = std::move(path);
  call.workspace_id = std::move(workspace_id);
  call.query = query_object(params);
  auto out = co_await net::gateway::request_json(std::move(env), std::move(call));
  co_return out;
}

asio::awaitable<Result<nlohmann::json>> group_request(net::request::Env env, std::shared_ptr<scope::AccountScope> scope,
                                                      std::string path, std::string workspace_id, QueryParams params) {
  // path and workspace_id come in the opposite order to get_with_query. Both are strings, so the
  // compiler would not notice a swap.
  auto out = co_await get_with_query(std::move(env), std::move(scope), std::move(workspace_id), std::move(path),
                                     std::move(params));
  co_return out;
}

}  // namespace desktop_core::messages
