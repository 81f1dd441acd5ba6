#include "platform/services/power.h"

#include <signal.h>

#include <chrono>

#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/process/process.h"

namespace platform::services {

namespace fs = std::filesystem;

namespace {

std::string attribute(const fs::path& supply, const char* name) {
  auto text = base::files::read_file(supply / name, 256);
  if (!text) return "";
  std::string s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

LinuxPowerLayer::LinuxPowerLayer(fs::path sys_dir) : dir_(std::move(sys_dir)) {}

LinuxPowerLayer::~LinuxPowerLayer() {
  while (!held_.empty()) release_assertion(held_.begin()->first);
}

std::optional<bool> LinuxPowerLayer::on_ac() {
  bool mains_seen = false, battery_seen = false;
  int supplies = 0;
  for (const std::string& name : base::files::list_directory(dir_).value_or(std::vector<std::string>())) {
    if (supplies++ >= 64) break;
    const fs::path supply = dir_ / name;
    std::string type = attribute(supply, "type");
    if (type == "Mains" || type == "USB") {
      mains_seen = true;
      if (attribute(supply, "online") == "1") return true;
    } else if (type == "Battery") {
      battery_seen = true;
      if (attribute(supply, "status") == "Discharging") return false;
    }
  }
  if (mains_seen) return false;        // a mains supply that is offline
  if (battery_seen) return true;       // charging or full: on the charger
  return std::nullopt;                 // a desktop without supplies, or no /sys
}

std::optional<std::uint32_t> LinuxPowerLayer::create_assertion(const std::string& name) {
  // Tied to this process: a daemon killed outright must not leave the machine
  // unable to sleep. Its own group, so a release ends its `sleep` too.
  base::process::Command cmd("systemd-inhibit");
  cmd.args({"--what=idle:sleep", "--who=corvane-host", "--why=" + name, "--mode=block", "sleep", "infinity"})
      .stdin_from(base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kNull)
      .stderr_to(base::process::Stdio::kNull)
      .new_process_group()
      .die_with_parent()
      .kill_on_drop();
  auto child = base::process::spawn(cmd);
  if (!child) return std::nullopt;
  // A refused inhibitor (no logind, no bus) ends at once: not held.
  auto ended = child->wait_for(std::chrono::milliseconds(50));
  if (!ended || *ended) return std::nullopt;
  std::uint32_t id = next_++;
  held_.emplace(id, std::move(*child));
  return id;
}

void LinuxPowerLayer::release_assertion(std::uint32_t id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  (void)it->second.signal_group(SIGTERM);
  (void)it->second.wait_blocking();
  held_.erase(it);
}

std::optional<bool> MemoryPowerLayer::on_ac() {
  ++queries;
  return ac;
}

std::optional<std::uint32_t> MemoryPowerLayer::create_assertion(const std::string& name) {
  ++creates;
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

}  // namespace platform::services
