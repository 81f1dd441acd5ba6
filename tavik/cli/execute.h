#pragma once
// The command runner: the common start (brand, configuration, extra PATH
// entries) and one command of the parsed record.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tavik/cli/command.h"
#include "tavik/config/config.h"
#include "tavik/protocol/machine.h"

namespace tavik::cli {

boost::asio::awaitable<base::Result<void>> execute(Cli cli);

// Text of the pieces that scripts and people read, pure for tests.
std::string sessions_table(const nlohmann::json& list);
std::string status_lines(const nlohmann::json& status, bool service_installed);
std::string status_lines_stopped(const config::Config& cfg, bool service_installed);
nlohmann::json status_json(const config::Config& cfg, const nlohmann::json* status, bool service_installed);
std::string agents_table(const std::vector<tavik::protocol::AgentInfo>& agents, bool dim_features);
std::string models_table(const nlohmann::json& models, bool dim_efforts);

// A secret given as an option: "-" reads one line of standard input (without
// echo on a terminal); absent takes `env` when that variable is set.
base::Result<Text> resolve_secret(const Text& given, const char* env, const char* what);

}  // namespace tavik::cli
