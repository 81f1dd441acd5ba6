#pragma once
// The one way host control asks the host's daemon anything: a loopback
// WebSocket to the endpoint of `daemon.json`, kept for reuse.
//
// The token travels only in the `Authorization` header; it is never part of a
// URL, an error text or a log line. A request is sent again only when the
// connection it went out on closed before an answer: a request the daemon
// refused (or one that may have reached it and timed out) is not repeated, as
// repeating it could show the user a second permission prompt.
//
// Thread safety: `call` may run on any number of tasks at once; the cache
// mutex is never held across a send, a connect or a wait.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace runner::client {
class Client;
}

namespace desktop_core::host_control {

struct DaemonLimits {
  std::chrono::milliseconds answer = std::chrono::seconds(5);
  std::chrono::milliseconds connect = std::chrono::seconds(3);
};

class DaemonLink {
 public:
  DaemonLink(std::filesystem::path home, std::shared_ptr<base::Clock> clock, DaemonLimits limits = {});
  ~DaemonLink();

  // The daemon's `result` (null when it sent none), or an error text.
  boost::asio::awaitable<base::Result<nlohmann::json>> call(std::string method, nlohmann::json params);
  // Drops the cached connection (a new host was installed).
  void clear();
  // Another host home; only before the first call.
  void use_home(std::filesystem::path home) { home_ = std::move(home); }
  // Connections opened so far, for tests and diagnostics.
  std::size_t connections() const;

 private:
  std::filesystem::path home_;
  std::shared_ptr<base::Clock> clock_;
  DaemonLimits limits_;
  mutable std::mutex m_;
  std::shared_ptr<runner::client::Client> cached_;
  std::size_t connections_ = 0;
};

}  // namespace desktop_core::host_control
