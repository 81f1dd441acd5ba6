#pragma once
// The command runner: the common start (brand, configuration, extra PATH
// entries) and one command of the parsed record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/cli/command.h"
#include "runner/config/config.h"
#include "runner/protocol/machine.h"

namespace runner::cli {

boost::asio::awaitable<base::Result<void>> execute(Cli cli);

// Text of the pieces that scripts and people read, pure for tests.
std::string sessions_table(const nlohmann::json& list);
std::string status_lines(const nlohmann::json& status, bool service_installed);
std::string status_lines_stopped(const config::Config& cfg, bool service_installed);
nlohmann::json status_json(const config::Config& cfg, const nlohmann::json* status, bool service_installed);
std::string agents_table(const std::vector<runner::protocol::AgentInfo>& agents, bool dim_features);
std::string models_table(const nlohmann::json& models, bool dim_efforts);

// What `update` found and did; `busy` only when `--if-idle` held it back.
struct UpdateReport {
  std::optional<std::uint64_t> busy;
  std::string current, latest;
  bool update_available = false;
  bool updated = false;
};
nlohmann::json update_report_json(const UpdateReport& r);
std::string update_report_text(const UpdateReport& r);

// The hub links a command works on, or why it cannot choose.
base::Result<std::vector<std::string>> disconnect_targets(const config::Config& cfg, const Disconnect& cmd);
base::Result<std::string> computer_use_target(const config::Config& cfg, const ComputerUse& cmd);
// The lines `connect` prints once the link is up.
std::string connected_lines(const std::string& url, const config::Config& cfg, const config::HubLink& link,
                            bool computer_use_available, bool computer_use_on);
std::string disconnected_line(std::size_t left);
std::string computer_use_lines(const ComputerUse& cmd, const std::string& url, bool computer_use_available);

// A secret given as an option: "-" reads one line of standard input (without
// echo on a terminal); absent takes `env` when that variable is set.
base::Result<Text> resolve_secret(const Text& given, const char* env, const char* what);

}  // namespace runner::cli
