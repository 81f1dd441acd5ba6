#pragma once
// The user's login-shell environment, captured once per process, and the
// extended PATH every child started on the user's behalf gets.
//
// The snapshot is immutable and shared; `reload` replaces it while holders
// keep theirs. The first use runs the login shell (up to ~10 s): call it from
// a blocking worker when on an async runtime. All functions are thread-safe.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::process {
class Command;
}

namespace runner::agents::shellenv {

struct ShellEnv {
  std::vector<std::filesystem::path> path;       // login PATH, host PATH, tool dirs; absolute, no duplicates
  std::map<std::string, std::string> forwarded;  // captured credentials/proxies the host lacks
  std::map<std::string, std::string> captured;   // everything the login shell printed
};

std::shared_ptr<const ShellEnv> current();
void reload();
void set_extra_paths(const std::vector<std::string>& entries);
std::vector<std::filesystem::path> path_entries();
std::string path_var();
// Host value (non-empty, valid text), else the forwarded value (non-empty).
std::optional<std::string> var(const std::string& name);
bool has_var(const std::string& name);
// Host value (valid text, empty allowed), else any captured value.
std::optional<std::string> shell_var(const std::string& name);
// Replaces ${NAME} with `shell_var(NAME)`; "$${" is a literal "${".
std::string expand(std::string_view text);
// PATH and the forwarded variables into the command's environment.
void apply(base::process::Command& cmd);
std::optional<std::filesystem::path> which(std::string_view name);
bool is_executable(const std::filesystem::path& path);
ShellEnv capture();

// Pieces of the capture, exposed for tests.
namespace detail {
inline constexpr std::string_view kMarker = "__tavik_env__";
// Variables after the marker line of the shell's output; none without a marker.
std::optional<std::map<std::string, std::string>> parse_env_output(std::string_view bytes);
// The snapshot built from captured variables, the host's PATH and the home directory.
ShellEnv build(std::map<std::string, std::string> captured, std::optional<std::string> host_path,
               std::optional<std::filesystem::path> home);
std::vector<std::filesystem::path> tool_dirs(const std::optional<std::filesystem::path>& home);
// Equal as paths: repeated separators, a trailing separator and "." components don't count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Appends `p` unless it is empty, relative, holds ":" or is already there.
void add_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& p);
// Installs a snapshot (tests).
void set_current(std::shared_ptr<const ShellEnv> env);
}  // namespace detail

}  // namespace runner::agents::shellenv
