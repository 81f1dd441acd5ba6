#pragma once
#include <filesystem>
#include <vector>
// The kernel's host-controller port, filled: the controller of this core and,
// for each account scope, its computer worker (state, poll loop, listener).
//
// Thread safety: any thread; the table of worker states is behind a mutex
// held only to look up or insert.
#include <map>
#include <memory>
#include <mutex>

#include "desktop-core/computer/worker.h"
#include "desktop-core/host_control/status.h"
#include "desktop-core/kernel/ports/services.h"

namespace desktop_core::computer {

class HostControlPort final : public ports::HostController {
 public:
  // `protected_dirs`: the app's own data, vault and cache folders, refused to
  // the computer tools like the home's credential folders.
  HostControlPort(std::shared_ptr<host_control::HostController> controller, net::request::Env requests,
                  MachineDispatch dispatch = {}, std::vector<std::filesystem::path> protected_dirs = {});

  void request_check() override;
  void startup_check(std::shared_ptr<KernelShared> kernel) override;
  std::array<boost::asio::awaitable<void>, 2> computer_poller(std::shared_ptr<scope::AccountScope> scope,
                                                              bus::Receiver listener) override;

  const std::shared_ptr<host_control::HostController>& controller() const { return controller_; }
  // The worker state of the scope (made on first use).
  std::shared_ptr<ComputerState> state_of(const std::shared_ptr<scope::AccountScope>& scope);
  WorkerEnv& env() { return env_; }

 private:
  std::shared_ptr<host_control::HostController> controller_;
  WorkerEnv env_;
  std::mutex m_;
  std::map<std::uint64_t, std::weak_ptr<ComputerState>> states_;  // by scope generation
};

// The port of a kernel when it is this one, else null.
HostControlPort* host_port(const KernelShared& kernel);

}  // namespace desktop_core::computer
