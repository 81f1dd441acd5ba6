#pragma once
// The user's home directory, looked up one way for the whole host.
#include <filesystem>
#include <optional>

namespace base {

// `HOME` when set and not empty, else the password database's entry for the
// real user, else nothing. Worked out on every call; any thread may call it.
std::optional<std::filesystem::path> user_home();

}  // namespace base
