#pragma once
// Small pieces of terminal text shared by the commands, and the end of a
// followed turn. Pure functions of their input, the clock or the terminal
// (except `prompt_text`, which may read standard input, and `exit_for`).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace runner::cli {

// The words joined by single spaces; when that is empty or exactly "-", the
// whole of standard input, unchanged. Input that is not UTF-8, or a failed
// read, is an error. Reads at most `kMaxPrompt` bytes.
inline constexpr std::size_t kMaxPrompt = 16u << 20;
base::Result<std::string> prompt_text(const std::vector<std::string>& words);
// The same over any descriptor (for tests).
base::Result<std::string> prompt_text(const std::vector<std::string>& words, int fd);

// "{}s ago", "{}m ago", "{}h ago" or "{}d ago" for a time in ms since the epoch;
// a time ahead of now counts as now.
std::string ago(std::uint64_t ms);
std::string ago_at(std::uint64_t ms, std::uint64_t now_ms);

// The text between ESC "[2m" and ESC "[0m" when standard error is a terminal.
std::string dim(std::string_view text);
bool stderr_is_tty();

// One line for a tool's input: its first text member among command, file_path,
// path, pattern, url, query, description, else its compact JSON; line feeds
// become blanks; past 100 characters cut and ended with "…".
std::string summarize(const nlohmann::json& input);

// Returns for "completed"; ends the process with 130 for "aborted" and 1 for
// anything else, after flushing standard output and error.
void exit_for(std::string_view outcome);
// Flushes the standard streams and ends the process at once with `code`.
[[noreturn]] void exit_now(int code);

// The `busy` member of a `daemon.status` result when it is an integer of at least 0.
std::optional<std::uint64_t> busy_count(const std::optional<nlohmann::json>& status);

// Passes a resolved directory through; a failure becomes "cwd {dir}" around it.
base::Result<std::filesystem::path> cwd_context(base::Result<std::filesystem::path> resolved,
                                                const std::filesystem::path& dir);

// The absolute, symlink-free form of `dir`, or of the current directory.
base::Result<std::filesystem::path> resolve_cwd(const std::optional<std::filesystem::path>& dir);

}  // namespace runner::cli
