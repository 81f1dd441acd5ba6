#include "runner/daemon/discovery.h"

#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/process/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "runner/config/daemon_file.h"
#include "runner/config/home.h"

namespace runner::daemon {

std::optional<std::uint32_t> running_pid() {
  auto f = runner::config::read_daemon_file(runner::config::home());
  return f ? f->pid : std::nullopt;
}

bool pid_alive(std::uint32_t pid) {
  // pid 0 and values that wrap negative would address process groups.
  if (pid == 0 || static_cast<pid_t>(pid) < 0) return false;
  // A killed daemon's zombie, not yet reaped by init, holds nothing.
  return base::process::running(static_cast<pid_t>(pid));
}

bool may_be_daemon(std::uint32_t pid) {
  auto cmdline = base::files::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return true;
  const std::string& all = *cmdline;
  if (all.empty()) return true;  // a zombie or a kernel thread: cannot tell
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (all.compare(start, end - start, "daemon") == 0) return true;
    start = end + 1;
  }
  return false;
}

void remove_discovery_if_ours(const std::filesystem::path& home) {
  auto f = runner::config::read_daemon_file(home);
  if (!f || f->pid != static_cast<std::uint32_t>(::getpid())) return;
  (void)base::files::remove_path(runner::config::daemon_file_path(home));
}

}  // namespace runner::daemon
