#pragma once
// What JavaScript sends beside every call: the caller context text, and the
// parameters of `api.request`.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "desktop-core/kernel/error.h"

namespace desktop_core {

struct CallerContext {
  std::string windowId;
  std::optional<std::string> accountKey;
  std::optional<std::string> workspaceId;
  std::string traceId;
  bool operator==(const CallerContext&) const = default;
};
constexpr auto json_schema(std::type_identity<CallerContext>) {
  using namespace base::json;
  using C = CallerContext;
  return record<C>("struct CallerContext", field("windowId", &C::windowId).required().also("window_id"),
                   field("accountKey", &C::accountKey).also("account_key"),
                   field("workspaceId", &C::workspaceId).also("workspace_id"),
                   field("traceId", &C::traceId).also("trace_id"));
}

// The caller text read whole, or the reader's error (the caller then goes on
// with the default context: `read_caller_context(t).value_or(CallerContext{})`).
base::json::Result<CallerContext> read_caller_context(std::string_view text);
// The context a call runs with: the text's, or the default when it cannot be read.
CallerContext caller_context_or_default(std::string_view text);

struct ApiRequestParams {
  std::string method;
  std::string path;
  std::optional<std::string> workspaceId;
  std::optional<std::map<std::string, nlohmann::json>> query;
  std::optional<nlohmann::json> body;  // null: none
};
constexpr auto json_schema(std::type_identity<ApiRequestParams>) {
  using namespace base::json;
  using A = ApiRequestParams;
  return record<A>("struct ApiRequestParams", field("method", &A::method).required(),
                   field("path", &A::path).required(), field("workspaceId", &A::workspaceId).also("workspace_id"),
                   field("query", &A::query), field("body", &A::body));
}

// The parameters (already parsed) of `api.request`; a failure is the core error
// "invalid_api_params" carrying the reader's message.
Result<ApiRequestParams> read_api_request_params(nlohmann::json params);

}  // namespace desktop_core
