#pragma once
// GETs of the messages module through the local API gateway, with text query
// parameters. No errors or retries of their own: the request layer's apply.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/net/request.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::messages {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Parameters in name order, the last of a repeated name winning; none: no query.
std::optional<nlohmann::json> query_object(const QueryParams& params);

boost::asio::awaitable<Result<nlohmann::json>> get_with_query(net::request::Env env,
                                                              std::shared_ptr<scope::AccountScope> scope,
                                                              std::string workspace_id, std::string path,
                                                              QueryParams params);
// The same read under the name the sync side calls it by.
boost::asio::awaitable<Result<nlohmann::json>> group_request(net::request::Env env,
                                                             std::shared_ptr<scope::AccountScope> scope,
                                                             std::string path, std::string workspace_id,
                                                             QueryParams params);

}  // namespace desktop_core::messages
