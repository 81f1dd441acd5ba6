/*
 * Answers the watch's questions from kill and from the files of the process directory. list takes
 * a snapshot of the table; running_apps then compares program files, while installer_running
 * filters by name before it reads arguments. The table is read anew on each call and kept nowhere,
 * and since a process may end between two reads, an entry that cannot be read is skipped or counts
 * as no match.
 */
#include "updater/proc_probes.h"

#include <signal.h>

#include <cerrno>
#include <map>

#include "base/files/env.h"
#include "base/files/read_file.h"

namespace updater {

namespace {

// pid_max can be at most 2^22; anything beyond that in /proc is not a process table.
constexpr size_t kMaxProcesses = size_t{1} << 22;
constexpr size_t kMaxStat = 4096;
constexpr size_t kMaxCmdline = 256 << 10;

std::optional<int> pid_of(const std::string& name) {
  // Nine digits at most keep the int below from overflowing. The first-digit rule turns away "0"
  // and names that are not numbers.
  if (name.empty() || name[0] < '1' || name[0] > '9' || name.size() > 9) return std::nullopt;
  int pid = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

ProcProbes::ProcProbes(std::optional<LinuxApp> app, std::function<bool(int)> has_window, std::string proc_root)
    : app_(std::move(app)), has_window_(std::move(has_window)), proc_root_(std::move(proc_root)) {}

int ProcProbes::signal_zero(int pid) {
  if (pid < 1) return EINVAL;
  return ::kill(pid, 0) == 0 ? 0 : errno;
}

std::optional<std::vector<ProcProbes::Proc>> ProcProbes::list() const {
  auto names = base::files::list_directory(proc_root_);
  if (!names.ok()) return std::nullopt;
  std::vector<Proc> out;
  size_t seen = 0;
  for (const std::string& n : *names) {
    if (++seen > kMaxProcesses) break;
    auto pid = pid_of(n);
    if (!pid) continue;
    // "pid (comm) S ppid ...": the state follows the last ')', as comm may hold one.
    auto stat = base::files::read_file(proc_root_ + "/" + n + "/stat", kMaxStat);
    if (!stat.ok()) continue;  // ended since the listing
    // For "42 (a) b) S 1", open is 3 and close is 8, which gives the name "a) b", the state at 10
    // and the parent's text from 11, whose leading space atoi skips. As close + 2 lies inside the
    // text, close + 3 is at worst the terminating null, read as parent 0.
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat->size())
      continue;
    Proc p;
    p.pid = *pid;
    p.name = stat->substr(open + 1, close - open - 1);
    p.state = (*stat)[close + 2];
    p.ppid = std::atoi(stat->c_str() + close + 3);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::pair<dev_t, ino_t>> ProcProbes::running_file(int pid) const {
  auto info = base::files::file_info(proc_root_ + "/" + std::to_string(pid) + "/exe");
  if (!info.ok()) return std::nullopt;  // another user's process, a kernel thread
  return std::pair{info->dev, info->ino};
}

std::vector<RunningApp> ProcProbes::running_apps() {
  std::vector<RunningApp> out;
  if (!app_) return out;
  auto now = base::files::file_info(app_->executable);
  auto procs = list();
  if (!now.ok() || !procs) return out;  // mid-install the path may hold nothing yet
  const std::pair<dev_t, ino_t> want{now->dev, now->ino};
  // Filled for the whole table before any parent is looked up, because a child may be listed ahead
  // of its parent. An unreadable program file compares unequal and counts as not the app.
  std::map<int, bool> runs_app;
  for (const Proc& p : *procs) runs_app[p.pid] = running_file(p.pid) == want;
  for (const Proc& p : *procs) {
    if (!runs_app[p.pid]) continue;
    // If 10 started 11 and 11 started 12, all running the app, only 10 is reported.
    if (auto parent = runs_app.find(p.ppid); parent != runs_app.end() && parent->second) continue;
    out.push_back({p.pid, p.state == 'Z' || p.state == 'X' || p.state == 'x'});
  }
  return out;
}

// Without a window check this stays false, and the watch falls back on its longer wait.
bool ProcProbes::finished_launching(int pid) { return has_window_ && has_window_(pid); }

bool ProcProbes::installer_running() {
  if (!app_) return false;
  auto procs = list();
  if (!procs) return false;
  for (const Proc& p : *procs) {
    if (p.name != kInstallerName) continue;
    auto cmdline = base::files::read_file(proc_root_ + "/" + std::to_string(p.pid) + "/cmdline", kMaxCmdline);
    if (!cmdline.ok()) continue;
    std::vector<std::string> args;
    // Each null byte ends an argument: "a\0b\0" gives "a" and "b" with no empty one after them. A
    // last argument without its null is still taken, and empty ones in the middle are kept.
    for (size_t at = 0; at < cmdline->size();) {
      size_t end = cmdline->find('\0', at);
      if (end == std::string::npos) end = cmdline->size();
      args.emplace_back(cmdline->substr(at, end - at));
      at = end + 1;
    }
    if (is_installer(p.name, args, app_->package)) return true;
  }
  return false;
}

}  // namespace updater
