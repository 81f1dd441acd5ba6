#include "platform/device_facts.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {

namespace {
std::optional<std::string> first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  if (line.empty() || line.size() > 256) return std::nullopt;
  return line;
}

std::optional<std::string> os_release_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  int lines = 0;
  while (in && std::getline(in, line) && ++lines < 200) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.empty() || v.size() > 64) return std::nullopt;
    return v;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> region_of_locale(std::string_view locale) {
  size_t cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  size_t sep = locale.find_first_of("_-");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = locale.substr(sep + 1);
  if (rest.size() != 2 || !std::isalpha(static_cast<unsigned char>(rest[0])) ||
      !std::isalpha(static_cast<unsigned char>(rest[1])))
    return std::nullopt;
  std::string r(rest);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

DeviceInfo LinuxDeviceFacts::read() const {
  DeviceInfo d;
  for (const char* var : {"LC_ALL", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) {
      d.region = region_of_locale(v);
      break;
    }
  }
  if (const char* tz = std::getenv("TZ"); tz && *tz && std::string_view(tz).size() < 128) {
    d.time_zone = std::string(*tz == ':' ? tz + 1 : tz);
  } else {
    d.time_zone = first_line("/etc/timezone");
  }
  d.os_version = os_release_version();
  d.device_model = first_line("/sys/devices/virtual/dmi/id/product_name");
  return d;
}

}  // namespace platform
