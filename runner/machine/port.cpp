#include "runner/machine/port.h"

#include <algorithm>

#include "runner/config/home.h"
#include "runner/machine/access.h"
#include "runner/machine/files.h"
#include "runner/machine/upload.h"

namespace runner::machine {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

class MachineImpl final : public daemon::MachinePort {
 public:
  MachineImpl(MachineShared shared, std::shared_ptr<ToolsHook> tools)
      : shared_(std::move(shared)), tools_(std::move(tools)) {}

  void gc_executions() override { shared_.executions->gc(); }
  awaitable<void> shutdown_executions() override { co_await shared_.executions->shutdown(); }
  std::pair<std::uint64_t, std::uint64_t> busy_executions(const daemon::Origin& origin) override {
    return shared_.executions->busy_counts(origin);
  }
  awaitable<json> detect_agents(const config::Config&, bool) override { co_return json::array(); }
  awaitable<base::Result<json>> agent_models(const config::Config&, const std::string& agent, bool) override {
    co_return base::make_error("unknown agent `{}`", agent);
  }
  std::vector<std::string> tool_names() override { return tools_ ? tools_->tool_names() : std::vector<std::string>{}; }
  awaitable<base::Result<json>> upload_file(std::string workspace, std::string path, std::string url) override {
    return upload::upload_session_file(std::move(workspace), std::move(path), std::move(url));
  }

  base::Result<void> session_store(const config::Config& cfg, const daemon::Origin& origin, std::string_view operation,
                                   std::uint64_t bytes) override {
    // Stored at once in the session's files: counted as written, at least a
    // block each (the record saved again, a line of the log).
    auto hold = shared_.writes->hold(cfg, origin, operation, config::home(), std::max<std::uint64_t>(bytes, 4096),
                                     WriteBudget::Reserve::Text);
    if (!hold) return std::move(hold).error();
    hold->commit();
    return base::ok();
  }

  awaitable<base::Result<json>> call(const std::string& method, const json& params, const config::Config& cfg,
                                     const daemon::Origin& origin) override {
    if (method == "fs.write" || method == "fs.edit") {
      auto permit = co_await shared_.file_lock->lock();
      co_return co_await fs_call(method, params, cfg, origin, shared_.writes);
    }
    if (method == "fs.read" || method == "fs.stat") co_return co_await fs_call(method, params, cfg, origin);
    if (method == "exec" || method == "exec.start") {
      if (auto r = config::method_allowed(cfg, origin, method); !r) co_return std::move(r).error();
      auto app = link_app(cfg, origin);
      if (method == "exec.start") co_return shared_.executions->start(params, app, origin);
      co_return co_await shared_.executions->exec(params, app, origin);
    }
    if (method == "exec.read" || method == "exec.cancel") {
      if (auto r = config::method_allowed(cfg, origin, method); !r) co_return std::move(r).error();
      if (method == "exec.cancel") co_return shared_.executions->cancel(params, origin);
      co_return co_await shared_.executions->read(params, origin);
    }
    if (tools_) co_return co_await tools_->call(method, params, cfg, origin);
    co_return base::make_error("`{}` is not served by this daemon", method);
  }

 private:
  MachineShared shared_;
  std::shared_ptr<ToolsHook> tools_;
};

}  // namespace

std::shared_ptr<daemon::MachinePort> make_machine(boost::asio::any_io_executor ex, std::shared_ptr<base::Clock> clock,
                                                  ToolsFactory tools, WriteLimits limits) {
  MachineShared shared;
  shared.ex = ex;
  shared.clock = clock;
  shared.executions = std::make_shared<executions::Executions>(ex, clock);
  shared.file_lock = std::make_shared<base::async::Mutex>();
  shared.writes = std::make_shared<WriteBudget>(clock, limits);
  std::shared_ptr<ToolsHook> hook = tools ? tools(shared) : nullptr;
  return std::make_shared<MachineImpl>(std::move(shared), std::move(hook));
}

}  // namespace runner::machine
