#pragma once
// The user's home directory, looked up one way for the whole host.
#include <filesystem>
#include <optional>

namespace base {

// `HOME` when set and not empty, else the password database's entry for the
// real user, else nothing. Worked out on every call; any thread may call it.
std::optional<std::filesystem::path> user_home();

// The user's login shell: `SHELL` when it is an absolute path, else the password
// database's entry, else /bin/sh. A daemon started without an environment (by
// cron, `env -i`) still finds the shell the person logs in with.
std::filesystem::path user_shell();

}  // namespace base
