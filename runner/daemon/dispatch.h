#pragma once
// The one request dispatcher shared by local connections and hub links, and the
// parameter readers its methods use.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/config/config.h"
#include "runner/daemon/origin.h"
#include "runner/daemon/sessions_port.h"

namespace runner::daemon {

struct Daemon;

// Routes one request by its exact method name; unknown names, and local-only
// methods called by a hub, give "unknown method `{}`".
boost::asio::awaitable<base::Result<nlohmann::json>> dispatch(std::shared_ptr<Daemon> d, const std::string& method,
                                                              const nlohmann::json& params, const Origin& origin,
                                                              AfterReply& after);

// The same for the methods that never wait (`ping`, `daemon.status`,
// `daemon.shutdown`), answered without a task of their own; nothing for the others.
std::optional<base::Result<nlohmann::json>> dispatch_now(Daemon& d, const std::string& method,
                                                         const nlohmann::json& params, const Origin& origin);

// The same for a method whose result the sessions write as JSON text themselves
// (`session.history` of a large session), sent without building a JSON value;
// nothing when the method has no such form or the sessions do not offer it.
std::optional<base::Result<std::string>> dispatch_text(Daemon& d, const std::string& method,
                                                       const nlohmann::json& params, const Origin& origin);

// A required text parameter: a JSON string (empty allowed), else
// "missing parameter `{}`".
base::Result<std::string> str_param(const nlohmann::json& params, const char* name);
// A flag: true only for the JSON value true.
bool flag_param(const nlohmann::json& params, const char* name);
// An optional text: taken only when it is a JSON string.
std::optional<std::string> opt_str_param(const nlohmann::json& params, const char* name);
// A counter: taken only when it is a non-negative JSON integer.
std::optional<std::uint64_t> count_param(const nlohmann::json& params, const char* name);

// For `session.create` / `session.turn` from a hub: refuses `extra_args`,
// `ephemeral`, and `instructions` unless the link allows them.
base::Result<void> check_hub_create_fields(const config::Config& cfg, const Origin& origin,
                                           const nlohmann::json& params);

// The tool names offered to a caller: all, less the computer tools for a hub whose
// link has computer use off.
std::vector<std::string> tools_for(const config::Config& cfg, const Origin& origin,
                                   const std::vector<std::string>& all_names);

}  // namespace runner::daemon
