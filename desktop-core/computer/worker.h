#pragma once
// The account's built-in computer worker: its state, the long-poll loop that
// fetches queued calls, one task per call that answers it, and the listener
// that wakes the loop when the app comes back.
//
// The poll answer is read as raw text and decoded strictly (a member given
// twice is refused), so it never goes through the request layer's JSON value.
//
// Thread safety: `ComputerState` may be shared by any tasks; its record lock
// is held only to copy or update, never across a wait.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/sync.h"
#include "desktop-core/kernel/bus.h"
#include "desktop-core/computer/fs_ops.h"
#include "desktop-core/computer/poll.h"
#include "desktop-core/kernel/model/host.h"
#include "desktop-core/net/request.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::computer {

// This machine's name: the host name without a trailing ".local".
std::string device_name();

// Emits `s` as the account's `computer_status_changed`.
void publish(const std::shared_ptr<scope::AccountScope>& scope, const MyComputerStatus& s);

class ComputerState {
 public:
  ComputerState(std::string install_id, std::string app_version, std::filesystem::path host_home, bool enabled);

  const std::string install_id;
  const std::string app_version;
  const std::filesystem::path host_home;
  const bool enabled;
  std::atomic<bool> paused{false};
  // Ends the poller's idle wait, failure wait or open poll.
  base::async::Notify kick;
  // Calls that run at once.
  poller::CallGate gate;

  MyComputerStatus status() const;
  // Applies `f` under the lock; the record after it, and whether it changed.
  template <class F>
  std::pair<MyComputerStatus, bool> update(F&& f) {
    std::unique_lock lock(m_);
    MyComputerStatus before = status_;
    f(status_);
    return {status_, !(before == status_)};
  }
  // `update`, then the record emitted when it changed (or `always`), under one
  // lock: updates made by different tasks reach the windows in the order they
  // were made, so the last notice is the record as it stands.
  template <class F>
  MyComputerStatus update_and_publish(const std::shared_ptr<scope::AccountScope>& scope, F&& f, bool always = false) {
    std::lock_guard order(publish_m_);
    auto [after, changed] = update(std::forward<F>(f));
    if (changed || always) publish(scope, after);
    return after;
  }

 private:
  std::mutex publish_m_;
  mutable std::shared_mutex m_;
  MyComputerStatus status_;
};

// What the loop needs besides the scope.
struct WorkerEnv {
  net::request::Env requests;  // the raw poll body
  MachineDispatch dispatch;    // read, write, edit, exec, stat_path
  std::optional<PathRules> rules;
  std::chrono::milliseconds poll_timeout = std::chrono::seconds(40);
  std::chrono::milliseconds idle_wait = std::chrono::seconds(5);
};

// `computer.getStatus`.
MyComputerStatus status(const ComputerState& state);
// `computer.setPaused`: the switch, the record, a kick, and the event (always).
MyComputerStatus set_paused(const std::shared_ptr<scope::AccountScope>& scope, ComputerState& state, bool paused);

namespace poller {
boost::asio::awaitable<void> run(std::shared_ptr<scope::AccountScope> scope, std::shared_ptr<ComputerState> state,
                                 WorkerEnv env);
boost::asio::awaitable<void> kick_on_resume(std::shared_ptr<ComputerState> state, bus::Receiver listener);
boost::asio::awaitable<void> answer_call(std::shared_ptr<scope::AccountScope> scope,
                                         std::shared_ptr<ComputerState> state, WorkerEnv env, QueuedCall call,
                                         bool screen_enabled);
}  // namespace poller

}  // namespace desktop_core::computer
