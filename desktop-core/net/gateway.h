#pragma once
// JSON calls to the web API through the request layer: the path rule, the
// method token, query pairs, the route's time limit, a success status, the
// whole answer read and parsed, and a check that the account did not change.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/watch.h"
#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/net/gateway_routes.h"
#include "desktop-core/net/request.h"

namespace desktop_core {
class ShellRefresher;
}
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

// Marks the cached lists of `paths` stale and announces each with a new
// revision; module-owned paths are skipped.
boost::asio::awaitable<void> invalidate_paths(std::shared_ptr<scope::AccountScope> scope, std::vector<std::string> paths);

struct ApiRequestDeps {
  request::Env env;
  // The account scope's listed session tokens (one per scope).
  std::shared_ptr<routes::ListedSessionTokens> listed;
  // The count of read-mark writes in flight, raised while a read mark is sent; may be null.
  std::shared_ptr<base::async::Watch<uint64_t>> read_marks;
  std::shared_ptr<ShellRefresher> shell;  // may be null: no shell reload after a workspace write
};
// `api.request` from a window: refuses paths other parts of the core own, reads
// cached lists through the resource cache, hides session tokens, and after a
// write tells the account's tasks and marks the affected lists stale.
boost::asio::awaitable<Result<nlohmann::json>> api_request(ApiRequestDeps deps, std::shared_ptr<scope::AccountScope> scope,
                                                           ApiRequestParams params, std::optional<std::string> trace_id);

}  // namespace desktop_core::net::gateway
