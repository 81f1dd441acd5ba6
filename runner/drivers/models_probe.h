#pragma once
// Asks an installed agent which models it offers, by its protocol: claude's
// initialize reply, codex's "model/list" pages, an ACP session reply, pi's RPC
// mode (or its printed table), the cursor protocol's "models" listing. Every
// wait is bounded and every process started here is stopped before the answer.
#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/agents/launch_spec.h"

namespace runner::drivers {

boost::asio::awaitable<base::Result<std::vector<nlohmann::json>>> probe_models(std::filesystem::path exe,
                                                                             agents::AgentDef def);

// One codex "model/list" element -> a model entry, or none for a hidden one.
std::optional<nlohmann::json> codex_model_entry(const nlohmann::json& m);
// One trimmed line of the cursor protocol's listing, by agent id.
std::optional<nlohmann::json> listing_entry(std::string_view agent, std::string_view line);

}  // namespace runner::drivers
