#include "runner/daemon/machine_info.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "base/files/read_file.h"
#include "base/home.h"
#include "base/utf8.h"
#include "base/version.h"
#include "runner/brand/brand.h"
#include "runner/brand/version.h"
#include "runner/daemon/daemon.h"
#include "runner/daemon/dispatch.h"
#include "runner/protocol/machine.h"

namespace runner::daemon {

using json = nlohmann::json;

namespace {

std::string user_home() {
  auto home = base::user_home();
  return home ? base::utf8::decode_lossy(home->native()) : std::string();
}

std::optional<std::string> trimmed_file(const char* path) {
  auto file = base::files::read_file(path);
  if (!file) return std::nullopt;
  const std::string& s = *file;
  if (!base::utf8::valid(s)) return std::nullopt;
  std::string t(base::utf8::trim(s));
  if (t.empty()) return std::nullopt;
  return t;
}

// On this platform the pretty host name of systemd's machine-info stands in for the
// computer name, and the DMI product name for the hardware model; each is read once.
const std::optional<std::string>& computer_name() {
  static const std::optional<std::string> v = [] () -> std::optional<std::string> {
    auto file = base::files::read_file("/etc/machine-info");
    if (!file) return std::nullopt;
    std::istringstream in(*file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
      std::string val = line.substr(16);
      if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front())
        val = val.substr(1, val.size() - 2);
      std::string t(base::utf8::trim(val));
      if (!t.empty() && base::utf8::valid(t)) return t;
    }
    return std::nullopt;
  }();
  return v;
}

const std::optional<std::string>& hardware_model() {
  static const std::optional<std::string> v = trimmed_file("/sys/devices/virtual/dmi/id/product_name");
  return v;
}

const char* os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

std::string system_hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  std::string s(buf);
  if (!base::utf8::valid(s)) return "unknown";
  std::string t(base::utf8::trim(s));
  return t.empty() ? "unknown" : t;
}

boost::asio::awaitable<json> machine_info(const config::Config& cfg, const Origin& origin, MachinePort& machine) {
  runner::protocol::MachineInfo mi;
  mi.tools = tools_for(cfg, origin, machine.tool_names());
  mi.home = user_home();
  mi.started_at = started_at();
  mi.machine_id = cfg.machine_id;
  mi.hostname = cfg.machine_name ? *cfg.machine_name : system_hostname();
  mi.os = os_name();
  mi.arch = arch_name();
  mi.version = runner::brand::version();
  mi.protocol = base::kProtocolVersion;
  json agents = co_await machine.detect_agents(cfg, false);
  if (auto list = runner::protocol::read_agent_list(std::move(agents)); list.ok()) mi.agents = std::move(*list);
  const auto& brand = runner::brand::get();
  if (brand.product) mi.product = runner::protocol::Product{brand.product->name, brand.product->version};
  mi.computer_name = computer_name();
  mi.model = hardware_model();
  co_return mi.to_value();
}

}  // namespace runner::daemon
