/*
 * Wraps one machine port in another: agent detection and model listing are answered here, and
 * every other override passes its arguments on to the wrapped port. The wrapper's only state is
 * the shared pointer to that port.
 */
#include "runner/cli/agents_machine.h"

#include "runner/agents/detect.h"
#include "runner/agents/models_cache.h"
#include "runner/drivers/models_probe.h"
#include "runner/config/config.h"

namespace runner::cli {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

class AgentsMachine final : public daemon::MachinePort {
 public:
  // `rest` must not be null: the forwarding methods dereference it without a check.
  explicit AgentsMachine(std::shared_ptr<daemon::MachinePort> rest) : rest_(std::move(rest)) {}

  void gc_executions() override { rest_->gc_executions(); }
  // Hands back the wrapped port's awaitable as it is, without a coroutine of its own around it.
  awaitable<void> shutdown_executions() override { return rest_->shutdown_executions(); }
  std::pair<std::uint64_t, std::uint64_t> busy_executions(const daemon::Origin& o) override {
    return rest_->busy_executions(o);
  }
  // The coroutine holds `cfg` by reference, so the caller must keep it alive until the awaitable
  // has finished.
  awaitable<json> detect_agents(const config::Config& cfg, bool check_updates) override {
    auto agents = co_await agents::detect(cfg, check_updates);
    co_return protocol::AgentInfo::list_to_value(agents);
  }
  awaitable<base::Result<json>> agent_models(const config::Config& cfg, const std::string& agent, bool force) override {
    co_return co_await agents::models(cfg, agent, force, drivers::probe_models);
  }
  std::vector<std::string> tool_names() override { return rest_->tool_names(); }
  awaitable<base::Result<json>> upload_file(std::string workspace, std::string path, std::string url) override {
    return rest_->upload_file(std::move(workspace), std::move(path), std::move(url));
  }
  base::Result<void> session_store(const config::Config& cfg, const daemon::Origin& origin, std::string_view operation,
                                   std::uint64_t bytes) override {
    return rest_->session_store(cfg, origin, operation, bytes);
  }
  // No method name is picked out here, so a request made through `call` reaches the wrapped port
  // even if it concerns agents.
  awaitable<base::Result<json>> call(const std::string& method, const json& params, const config::Config& cfg,
                                     const daemon::Origin& origin) override {
    return rest_->call(method, params, cfg, origin);
  }

 private:
  std::shared_ptr<daemon::MachinePort> rest_;
};

}  // namespace

std::shared_ptr<daemon::MachinePort> make_agents_machine(std::shared_ptr<daemon::MachinePort> rest) {
  return std::make_shared<AgentsMachine>(std::move(rest));
}

}  // namespace runner::cli
