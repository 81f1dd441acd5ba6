#pragma once
// Routing of one call: the catalog lookup, the module handlers and the two
// dispatchers. `run_call` (core.h) is the only caller of `dispatch_call`.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/facade/core.h"

namespace desktop_core::facade {

boost::asio::awaitable<CallOutcome> dispatch_call(std::shared_ptr<Core> core, MethodKind kind, std::string method,
                                                  CallerContext caller, nlohmann::json params);
boost::asio::awaitable<CallOutcome> dispatch_query(std::shared_ptr<Core> core, const std::string& method,
                                                   const CallerContext& caller, const nlohmann::json& params);
boost::asio::awaitable<CallOutcome> dispatch_command(std::shared_ptr<Core> core, const std::string& method,
                                                     const CallerContext& caller, const nlohmann::json& params);

// A query that never waits, as a plain function; `query_now` gives it for the
// names of `dispatch_query` that have one (the catalog decides first: a module
// method is never one), null for the rest.
using QueryNow = CallOutcome (*)(const Core& core, const CallerContext& caller, const nlohmann::json& params);
QueryNow query_now(std::string_view method);

namespace errors {
// "unknown_query" / "unknown_command", "unknown {kind} `{name}`", validation.
Error unknown_method(MethodKind kind, std::string_view name);
}  // namespace errors

}  // namespace desktop_core::facade
