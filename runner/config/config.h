#pragma once
// The runner configuration, `config.json` in the runner home, and the records
// nested in it.
//
// `Config::load` reads the file (a missing one gives the defaults), moves the
// legacy single-hub keys into `hubs`, applies `TAVIK_PORT` and makes the
// machine identifier; `Config::save` writes the whole file in its fixed
// two-space layout, members in declared order. Records are plain values; the
// functions keep no state and take no lock (the file is replaced atomically).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner::config {

struct HubLink {
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> pair_code;
  std::string access = "ask";
  bool share_local = true;
  std::string transport = "ws";
  std::optional<uint64_t> max_body;
  std::optional<std::string> app_name;
  std::optional<bool> computer_use;
  std::optional<bool> isolated_agents;
  std::optional<bool> instructions;

  // A link to `url` in its normal form, with the defaults above.
  static HubLink make(std::string_view url);
  bool operator==(const HubLink&) const = default;
};

struct CustomAgent {
  std::string id;
  std::optional<std::string> name;
  std::string command;
  std::vector<std::string> args;
  std::string protocol = "acp";
  // Written in key order (the order carries no meaning).
  std::map<std::string, std::string> env;
  std::optional<std::string> icon;
  bool operator==(const CustomAgent&) const = default;
};

struct ComputerConfig {
  std::vector<std::string> blocked_apps;
  std::vector<std::string> allowed_blocked_apps;
  bool operator==(const ComputerConfig&) const = default;
};

struct Config {
  uint16_t port = 7799;
  std::string machine_id;
  std::vector<HubLink> hubs;
  std::optional<std::string> hub_url;        // legacy; read, never written
  std::optional<std::string> hub_token;      // legacy; read, never written
  std::optional<std::string> hub_pair_code;  // legacy; read, never written
  std::optional<std::string> machine_name;
  uint64_t idle_timeout_secs = 3600;
  uint64_t session_ttl_secs = 604800;
  uint64_t max_live = 8;
  std::string default_access = "full";
  uint64_t approval_timeout_secs = 600;
  uint64_t stall_timeout_secs = 120;
  uint64_t turn_timeout_secs = 0;
  uint64_t tool_output_limit = 16384;
  uint64_t history_limit = 2000;
  uint64_t history_image_limit = 16;
  std::vector<CustomAgent> custom_agents;
  std::vector<std::string> extra_paths;
  ComputerConfig computer;
  // Hubs besides the product's own and those on this machine that the person
  // links to (URL prefixes, as the brand's). Only the person edits this file:
  // no hub request writes it, and a link's own record never admits it.
  std::vector<std::string> allowed_hubs;

  // When `TAVIK_PORT` replaced the file's port at load: both values, so that
  // a save keeps the file's own port unless the caller changed `port`.
  struct PortOverride {
    uint16_t file_port;
    uint16_t env_port;
    bool operator==(const PortOverride&) const = default;
  };
  std::optional<PortOverride> port_override;

  // `config.json` in `home()`.
  static std::filesystem::path path();
  static base::Result<Config> load();
  base::Result<void> save() const;

  // The same on an explicit file (the directory holding it is created by save).
  static base::Result<Config> load_from(const std::filesystem::path& file);
  base::Result<void> save_to(const std::filesystem::path& file) const;

  // The file text in its written layout.
  std::string to_file_text() const;
  // Reads the JSON text of a config file (no legacy handling, no env, no id).
  static base::Result<Config> parse(std::string_view text, const std::filesystem::path& file);

  // The configured link whose URL equals the normal form of `url`.
  const HubLink* hub_for(std::string_view url) const;
  // Whether this machine links to the hub at `url`: a hub the brand allows,
  // one on this machine's loopback, or one under an entry of `allowed_hubs`.
  bool hub_admitted(std::string_view url) const;
  // Per-link options, the brand's defaults where the link leaves them unset.
  bool computer_use_on(std::string_view url) const;
  bool isolated_agents_on(std::string_view url) const;
  bool hub_instructions_on(std::string_view url) const;

  bool operator==(const Config&) const = default;
};

// Parses a `TAVIK_PORT` value: optional "+", ASCII digits, at most 65535.
// Errors: "TAVIK_PORT" caused by "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type".
base::Result<uint16_t> parse_port_env(std::string_view value);

}  // namespace runner::config
