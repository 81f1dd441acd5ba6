#pragma once
// What the daemon needs of the machine tools, the tool executions and the agent
// registry. Each has its own module (runner/machine, runner/agents).
//
// Thread safety: every member may be called from any task at any time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/daemon/origin.h"

namespace runner::config {
struct Config;
}

namespace runner::daemon {

class MachinePort {
 public:
  virtual ~MachinePort() = default;

  // Executions: forget results kept past their time; cancel and wait for every
  // running one and refuse new ones; (caller's running, others' running).
  virtual void gc_executions() = 0;
  virtual boost::asio::awaitable<void> shutdown_executions() = 0;
  virtual std::pair<std::uint64_t, std::uint64_t> busy_executions(const Origin& origin) = 0;

  // Agent registry: the `AgentInfo` array, and one agent's model list.
  virtual boost::asio::awaitable<nlohmann::json> detect_agents(const config::Config& cfg, bool check_updates) = 0;
  virtual boost::asio::awaitable<base::Result<nlohmann::json>> agent_models(const config::Config& cfg,
                                                                            const std::string& agent,
                                                                            bool force) = 0;
  // Tool names offered by this machine, built-in tools first.
  virtual std::vector<std::string> tool_names() = 0;

  // `session.upload_file` once the access check has passed and the session's
  // working directory is known: `path` inside `workspace` sent to `url` with
  // one PUT; {size}.
  virtual boost::asio::awaitable<base::Result<nlohmann::json>> upload_file(std::string workspace, std::string path,
                                                                           std::string url) = 0;

  // Room in the data folder for what a hub's session request `operation`
  // adds to it (`bytes`): the write limits of links below `full`, counted
  // when it passes; a local caller and a `full` link always pass.
  virtual base::Result<void> session_store(const config::Config& cfg, const Origin& origin,
                                           std::string_view operation, std::uint64_t bytes) = 0;

  // A tool, computer, execution or file method after the dispatcher's link access check.
  virtual boost::asio::awaitable<base::Result<nlohmann::json>> call(const std::string& method,
                                                                    const nlohmann::json& params,
                                                                    const config::Config& cfg,
                                                                    const Origin& origin) = 0;
};

}  // namespace runner::daemon
