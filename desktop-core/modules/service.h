#pragma once
// The feature modules as the kernel's `Modules` port: the standing loops of
// agents, billing, members, connectors, computers and notifications, and the
// catalog operations `agents.get`, `billing.get` and `members.get`. Speech has
// a port of its own.
#include <memory>

#include "desktop-core/net/request.h"
#include "desktop-core/kernel/ports/services.h"

namespace desktop_core::modules {

class ModuleService final : public ports::Modules {
 public:
  explicit ModuleService(net::request::Env env) : env_(std::move(env)) {}

  boost::asio::awaitable<void> run_loop(ports::StandingModule module, std::shared_ptr<scope::AccountScope> scope,
                                        bus::Receiver listener, base::async::CancellationToken token,
                                        std::shared_ptr<ports::NotificationsState> state) override;
  boost::asio::awaitable<Result<nlohmann::json>> run_operation(ports::ModuleMethod method,
                                                               ports::ModuleCall call) override;

 private:
  net::request::Env env_;
};

}  // namespace desktop_core::modules
