#pragma once
// The daemon's machine port: `fs.*` (writes one at a time under the
// daemon-wide file-write lock, hubs' within the write budget), `exec*` on the daemon's one executions table,
// and the executions' tick, stop and busy counts. Tool and computer methods
// (`tools.*`, `computer.*`) and the tool names go to the tools hook; without
// one (a test's port) they answer "`{method}` is not served by this daemon". The agent
// registry's members answer as the absent machine does (the CLI wraps this
// port with the agents' own).
//
// Thread safety: every member may be called from any task at any time.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/sync.h"
#include "base/clock.h"
#include "base/error.h"
#include "runner/config/config.h"
#include "runner/config/session_params.h"
#include "runner/daemon/machine_port.h"
#include "runner/machine/executions.h"
#include "runner/machine/write_budget.h"

namespace runner::machine {

// What the port shares with the tool calls: made once per daemon.
struct MachineShared {
  boost::asio::any_io_executor ex;
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<executions::Executions> executions;
  // One permit: held for a whole `fs.write` / `fs.edit` and by the built-in
  // `write` and `edit` tools for their file work.
  std::shared_ptr<base::async::Mutex> file_lock;
  // The write limits of hubs below `full`: file tools, downloads, session requests.
  std::shared_ptr<WriteBudget> writes;
};

// The tool and computer methods.
class ToolsHook {
 public:
  virtual ~ToolsHook() = default;
  // Tool names offered by this machine, built-in tools first.
  virtual std::vector<std::string> tool_names() = 0;
  // `tools.list`, `tools.call`, `tools.approve`, `computer.*`.
  virtual boost::asio::awaitable<base::Result<nlohmann::json>> call(const std::string& method,
                                                                    const nlohmann::json& params,
                                                                    const config::Config& cfg,
                                                                    const config::Origin& origin) = 0;
};

using ToolsFactory = std::function<std::shared_ptr<ToolsHook>(const MachineShared&)>;

// `tools`: null leaves the tool and computer methods unavailable.
std::shared_ptr<daemon::MachinePort> make_machine(boost::asio::any_io_executor ex,
                                                  std::shared_ptr<base::Clock> clock = base::Clock::system(),
                                                  ToolsFactory tools = {}, WriteLimits limits = {});

}  // namespace runner::machine
