#include "tavik/daemon/discovery.h"

#include "base/files/read_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "tavik/config/home.h"

namespace tavik::daemon {


std::string discovery_json(const DiscoveryRecord& r, bool with_token) {
  std::string out = "{\"pid\":" + std::to_string(r.pid) + ",\"port\":" + std::to_string(r.port);
  if (with_token) out += ",\"token\":" + nlohmann::json(r.token).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ",\"version\":" + nlohmann::json(r.version).dump() + "}";
  return out;
}

std::optional<std::uint32_t> pid_in(std::string_view text) {
  auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("pid");
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint32_t> running_pid() {
  auto text = base::files::read_file(tavik::config::home() / "daemon.json");
  if (!text) return std::nullopt;
  return pid_in(*text);
}

bool pid_alive(std::uint32_t pid) {
  // pid 0 and values that wrap negative would address process groups.
  if (pid == 0 || static_cast<pid_t>(pid) < 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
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
  auto path = home / "daemon.json";
  auto text = base::files::read_file(path);
  if (!text) return;
  auto pid = pid_in(*text);
  if (!pid || *pid != static_cast<std::uint32_t>(::getpid())) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace tavik::daemon
