#include "runner/config/daemon_file.h"

#include <nlohmann/json.hpp>

#include "base/files/read_file.h"

namespace runner::config {

using json = nlohmann::json;

std::string daemon_record_json(const DaemonRecord& r, bool with_token) {
  std::string out = "{\"pid\":" + std::to_string(r.pid) + ",\"port\":" + std::to_string(r.port);
  if (with_token) out += ",\"token\":" + json(r.token).dump(-1, ' ', false, json::error_handler_t::replace);
  out += ",\"version\":" + json(r.version).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
  return out;
}

std::optional<DaemonFile> parse_daemon_file(std::string_view text) {
  auto v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  DaemonFile f;
  // Non-negative integers read as unsigned; negative and fractional ones count as none.
  if (auto it = v.find("pid"); it != v.end() && it->is_number_unsigned())
    f.pid = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (auto it = v.find("port"); it != v.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 65535)
    f.port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  if (auto it = v.find("token"); it != v.end() && it->is_string()) f.token = it->get<std::string>();
  if (auto it = v.find("version"); it != v.end() && it->is_string()) f.version = it->get<std::string>();
  return f;
}

std::filesystem::path daemon_file_path(const std::filesystem::path& home) { return home / "daemon.json"; }

std::optional<DaemonFile> read_daemon_file(const std::filesystem::path& home) {
  auto text = base::files::read_stored_file(daemon_file_path(home), 64u << 10);
  if (!text) return std::nullopt;
  return parse_daemon_file(*text);
}

}  // namespace runner::config
