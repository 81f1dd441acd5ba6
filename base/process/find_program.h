#pragma once
// The one PATH lookup of the host: where a program named by a person, an agent
// or a desktop entry runs from.
//
// A name holding "/" is itself, when it can run. Otherwise the first
// `dir/name` that can run, over the directories of a PATH value in order.
// Only absolute directories count: empty and relative entries are skipped, so
// the working directory is never searched. An unset or empty PATH reads as
// /usr/local/bin:/usr/bin:/bin.
//
// "Can run": a regular file this process may execute whose "#!" interpreter,
// when named by an absolute path, exists (exec would fail on it otherwise).
//
// Reads the file system only; thread-safe.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace base::process {

inline constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

bool can_run(const std::filesystem::path& file);

// The directories of a PATH value, as the lookup reads them.
std::vector<std::filesystem::path> path_dirs(std::optional<std::string_view> path_value);

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::vector<std::filesystem::path>& dirs);
std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path_value);

}  // namespace base::process
