#include "platform/device_facts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "base/files/read_file.h"

namespace platform {

namespace {
std::optional<std::string> first_line(const std::string& path) {
  auto text = base::files::read_file(path, 64 * 1024);
  if (!text || text->empty()) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  if (line.empty() || line.size() > 256) return std::nullopt;
  return line;
}

// At most 64 KiB of a small text file.
std::string small_file(const std::string& path) { return base::files::read_file(path, 64 * 1024).value_or(std::string()); }

// DMI fills unknown fields with placeholders.
std::optional<std::string> dmi_field(const std::string& path) {
  auto v = first_line(path);
  if (!v) return v;
  for (std::string_view junk : {"To Be Filled By O.E.M.", "To be filled by O.E.M.", "Default string",
                                "System manufacturer", "System Product Name", "Not Specified", "None"})
    if (*v == junk) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;  // shell escapes: \" \\ \$ \`
      out += v[i];
    }
    if (out.empty() || out.size() > 64) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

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
  // /usr/lib/os-release is where os-release(5) says to look when /etc has none.
  std::string release = small_file(root_ + "/etc/os-release");
  if (release.empty()) release = small_file(root_ + "/usr/lib/os-release");
  d.os_name = os_release_value(release, "NAME");
  d.os_version = os_release_value(release, "VERSION_ID");
  d.device_model = dmi_field(root_ + "/sys/class/dmi/id/product_name");
  d.manufacturer = dmi_field(root_ + "/sys/class/dmi/id/sys_vendor");
  return d;
}

}  // namespace platform
