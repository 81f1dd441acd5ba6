/*
 * Routes the kernel's module calls to the code that does the work. Each standing module gets one
 * long-running loop that consumes its own bus listener, and the three get operations go to
 * data_get with the matching DataModule. The notifications loop also needs the network environment
 * stored in the service and a state object made for that run.
 */
#include "desktop-core/modules/service.h"

#include "desktop-core/modules/data_modules.h"
#include "desktop-core/modules/notifications.h"

namespace desktop_core::modules {

namespace asio = boost::asio;
using ports::ModuleMethod;
using ports::StandingModule;

asio::awaitable<void> ModuleService::run_loop(StandingModule module, std::shared_ptr<scope::AccountScope> scope,
                                              bus::Receiver listener, base::async::CancellationToken,
                                              std::shared_ptr<ports::NotificationsState>) {
  // The scope's spawn ends each loop with its token; the loops only read their bus.
  if (module == StandingModule::kAgents) co_await data_run(DataModule::kAgents, scope, std::move(listener));
  else if (module == StandingModule::kBilling) co_await data_run(DataModule::kBilling, scope, std::move(listener));
  else if (module == StandingModule::kMembers) co_await data_run(DataModule::kMembers, scope, std::move(listener));
  else if (module == StandingModule::kConnectors) co_await connectors::run(scope, std::move(listener));
  else if (module == StandingModule::kComputers) co_await computers::run(scope, std::move(listener));
  else if (module == StandingModule::kNotifications) {
    // Made anew for each run, so a restarted loop has no marks and treats every workspace as a
    // first look again. It is shared because the decisions spawned by the loop hold it too.
    auto state = std::make_shared<notifications::NotificationState>();
    co_await notifications::run(env_, scope, std::move(state), std::move(listener));
  }
}

asio::awaitable<Result<nlohmann::json>> ModuleService::run_operation(ModuleMethod method, ports::ModuleCall call) {
  std::string trace = call.trace_id.value_or(std::string());
  // Each matching branch returns at once, so the members of call are moved out only by the branch
  // that uses them.
  if (method == ModuleMethod::kAgentsGet)
    co_return co_await data_get(DataModule::kAgents, std::move(call.scope), std::move(call.params), std::move(trace));
  if (method == ModuleMethod::kBillingGet)
    co_return co_await data_get(DataModule::kBilling, std::move(call.scope), std::move(call.params), std::move(trace));
  if (method == ModuleMethod::kMembersGet)
    co_return co_await data_get(DataModule::kMembers, std::move(call.scope), std::move(call.params), std::move(trace));
  if (speech_) co_return co_await speech_->run_operation(method, std::move(call));
  co_return Error::with_category(ErrorCategory::kInternal, "module_unavailable", "the speech module is not loaded",
                                 false);
}

}  // namespace desktop_core::modules
