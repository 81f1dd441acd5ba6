#pragma once
// Each agent's model list for `agents.models`: served from `models-cache.json`
// in the runner home while it is fresh and was probed from the same executable
// and definition, else probed again (at most one probe per agent at a time,
// however many callers ask together), falling back to the stored list, marked
// stale, when a probe fails or finds nothing.
//
// Thread safety: any task on any thread; the file is read and written under
// one process-wide lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "runner/agents/launch_spec.h"
#include "runner/config/cache_files.h"
#include "runner/config/config.h"

namespace runner::agents::models_cache {

inline constexpr std::uint64_t kTtlMs = 3600000;

struct ProbeFingerprint {
  std::string bin_path;
  std::optional<std::uint64_t> bin_mtime_ms, bin_size;
  std::optional<std::string> config_hash;
};

ProbeFingerprint fingerprint_of(const std::filesystem::path& bin, const AgentDef& def);
std::map<std::string, config::CachedModels> read_map(const std::filesystem::path& path);
// Pretty JSON, entry members in the order bin_path, bin_mtime_ms, bin_size, config_hash, fetched_at, models.
std::string write_text(const std::map<std::string, config::CachedModels>& map);
base::Result<void> write_map(const std::filesystem::path& path, const std::map<std::string, config::CachedModels>& map);
void remove(const std::filesystem::path& path, const std::string& agent);
bool is_auth_error(std::string_view text);

// How a list is probed (`probe_models` in the daemon, a stand-in in tests).
using ProbeFn = std::function<boost::asio::awaitable<base::Result<std::vector<nlohmann::json>>>(std::filesystem::path,
                                                                                                 AgentDef)>;

// The cache decision and the single flight; the answer object of `agents.models`.
boost::asio::awaitable<base::Result<nlohmann::json>> refresh(ProbeFingerprint fp, std::filesystem::path bin, AgentDef def,
                                                             std::filesystem::path cache, std::string agent,
                                                             std::uint64_t now_ms, std::uint64_t ttl_ms, bool force,
                                                             ProbeFn probe);

}  // namespace runner::agents::models_cache

namespace runner::agents {
// `agents.models`: the agent's models, from the cache or a probe; logs failures,
// stale answers and a list that could not be stored. Its age is read on `clock`.
boost::asio::awaitable<base::Result<nlohmann::json>> models(config::Config cfg, std::string agent, bool force,
                                                            models_cache::ProbeFn probe,
                                                            base::Clock& clock = *base::Clock::system());
}  // namespace runner::agents
