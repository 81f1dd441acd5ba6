#include "desktop-core/computer/host_port.h"

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::computer {

using boost::asio::awaitable;

namespace {
awaitable<void> nothing() { co_return; }
}  // namespace

HostControlPort::HostControlPort(std::shared_ptr<host_control::HostController> controller, net::request::Env requests,
                                 MachineDispatch dispatch, std::vector<std::filesystem::path> protected_dirs)
    : controller_(std::move(controller)) {
  env_.requests = std::move(requests);
  env_.dispatch = std::move(dispatch);
  env_.rules = default_rules();
  if (env_.rules) env_.rules->extra = std::move(protected_dirs);
}

void HostControlPort::request_check() { controller_->request_check(); }

void HostControlPort::startup_check(std::shared_ptr<KernelShared> kernel) {
  host_control::HostController::startup_check(controller_, std::move(kernel));
  controller_->request_check();
}

std::shared_ptr<ComputerState> HostControlPort::state_of(const std::shared_ptr<scope::AccountScope>& scope) {
  std::lock_guard lock(m_);
  for (auto it = states_.begin(); it != states_.end();) it = it->second.expired() ? states_.erase(it) : std::next(it);
  auto& slot = states_[scope->generation];
  if (auto s = slot.lock()) return s;
  auto k = scope->kernel();
  auto s = std::make_shared<ComputerState>(k->client_context().install_id, k->version, controller_->home(),
                                           !k->in_memory);
  slot = s;
  return s;
}

std::array<awaitable<void>, 2> HostControlPort::computer_poller(std::shared_ptr<scope::AccountScope> scope,
                                                                bus::Receiver listener) {
  controller_->attach(scope->kernel());
  auto state = state_of(scope);
  // The scope keeps its state alive for as long as the loop runs.
  if (!state->enabled) return {nothing(), nothing()};
  return {poller::kick_on_resume(state, std::move(listener)), poller::run(scope, state, env_)};
}

HostControlPort* host_port(const KernelShared& kernel) {
  return dynamic_cast<HostControlPort*>(kernel.deps.host.get());
}

}  // namespace desktop_core::computer
