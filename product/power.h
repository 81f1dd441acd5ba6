#pragma once
// Keep-awake while the host runs as the daemon: every 2 seconds one cycle reads
// `power.json` ("keep_awake_on_ac"), asks the power layer for the source when
// the setting is on, asks the daemon whether agent work runs otherwise, and
// holds, swaps or releases one assertion to match. Silent but for one line
// when the system first refuses an assertion.
//
// A refused assertion (no logind or no system bus: every try starts a child
// that ends at once) is tried again after a pause that doubles with each
// refusal in a row, from one cycle up to kMostRefusedPause; the pause ends
// when one is held or when no assertion is wanted.
//
// The monitor lives on one single-threaded runtime, on the thread
// "corvane-host-power". It asks the daemon of its own process directly when
// one runs there (`InProcessCall`): no connection, no client. Otherwise it
// keeps a daemon connection across cycles, replaced after a failed call (a
// daemon restarted on a new port is found through `daemon.json` within one
// cycle).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/services/power.h"

namespace runner::client {
class Client;
}

namespace product {

// Whether `power.json` in `dir` holds `keep_awake_on_ac` as the boolean true.
bool keep_awake_on_ac(const std::filesystem::path& dir);

enum class KeepAwakeReason { ActiveTasks, AcPower };
// The longest pause between tries of an assertion the system refuses.
inline constexpr std::chrono::seconds kMostRefusedPause{256};
// "Corvane Host running active tasks", "Corvane Host keeping this computer awake on AC power".
const char* assertion_name(KeepAwakeReason r);

// Sends `method` to the daemon this process runs for `home`, the answer to
// `reply`; false when this process runs none there.
using InProcessCall = std::function<bool(const std::filesystem::path& home, std::string method,
                                         base::async::OneshotSender<base::Result<nlohmann::json>> reply)>;

class PowerMonitor {
 public:
  PowerMonitor(std::filesystem::path home, platform::services::PowerLayer& layer,
               std::shared_ptr<base::Clock> clock = base::Clock::system(), InProcessCall in_process = {});
  ~PowerMonitor();  // releases a held assertion
  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;

  // One cycle.
  boost::asio::awaitable<void> cycle();
  // Cycles every 2 seconds, for ever; a late cycle is followed by the next
  // one 2 seconds later, with no catch-up burst.
  boost::asio::awaitable<void> run();

  std::optional<KeepAwakeReason> held() const;
  // Connections opened to the daemon so far.
  int connections() const { return connections_; }

  // One daemon call with one reconnection; every wait at most 2 seconds.
  boost::asio::awaitable<std::optional<nlohmann::json>> call_daemon(std::string method);

 private:
  boost::asio::awaitable<bool> busy();
  void bring_to(std::optional<KeepAwakeReason> wanted);

  std::filesystem::path home_;
  platform::services::PowerLayer& layer_;
  std::shared_ptr<base::Clock> clock_;
  InProcessCall in_process_;
  std::unique_ptr<runner::client::Client> client_;
  std::optional<std::pair<KeepAwakeReason, std::uint32_t>> held_;
  int connections_ = 0;
  // The back-off after refusals: cycles still to let pass before the next try,
  // and the pause the next refusal sets (in cycles).
  int skip_ = 0, pause_ = 1;
  bool refusal_told_ = false;  // the log has said so since the last assertion held
};

// The monitor on a thread of its own ("corvane-host-power"), owned: stopping
// it (or destroying it) cancels the monitor, releases a held assertion and
// joins the thread, so the thread never runs on into the process's exit,
// where the statics it uses are torn down.
class PowerThread {
 public:
  PowerThread(std::filesystem::path home, std::unique_ptr<platform::services::PowerLayer> layer,
              std::shared_ptr<base::Clock> clock, InProcessCall in_process);
  ~PowerThread();  // stop()
  PowerThread(const PowerThread&) = delete;
  PowerThread& operator=(const PowerThread&) = delete;

  // Ends the monitor and waits for its thread; a cycle under way is cancelled.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The power thread with the Linux power layer; nothing when it cannot start,
// which leaves the daemon without keep-awake.
std::unique_ptr<PowerThread> spawn_power_thread(std::filesystem::path home, InProcessCall in_process = {});

}  // namespace product
