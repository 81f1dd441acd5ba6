#pragma once
// The errors of the desktop core's small JSON state files: one code per file
// role and failed step ("{role}_{step}_failed"), the system's text as message.
#include <string_view>
#include <system_error>

#include "desktop-core/kernel/error.h"

namespace desktop_core::messages {

// Roles as the writers name them; "last run" keeps its space, stored codes rely on it.
inline constexpr std::string_view kAccountsIndexRole = "accounts_index";
inline constexpr std::string_view kHostPrefsRole = "host_prefs";
inline constexpr std::string_view kLastRunRole = "last run";

// step: "dir", "open", "serialize", "write", "sync" or "rename". Internal, not retryable.
Error state_file_error(std::string_view role, std::string_view step, std::string_view message);
// The failed rename of a state file.
Error io_error_to_core(std::string_view role, const std::error_code& error);

}  // namespace desktop_core::messages
