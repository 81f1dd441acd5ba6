// Reading and writing of `config.json`, `hub.json` and the cache files.
#include <cerrno>

#include "base/json/json.h"
#include "runner/brand/hub_url.h"
#include "runner/config/home.h"
#include "runner/config/schemas.h"

namespace runner::config {

namespace {

// `"computer_use": "true"` / `"false"` in a hub link, as people write them by
// hand: read as the booleans they name. Whether any was there.
bool boolean_words(nlohmann::json& v) {
  bool changed = false;
  if (!v.is_object()) return false;
  auto hubs = v.find("hubs");
  if (hubs == v.end() || !hubs->is_array()) return false;
  for (auto& h : *hubs) {
    if (!h.is_object()) continue;
    auto cu = h.find("computer_use");
    if (cu == h.end() || !cu->is_string()) continue;
    const std::string& w = cu->get_ref<const std::string&>();
    if (w != "true" && w != "false") continue;
    *cu = w == "true";
    changed = true;
  }
  return changed;
}

// Hub URLs are compared in their normal form everywhere: a hand-written
// "http://host:1/" names the same link as "http://host:1".
Config normalized(Config c) {
  for (auto& h : c.hubs) h.url = brand::normalize_url(h.url);
  return c;
}

}  // namespace

base::Result<Config> Config::parse(std::string_view text, const std::filesystem::path& file) {
  auto read = base::json::read_text<Config>(text);
  if (!read.ok()) {
    if (auto v = base::json::parse_value(text); v.ok() && boolean_words(*v)) {
      auto again = base::json::read_value<Config>(std::move(*v));
      if (again.ok()) return normalized(std::move(again).value());
    }
    return base::Error(fmt::format("parse {}", file.string()), read.error());
  }
  return normalized(std::move(read).value());
}

std::string Config::to_file_text() const {
  // A port taken from TAVIK_PORT at load stays out of the file: the file's
  // own port is written unless the caller has since changed it.
  if (port_override && port == port_override->env_port) {
    Config copy = *this;
    copy.port = port_override->file_port;
    return base::json::to_pretty(copy);
  }
  return base::json::to_pretty(*this);
}

std::string Persisted::to_text() const { return base::json::to_pretty(*this); }

base::json::Result<Persisted> Persisted::from_text(std::string_view text) {
  return base::json::read_text<Persisted>(text);
}

std::map<std::string, CachedModels> parse_models_cache(std::string_view text) {
  auto read = base::json::read_text<std::map<std::string, CachedModels>>(text);
  if (!read.ok()) return {};
  return std::move(read).value();
}

std::map<std::string, Stop> parse_computer_stops(std::string_view bytes) {
  auto read = base::json::read_bytes<std::map<std::string, Stop>>(bytes);
  if (!read.ok()) return {};
  return std::move(read).value();
}

std::map<std::string, CachedModels> read_models_cache(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return {};
  return parse_models_cache(*text);
}

std::map<std::string, Stop> read_computer_stops(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  // The stop file is read as bytes; its strings still have to be UTF-8.
  if (!text.ok()) return {};
  return parse_computer_stops(*text);
}

}  // namespace runner::config
