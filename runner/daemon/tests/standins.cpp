/*
 * Answers the daemon's two ports with fixed results, holding no session or machine state. Work
 * that has nothing to act on, such as loading, collecting or shutting down, succeeds at once,
 * while a request that names a session, an agent or an unserved method gets an error result rather
 * than an exception. The coroutines finish without waiting on anything. The factories at the end
 * are the way in, since both classes are local to this file.
 */
#include "runner/daemon/tests/standins.h"

#include "runner/config/config.h"
#include "runner/daemon/machine_port.h"
#include "runner/daemon/sessions_port.h"

namespace runner::daemon {

using json = nlohmann::json;
using boost::asio::awaitable;

namespace {

class EmptySessions final : public SessionsPort {
 public:
  void load() override {}
  void persist() override {}
  awaitable<void> shutdown_all() override { co_return; }
  awaitable<json> gc(bool) override { co_return json{{"removed", json::array()}, {"suspended", json::array()}}; }
  // Hands out the same feed on every call, so subscribers and publishers that ask separately meet
  // on one object.
  std::shared_ptr<EventFeed> feed() override { return feed_; }
  std::optional<std::string> resolve(const std::string&) override { return std::nullopt; }
  base::Result<std::string> resolve_for(const std::string& ref, const Origin&) override {
    return base::make_error("no session `{}`", ref);
  }
  Counts counts(const Origin&) override { return {}; }
  // Asio starts an awaitable only when it is awaited, so the referenced arguments must live until
  // then. The after-reply slot is left untouched.
  awaitable<base::Result<json>> call(const std::string& method, const json& params, const std::string& sid,
                                     const Origin&, AfterReply&) override {
    if (method == "session.list") co_return json::array();
    if (method == "session.create" || method == "session.turn") {
      const char* ctx = method == "session.create" ? "session.create params" : "session.turn params";
      auto agent = params.is_object() ? params.find("agent") : params.end();
      // Parameters that are not an object are reported like an object without the key.
      if (!params.is_object() || agent == params.end())
        co_return base::Error("missing field `agent`").context(ctx);
      if (!agent->is_string()) co_return base::Error("invalid type for `agent`, expected a string").context(ctx);
      // With `{"agent": "x"}` this gives "unknown agent `x` (available: )"; the list is blank
      // because no agents exist here.
      co_return base::make_error("unknown agent `{}` (available: )", agent->get<std::string>());
    }
    // Every other session method named a session, and none resolves here.
    co_return base::make_error("no session `{}`", sid);
  }

 private:
  std::shared_ptr<EventFeed> feed_ = std::make_shared<EventFeed>();
};

class AbsentMachine final : public MachinePort {
 public:
  void gc_executions() override {}
  awaitable<void> shutdown_executions() override { co_return; }
  std::pair<std::uint64_t, std::uint64_t> busy_executions(const Origin&) override { return {0, 0}; }
  awaitable<json> detect_agents(const config::Config&, bool) override { co_return json::array(); }
  awaitable<base::Result<json>> agent_models(const config::Config&, const std::string& agent, bool) override {
    co_return base::make_error("unknown agent `{}`", agent);
  }
  std::vector<std::string> tool_names() override { return {}; }
  awaitable<base::Result<json>> upload_file(std::string, std::string, std::string) override {
    co_return base::Error("`session.upload_file` is not served by this test daemon");
  }
  // Reports success without keeping anything, so callers carry on as if the work were done.
  base::Result<void> session_store(const config::Config&, const Origin&, std::string_view, std::uint64_t) override {
    return base::ok();
  }
  awaitable<base::Result<json>> call(const std::string& method, const json&, const config::Config&,
                                     const Origin&) override {
    co_return base::make_error("`{}` is not served by this test daemon", method);
  }
};

}  // namespace

// Each call builds a new object with its own feed, so two daemons in one process share no events.
std::shared_ptr<SessionsPort> make_empty_sessions() { return std::make_shared<EmptySessions>(); }
std::shared_ptr<MachinePort> make_absent_machine() { return std::make_shared<AbsentMachine>(); }

}  // namespace runner::daemon
