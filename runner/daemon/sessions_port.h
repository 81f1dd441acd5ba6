#pragma once
// What the daemon needs of the session manager.
//
// The manager (registry, runners, history, persistence) is its own module; the
// daemon only holds it through this interface (the executable passes the real
// one). `make_empty_sessions` is for daemons without it (tests, benchmarks): no
// sessions, every reference unknown ("no session `{}`"), and a creation refused
// because no agent is registered.
//
// Thread safety: every member may be called from any task at any time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/config/config.h"
#include "runner/daemon/event_feed.h"
#include "runner/daemon/origin.h"

namespace runner::daemon {

// The deferred step a request may leave for its transport (only `session.turn`).
using AfterReply = std::function<void()>;

// Which envelopes of a session `session.history` asks for (see `Manager::history`).
struct HistoryQuery {
  std::string session_id;  // resolved for the caller
  std::uint64_t after_seq = 0;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> page;
};

class SessionsPort {
 public:
  virtual ~SessionsPort() = default;

  // Reads `sessions.json`; best effort, never fails the daemon.
  virtual void load() = 0;
  // Writes `sessions.json`; best effort.
  virtual void persist() = 0;
  // Closes every session with the daemon-stop flag and waits for each.
  virtual boost::asio::awaitable<void> shutdown_all() = 0;
  // One pass of idle collection: {"removed": [...], "suspended": [...]}.
  virtual boost::asio::awaitable<nlohmann::json> gc(bool idle) = 0;
  // The configuration was re-read (`hub.reload`, `env.reload`); later sessions
  // and turns use it. The stand-in keeps none.
  virtual void set_cfg(const config::Config&) {}

  // The broadcast of emitted events (one `event` frame text per envelope).
  virtual std::shared_ptr<EventFeed> feed() = 0;
  // Full id for a reference (id, name or unique prefix), for any caller.
  virtual std::optional<std::string> resolve(const std::string& ref) = 0;
  // Same, for a caller that must be able to see it; "no session `{}`" otherwise.
  virtual base::Result<std::string> resolve_for(const std::string& ref, const Origin& origin) = 0;

  struct Counts {
    std::uint64_t visible = 0;  // sessions the caller may see
    std::uint64_t busy = 0;     // sessions of any origin that are not idle
    std::uint64_t live = 0;     // sessions whose agent process runs
    std::uint64_t busy_own = 0;  // of the busy ones, those a hub caller created
  };
  virtual Counts counts(const Origin& origin) = 0;

  // A `session.*` method after the dispatcher's own checks (the caller is allowed,
  // hub-only fields were refused). `session_id` has been resolved for the caller
  // when the method names a session.
  // `session.history` as the JSON text of its result; nothing when these sessions
  // answer it only through `call`.
  virtual std::optional<base::Result<std::string>> history_text(const HistoryQuery&) { return std::nullopt; }
  // `session.list` the same way, for its parameters as the caller sent them.
  virtual std::optional<base::Result<std::string>> list_text(const nlohmann::json&, const Origin&) {
    return std::nullopt;
  }

  virtual boost::asio::awaitable<base::Result<nlohmann::json>> call(const std::string& method,
                                                                    const nlohmann::json& params,
                                                                    const std::string& session_id,
                                                                    const Origin& origin,
                                                                    AfterReply& after) = 0;
};

}  // namespace runner::daemon
