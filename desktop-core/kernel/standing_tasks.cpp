/*
 * Starts, in one fixed order, the long-running work of an account scope. Each start takes a bus
 * listener, asks a port in the kernel's `deps` for the coroutines, and hands them to the scope's
 * `spawn`, which counts them and ends them with the scope's token. A port that is not set leaves
 * its tasks out without an error.
 */
#include "desktop-core/kernel/standing_tasks.h"

#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/kernel/kernel.h"

namespace desktop_core {

std::string_view ports::module_name(ports::StandingModule m) {
  using ports::StandingModule;
  switch (m) {
    case StandingModule::kBilling: return "billing";
    case StandingModule::kAgents: return "agents";
    case StandingModule::kMembers: return "members";
    case StandingModule::kComputers: return "computers";
    case StandingModule::kConnectors: return "connectors";
    case StandingModule::kNotifications: return "notifications";
  }
  // Reached only by a value outside the enumerators above, such as one cast from an integer.
  return "unknown";
}

}  // namespace desktop_core

namespace desktop_core::scope {

namespace {
void spawn_computer_poller(const std::shared_ptr<AccountScope>& s) {
  auto host = s->kernel()->deps.host;
  if (!host) return;
  auto works = host->computer_poller(s, s->bus().subscribe());
  // The result is ignored: once the scope is cancelled `spawn` answers false and the poller simply
  // does not run.
  for (auto& w : works) s->spawn(s->cancel_token(), std::move(w));
}
}  // namespace

void spawn_module_task(const std::shared_ptr<AccountScope>& s, ports::StandingModule module) {
  auto port = s->kernel()->deps.modules;
  if (!port) return;
  auto listener = s->bus().subscribe();  // now: what is published after the start reaches the loop
  auto token = s->cancel_token();
  std::shared_ptr<ports::NotificationsState> state;
  // The other modules' loops are handed a null state.
  if (module == ports::StandingModule::kNotifications) state = std::make_shared<ports::NotificationsState>();
  s->spawn(token, port->run_loop(module, s, std::move(listener), token, std::move(state)));
}

void start_standing_tasks(const std::shared_ptr<AccountScope>& s) {
  using ports::StandingModule;
  spawn_account_shell(s);
  spawn_module_task(s, StandingModule::kBilling);
  spawn_module_task(s, StandingModule::kAgents);
  spawn_module_task(s, StandingModule::kMembers);
  spawn_message_topics(s);
  spawn_module_task(s, StandingModule::kComputers);
  spawn_module_task(s, StandingModule::kConnectors);
  spawn_module_task(s, StandingModule::kNotifications);
  spawn_computer_poller(s);
}

}  // namespace desktop_core::scope
