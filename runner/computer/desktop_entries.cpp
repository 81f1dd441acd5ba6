#include "runner/computer/desktop_entries.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/process/find_program.h"
#include "base/process/process.h"

namespace runner::computer::entries {

namespace {

std::optional<std::string> on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  auto found = base::process::find_program(prog, path ? std::optional<std::string_view>(path) : std::nullopt);
  if (!found) return std::nullopt;
  return found->string();
}

}  // namespace

std::vector<Entry> installed() { return base::xdg::installed(base::xdg::application_dirs()); }

base::Result<pid_t> launch(const Entry& e) {
  auto prog = on_path(e.argv.front());
  if (!prog) return base::make_error("could not open {}: `{}` is not an executable on PATH", e.id, e.argv.front());
  // The app is the person's: its own group (whose id is its pid, returned), not
  // tied to the helper. The helper's stdin and stdout are its line protocol:
  // never the app's. Reaped in the background should it end first.
  base::process::Command cmd(*prog);
  cmd.arg0(e.argv.front())
      .args(std::vector<std::string>(e.argv.begin() + 1, e.argv.end()))
      .stdin_from(base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kNull)
      .new_process_group();
  auto child = base::process::spawn(cmd);
  if (!child) return base::Error(fmt::format("could not open {}", e.id), base::sys_error(child.error().os_error(), "exec"));
  return child->pid();
}

}  // namespace runner::computer::entries
