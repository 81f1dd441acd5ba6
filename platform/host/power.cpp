#include "platform/host/power.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files/read_file.h"

extern char** environ;

namespace platform::host {

namespace fs = std::filesystem;

namespace {

std::string attribute(const fs::path& supply, const char* name) {
  auto text = base::files::read_file(supply / name, 256);
  if (!text) return "";
  std::string s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    if (colon == std::string::npos) colon = p.size();
    std::string cand = p.substr(start, colon - start) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace

LinuxPowerLayer::LinuxPowerLayer(fs::path sys_dir) : dir_(std::move(sys_dir)) {}

LinuxPowerLayer::~LinuxPowerLayer() {
  while (!held_.empty()) release_assertion(held_.begin()->first);
}

std::optional<bool> LinuxPowerLayer::on_ac() {
  std::error_code ec;
  bool mains_seen = false, battery_seen = false;
  int supplies = 0;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end && supplies < 64; it.increment(ec), ++supplies) {
    std::string type = attribute(it->path(), "type");
    if (type == "Mains" || type == "USB") {
      mains_seen = true;
      if (attribute(it->path(), "online") == "1") return true;
    } else if (type == "Battery") {
      battery_seen = true;
      if (attribute(it->path(), "status") == "Discharging") return false;
    }
  }
  if (mains_seen) return false;        // a mains supply that is offline
  if (battery_seen) return true;       // charging or full: on the charger
  return std::nullopt;                 // a desktop without supplies, or no /sys
}

std::optional<std::uint32_t> LinuxPowerLayer::create_assertion(const std::string& name) {
  auto inhibit = find_in_path("systemd-inhibit");
  if (!inhibit) return std::nullopt;
  std::string why = "--why=" + name;
  std::vector<std::string> args = {*inhibit, "--what=idle:sleep", "--who=corvane-host", why, "--mode=block",
                                   "sleep", "infinity"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  // A refused inhibitor (no logind, no bus) ends at once: not held.
  ::usleep(50000);
  int st = 0;
  if (::waitpid(pid, &st, WNOHANG) == pid) return std::nullopt;
  std::uint32_t id = next_++;
  held_[id] = pid;
  return id;
}

void LinuxPowerLayer::release_assertion(std::uint32_t id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  ::kill(-it->second, SIGTERM);
  ::waitpid(it->second, nullptr, 0);
  held_.erase(it);
}

std::optional<bool> MemoryPowerLayer::on_ac() {
  ++queries;
  return ac;
}

std::optional<std::uint32_t> MemoryPowerLayer::create_assertion(const std::string& name) {
  if (refuse) return std::nullopt;
  std::uint32_t id = next_++;
  held[id] = name;
  log.push_back("create " + std::to_string(id) + " " + name);
  return id;
}

void MemoryPowerLayer::release_assertion(std::uint32_t id) {
  held.erase(id);
  log.push_back("release " + std::to_string(id));
}

}  // namespace platform::host
