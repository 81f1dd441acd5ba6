// Reading and writing of `config.json`, `hub.json` and the cache files.
#include <cerrno>

#include "base/json/json.h"
#include "tavik/config/home.h"
#include "tavik/config/schemas.h"

namespace tavik::config {

base::Result<Config> Config::parse(std::string_view text, const std::filesystem::path& file) {
  auto read = base::json::read_text<Config>(text);
  if (!read.ok())
    return base::Error(fmt::format("parse {}", file.string()), read.error());
  return std::move(read).value();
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

}  // namespace tavik::config
