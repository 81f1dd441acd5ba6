#pragma once
// JSON calls to the web API through the request layer: the path rule, the
// method token, query pairs, the route's time limit, a success status, the
// whole answer read and parsed, and a check that the account did not change.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/error.h"
#include "desktop-core/net/gateway_routes.h"
#include "desktop-core/net/request.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::net::gateway {

struct GatewayCall {
  std::shared_ptr<scope::AccountScope> scope;
  std::optional<std::string> trace_id;
  std::string method;
  std::string path;
  std::optional<std::string> workspace_id;
  std::optional<nlohmann::json> query;
  std::optional<nlohmann::json> body;
};

// `call.path` has passed the path rule; the answer's body bytes.
boost::asio::awaitable<Result<std::string>> send(request::Env env, const GatewayCall& call, const QueryPairs& query);
// The entry used by the core's modules: JSON null for an empty answer.
boost::asio::awaitable<Result<nlohmann::json>> request_json(request::Env env, GatewayCall call);

}  // namespace desktop_core::net::gateway
