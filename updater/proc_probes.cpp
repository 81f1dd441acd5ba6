#include "updater/proc_probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files/read_file.h"
#include "base/process/process.h"

namespace updater {

namespace {

// pid_max can be at most 2^22; anything beyond that in /proc is not a process table.
constexpr size_t kMaxProcesses = size_t{1} << 22;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxValue = 4096;

// At most `limit` bytes of a regular file; none for anything else or a longer
// file. A FIFO or device in a bundle must not block the panel's main loop.
std::optional<std::string> read_small_file(const std::string& path, size_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::files::read_file(path, limit + 1);
  if (!text.ok() || text->size() > limit) return std::nullopt;
  return std::move(text).value();
}

std::string decode_entities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (auto [name, c] : kEntities) {
        if (s.substr(i, name.size()) == name) {
          out.push_back(c);
          i += name.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

// The <string> value that follows <key>name</key>, skipping white space and comments.
std::string string_after_key(std::string_view xml, std::string_view name) {
  const std::string key = "<key>" + std::string(name) + "</key>";
  size_t at = xml.find(key);
  if (at == std::string_view::npos) return {};
  size_t i = at + key.size();
  for (;;) {
    while (i < xml.size() && (xml[i] == ' ' || xml[i] == '\t' || xml[i] == '\n' || xml[i] == '\r')) ++i;
    if (xml.substr(i, 4) == "<!--") {
      size_t end = xml.find("-->", i + 4);
      if (end == std::string_view::npos) return {};
      i = end + 3;
      continue;
    }
    break;
  }
  constexpr std::string_view kOpen = "<string>", kClose = "</string>";
  if (xml.substr(i, kOpen.size()) != kOpen) return {};
  i += kOpen.size();
  size_t end = xml.find(kClose, i);
  if (end == std::string_view::npos || end - i > kMaxValue) return {};
  return decode_entities(xml.substr(i, end - i));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<BundleInfo> parse_info_plist(std::string_view xml) {
  if (xml.size() > kMaxPlistBytes || xml.find("<plist") == std::string_view::npos) return std::nullopt;
  return BundleInfo{string_after_key(xml, "CFBundleIdentifier"), string_after_key(xml, "CFBundleExecutable")};
}

std::optional<BundleInfo> read_bundle_info(const std::string& bundle_dir) {
  auto text = read_small_file(bundle_dir + "/Contents/Info.plist", kMaxPlistBytes);
  if (!text) return std::nullopt;
  return parse_info_plist(*text);
}

std::optional<std::string> bundle_of_executable(const std::string& exe_path) {
  size_t exe_slash = exe_path.rfind('/');
  if (exe_slash == std::string::npos || exe_slash + 1 == exe_path.size()) return std::nullopt;
  std::string_view dir(exe_path.data(), exe_slash);
  constexpr std::string_view kTail = "/Contents/MacOS";
  if (!ends_with(dir, kTail)) return std::nullopt;
  std::string_view bundle = dir.substr(0, dir.size() - kTail.size());
  size_t name_at = bundle.rfind('/');
  std::string_view name = name_at == std::string_view::npos ? bundle : bundle.substr(name_at + 1);
  if (name.size() <= 4 || !ends_with(name, ".app")) return std::nullopt;
  return std::string(bundle);
}

std::optional<std::string> bundle_executable(const std::string& bundle_dir) {
  std::string name;
  if (auto info = read_bundle_info(bundle_dir)) name = info->executable;
  if (name.empty()) {
    std::string bundle = bundle_name_of(bundle_dir);
    name = ends_with(bundle, ".app") ? bundle.substr(0, bundle.size() - 4) : bundle;
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return bundle_dir + "/Contents/MacOS/" + name;
}

bool open_bundle(const std::string& bundle_dir) {
  auto exe = bundle_executable(bundle_dir);
  if (!exe) return false;
  // The app lives on after the updater: a session of its own, nothing of ours (the
  // toolkit's X connection included) beyond the null device; reaped if it ends first.
  base::process::Command cmd(*exe);
  cmd.stdin_from(base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kNull)
      .stderr_to(base::process::Stdio::kNull)
      .new_session();
  return base::process::spawn(cmd).ok();
}

ProcProbes::ProcProbes(std::function<bool(int)> has_window, std::string proc_root)
    : has_window_(std::move(has_window)), proc_root_(std::move(proc_root)) {}

int ProcProbes::signal_zero(int pid) {
  if (pid < 1) return EINVAL;
  return ::kill(pid, 0) == 0 ? 0 : errno;
}

std::optional<std::vector<ProcProbes::Proc>> ProcProbes::list() const {
  DIR* d = ::opendir(proc_root_.c_str());
  if (!d) return std::nullopt;
  std::vector<Proc> out;
  size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > kMaxProcesses) break;
    const char* n = e->d_name;
    if (*n < '1' || *n > '9') continue;
    int pid = 0;
    bool digits = true;
    for (const char* c = n; *c; ++c) {
      if (*c < '0' || *c > '9' || pid > 100'000'000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (*c - '0');
    }
    if (!digits || pid < 1) continue;
    char buf[kMaxPath + 1];
    std::string link = proc_root_ + "/" + n + "/exe";
    ssize_t len = ::readlink(link.c_str(), buf, kMaxPath);
    // Unreadable (another user's process, a kernel thread, a zombie) or cut.
    if (len <= 0 || static_cast<size_t>(len) >= kMaxPath) continue;
    std::string exe(buf, static_cast<size_t>(len));
    exe = exe.substr(0, exe.find('\0'));
    // An executable replaced on disk while it runs keeps its old path plus this mark.
    constexpr std::string_view kDeleted = " (deleted)";
    if (ends_with(exe, kDeleted)) {
      std::string bare = exe.substr(0, exe.size() - kDeleted.size());
      if (::access(exe.c_str(), F_OK) != 0) exe = bare;
    }
    out.push_back({pid, std::move(exe)});
  }
  ::closedir(d);
  return out;
}

bool ProcProbes::zombie(int pid) const {
  auto stat = read_small_file(proc_root_ + "/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;  // gone between the listing and now
  // "pid (comm) S ...": the state follows the last ')'; comm may hold ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

std::vector<RunningApp> ProcProbes::running_apps(const std::string& bundle_id) {
  std::vector<RunningApp> out;
  auto procs = list();
  if (!procs) return out;
  for (const Proc& p : *procs) {
    auto bundle = bundle_of_executable(p.exe);
    if (!bundle) continue;
    auto info = read_bundle_info(*bundle);
    if (!info || info->identifier != bundle_id) continue;
    out.push_back({p.pid, zombie(p.pid)});
  }
  return out;
}

bool ProcProbes::finished_launching(int pid) { return has_window_ && has_window_(pid); }

std::optional<std::vector<std::string>> ProcProbes::process_paths() {
  auto procs = list();
  if (!procs) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(procs->size());
  for (Proc& p : *procs) out.push_back(std::move(p.exe));
  return out;
}

}  // namespace updater
