#include "desktop-core/kernel/standing_tasks.h"

#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/kernel/kernel.h"

namespace desktop_core::ports {

std::string_view module_name(StandingModule m) {
  switch (m) {
    case StandingModule::kBilling: return "billing";
    case StandingModule::kAgents: return "agents";
    case StandingModule::kMembers: return "members";
    case StandingModule::kComputers: return "computers";
    case StandingModule::kConnectors: return "connectors";
    case StandingModule::kNotifications: return "notifications";
  }
  return "unknown";
}

}  // namespace desktop_core::ports

namespace desktop_core::modules {

using ports::StandingModule;

void spawn_module_task(const std::shared_ptr<scope::AccountScope>& s, StandingModule module) {
  auto port = s->kernel()->deps.modules;
  if (!port) return;
  auto listener = s->bus().subscribe();  // now: what is published after the start reaches the loop
  auto token = s->cancel_token();
  std::shared_ptr<ports::NotificationsState> state;
  if (module == StandingModule::kNotifications) state = std::make_shared<ports::NotificationsState>();
  s->spawn(token, port->run_loop(module, s, std::move(listener), token, std::move(state)));
}

namespace billing {
void spawn_task(const std::shared_ptr<scope::AccountScope>& s) { spawn_module_task(s, StandingModule::kBilling); }
}  // namespace billing
namespace agents {
void spawn_task(const std::shared_ptr<scope::AccountScope>& s) { spawn_module_task(s, StandingModule::kAgents); }
}  // namespace agents
namespace members {
void spawn_task(const std::shared_ptr<scope::AccountScope>& s) { spawn_module_task(s, StandingModule::kMembers); }
}  // namespace members
namespace computers {
void spawn_task(const std::shared_ptr<scope::AccountScope>& s) { spawn_module_task(s, StandingModule::kComputers); }
}  // namespace computers
namespace connectors {
void spawn_task(const std::shared_ptr<scope::AccountScope>& s) { spawn_module_task(s, StandingModule::kConnectors); }
}  // namespace connectors
namespace notifications {
void spawn_task(const std::shared_ptr<scope::AccountScope>& s) {
  spawn_module_task(s, StandingModule::kNotifications);
}
}  // namespace notifications

}  // namespace desktop_core::modules

namespace desktop_core::scope {

namespace {
void spawn_computer_poller(const std::shared_ptr<AccountScope>& s) {
  auto host = s->kernel()->deps.host;
  if (!host) return;
  auto works = host->computer_poller(s, s->bus().subscribe());
  for (auto& w : works) s->spawn(s->cancel_token(), std::move(w));
}
}  // namespace

void start_standing_tasks(const std::shared_ptr<AccountScope>& s) {
  spawn_account_shell(s);
  modules::billing::spawn_task(s);
  modules::agents::spawn_task(s);
  modules::members::spawn_task(s);
  spawn_message_topics(s);
  modules::computers::spawn_task(s);
  modules::connectors::spawn_task(s);
  modules::notifications::spawn_task(s);
  spawn_computer_poller(s);
}

}  // namespace desktop_core::scope
