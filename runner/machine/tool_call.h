#pragma once
// `tools.call` and `tools.approve`: one call, by name, of a computer-use tool,
// a provider tool or a built-in tool (`read`, `write`, `edit`, `exec`), through
// the gates of the caller's link; a call that must wait for the person is
// parked in the approvals table and answered with "approval_required", and
// `tools.approve` runs it through the same gates once the person decided.
// `ToolsHook` serves these, `tools.list` and the `computer.*` methods for the
// daemon's machine port.
//
// Thread safety: every member may be called from any task at any time; calls
// meet only in the shared objects, each behind its own lock.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/config/config.h"
#include "runner/config/session_params.h"
#include "runner/machine/approvals.h"
#include "runner/machine/computer.h"
#include "runner/machine/images.h"
#include "runner/machine/port.h"

namespace runner::machine::tools {

// What the tool calls share for the daemon's life.
struct Context {
  MachineShared machine;
  std::shared_ptr<approvals::Approvals> approvals;
  std::shared_ptr<computer::ComputerTools> computer;
  std::shared_ptr<images::ShotTable> provider_shots;
};

// A built-in tool after its gate: `read`, `write` (or its download), `edit`
// (both under the file-write lock), `exec` start / read / cancel. `confined`:
// an `exec` start runs in the sandbox. `login_time_allowed`: the person let
// this write reach a login-time file (it was held as one); without it, a
// write whose opened folder turns out to be one is refused.
boost::asio::awaitable<base::Result<nlohmann::json>> call_builtin(std::string tool, nlohmann::json arguments,
                                                                  const Context& ctx, config::Config cfg,
                                                                  config::Origin origin, bool confined = false,
                                                                  bool login_time_allowed = false);

// Whether an arguments object has the key `content`.
bool map_has_content_key(const nlohmann::json& arguments);

boost::asio::awaitable<base::Result<nlohmann::json>> call(const Context& ctx, config::Config cfg,
                                                          config::Origin origin, nlohmann::json params);
boost::asio::awaitable<base::Result<nlohmann::json>> approve(const Context& ctx, config::Config cfg,
                                                             config::Origin origin, nlohmann::json params);

// The hook the machine port hands `tools.*` and `computer.*` to. `computer`:
// null for the build without computer use.
ToolsFactory make_tools(std::shared_ptr<computer::ComputerTools> computer = nullptr);

}  // namespace runner::machine::tools
