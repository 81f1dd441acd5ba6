#pragma once
// The `session.*` methods on top of the manager, after the dispatcher's own
// checks: `params` is the request's parameters as the dispatcher passed them
// (creation defaults filled in; for `session.answer` {request_id, answers};
// for `session.history` {after_seq, limit?, page?}; with `page` the reply is
// the page object {"events", "last_seq", "more"}), `session_id` is resolved for
// the caller where the method names a session.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/session/manager.h"

namespace runner::session {

// A record as `origin` may see it: hubs never get `extra_args`,
// `instructions` or `agent_home`.
base::Result<nlohmann::json> for_caller(const SessionMeta& m, const Origin& origin);

// `after` is set only by `session.turn`: it starts the prepared turn once the
// reply is queued.
boost::asio::awaitable<base::Result<nlohmann::json>> call_method(std::shared_ptr<Manager> mgr,
                                                                 const std::string& method,
                                                                 const nlohmann::json& params,
                                                                 const std::string& session_id,
                                                                 const Origin& origin,
                                                                 std::function<void()>& after);

}  // namespace runner::session
