/*
 * Reads the JSON that comes with a call by the field tables declared beside the structs, and
 * settles what a failed read becomes: the reader's error, a default context or a core validation
 * error.
 */
#include "desktop-core/kernel/caller_context.h"

namespace desktop_core {

base::json::Result<CallerContext> read_caller_context(std::string_view text) {
  return base::json::read_text<CallerContext>(text);
}

CallerContext caller_context_or_default(std::string_view text) {
  auto r = read_caller_context(text);
  // Nothing of an unreadable text is kept: the default has an empty `windowId` and no account or
  // workspace.
  if (!r) return CallerContext{};
  return std::move(*r);
}

Result<ApiRequestParams> read_api_request_params(nlohmann::json params) {
  auto r = base::json::read_value<ApiRequestParams>(std::move(params));
  if (!r) return from_base(r.error(), ErrorCategory::kValidation, "invalid_api_params");
  return std::move(*r);
}

}  // namespace desktop_core
