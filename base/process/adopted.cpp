#include "base/process/adopted.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/files/read_file.h"

namespace base::process {

namespace {

std::mutex g_spawns;
// A multiset: a reaped child's pid may come back for a new one before the
// reaper forgets the old.
std::multiset<pid_t>& spawned() {
  static auto* s = new std::multiset<pid_t>();
  return *s;
}
std::atomic<bool> g_subreaper{false};

struct ChildInfo {
  pid_t pid;
  bool zombie;
};

// The field after the command's closing parenthesis of /proc/PID/stat, then the parent.
std::optional<ChildInfo> child_of(pid_t self, pid_t pid) {
  auto stat = base::files::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 2);
  char state = rest[0];
  rest.remove_prefix(2);
  pid_t parent = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || parent != self) return std::nullopt;
  return ChildInfo{pid, state == 'Z' || state == 'X'};
}

// With the spawn lock held: the children of this process it did not start.
std::vector<ChildInfo> adopted_locked() {
  std::vector<ChildInfo> out;
  pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    auto info = child_of(self, pid);
    if (info && !spawned().contains(pid)) out.push_back(*info);
  }
  return out;
}

}  // namespace

bool become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  g_subreaper.store(true);
  return true;
}

std::vector<pid_t> adopted_children() {
  if (!g_subreaper.load()) return {};
  std::lock_guard lk(g_spawns);
  std::vector<pid_t> out;
  for (const auto& c : adopted_locked())
    if (!c.zombie) out.push_back(c.pid);
  return out;
}

unsigned reap_adopted() {
  if (!g_subreaper.load()) return 0;
  std::lock_guard lk(g_spawns);
  unsigned n = 0;
  for (const auto& c : adopted_locked()) {
    if (!c.zombie) continue;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(c.pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == c.pid) ++n;
  }
  return n;
}

namespace detail {
void lock_spawns() { g_spawns.lock(); }
void unlock_spawns() { g_spawns.unlock(); }
void add_spawned(pid_t pid) { spawned().insert(pid); }
void forget_spawned(pid_t pid) {
  std::lock_guard lk(g_spawns);
  auto it = spawned().find(pid);
  if (it != spawned().end()) spawned().erase(it);
}
}  // namespace detail

}  // namespace base::process
