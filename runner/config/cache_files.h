#pragma once
// The small state files that other parts of the runner write and read back:
// `models-cache.json` (the agent registry's model lists) and
// `computer-stops.json` (Stop presses of the computer-use overlay). A file
// that cannot be read as described counts as empty; nothing is reported.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace runner::config {

struct CachedModels {
  std::string bin_path;
  std::optional<uint64_t> bin_size;
  std::optional<uint64_t> bin_mtime_ms;
  std::optional<std::string> config_hash;
  uint64_t fetched_at = 0;
  std::vector<nlohmann::json> models;
  bool operator==(const CachedModels&) const = default;
};

struct Stop {
  std::optional<std::string> turn;
  uint64_t at = 0;  // seconds since the Unix epoch
  bool operator==(const Stop&) const = default;
};

// Agent id -> cached models; empty on any fault.
std::map<std::string, CachedModels> read_models_cache(const std::filesystem::path& path);
std::map<std::string, CachedModels> parse_models_cache(std::string_view text);
// Session id -> Stop; empty on any fault.
std::map<std::string, Stop> read_computer_stops(const std::filesystem::path& path);
std::map<std::string, Stop> parse_computer_stops(std::string_view bytes);

}  // namespace runner::config
