/*
 * Joins role and step into the error code, so `host_prefs` and `rename` give
 * `host_prefs_rename_failed`; the rename helper fills in the step and the system's text.
 */
#include "desktop-core/messages/state_file_errors.h"

#include <string>

namespace desktop_core::messages {

Error state_file_error(std::string_view role, std::string_view step, std::string_view message) {
  std::string code = std::string(role) + "_" + std::string(step) + "_failed";
  return Error::with_category(ErrorCategory::kInternal, std::move(code), std::string(message), false);
}

Error io_error_to_core(std::string_view role, const std::error_code& error) {
  return state_file_error(role, "rename", error.message());
}

}  // namespace desktop_core::messages
