#include "desktop-core/computer/machine.h"

#include "base/async/sync.h"
#include "desktop-core/computer/fs_ops.h"
#include "runner/config/config.h"
#include "runner/machine/approvals.h"
#include "runner/machine/computer.h"
#include "runner/machine/executions.h"
#include "runner/machine/files.h"
#include "runner/machine/tool_call.h"

namespace desktop_core::computer {

using boost::asio::awaitable;
using json = nlohmann::json;

namespace {

awaitable<base::Result<json>> dispatch(std::shared_ptr<runner::machine::tools::Context> ctx, std::string method,
                                       json params) {
  // A fresh default configuration each call: the desktop has no runner home of
  // its own, only the link the server's calls come in by.
  runner::config::Config cfg;
  auto link = runner::config::HubLink::make(kServerQueuedHub);
  link.access = "full";
  link.share_local = false;
  cfg.hubs.push_back(std::move(link));
  if (method == "tools.call")
    co_return co_await runner::machine::tools::call(*ctx, std::move(cfg), server_queued(), std::move(params));
  if (method == "fs.stat")
    co_return co_await runner::machine::fs_call(std::move(method), std::move(params), std::move(cfg), server_queued());
  co_return base::make_error("unknown method `{}`", method);
}

}  // namespace

MachineDispatch local_machine_dispatch(boost::asio::any_io_executor ex, std::shared_ptr<base::Clock> clock) {
  auto ctx = std::make_shared<runner::machine::tools::Context>();
  ctx->machine.ex = ex;
  ctx->machine.clock = clock;
  ctx->machine.executions = std::make_shared<runner::machine::executions::Executions>(ex, clock);
  ctx->machine.file_lock = std::make_shared<base::async::Mutex>();
  ctx->approvals = std::make_shared<runner::machine::approvals::Approvals>(clock);
  ctx->computer = runner::machine::computer::make_unavailable();
  return [ctx](std::string method, json params) { return dispatch(ctx, std::move(method), std::move(params)); };
}

}  // namespace desktop_core::computer
