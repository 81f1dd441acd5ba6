#pragma once
// Routing of one call: the catalog lookup, the module handlers and the two
// dispatchers. `run_call` (core.h) is the only caller of `dispatch_call`.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/facade/core.h"

namespace desktop_core {

boost::asio::awaitable<CallOutcome> dispatch_call(std::shared_ptr<Core> core, MethodKind kind, std::string method,
                                                  CallerContext caller, nlohmann::json params);
boost::asio::awaitable<CallOutcome> dispatch_query(std::shared_ptr<Core> core, const std::string& method,
                                                   const CallerContext& caller, const nlohmann::json& params);
boost::asio::awaitable<CallOutcome> dispatch_command(std::shared_ptr<Core> core, const std::string& method,
                                                     const CallerContext& caller, const nlohmann::json& params);

namespace facade::errors {
// "unknown_query" / "unknown_command", "unknown {kind} `{name}`", validation.
Error unknown_method(MethodKind kind, std::string_view name);
}  // namespace facade::errors

}  // namespace desktop_core
