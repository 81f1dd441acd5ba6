#pragma once
// The hub link records of `config.json`, changed from outside the daemon (the
// command line, the desktop core): each change is one locked load-change-save
// followed by `hub.reload` to a running daemon.
#include <filesystem>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace runner::hub_link {

struct ConnectRequest {
  std::string url;
  std::optional<std::string> code;
  std::optional<std::string> token;
  std::optional<std::string> access;     // "full", "edit", "ask", "read_only"
  std::optional<std::string> transport;  // "ws", "http"
  std::optional<std::string> app_name;
  bool private_ = false;                 // the hub may not see local sessions
  std::optional<bool> computer_use;      // none: leave as is
  std::optional<std::chrono::milliseconds> wait;  // none: do not wait for "connected"
  // The host home whose config.json, lock and daemon.json are used; empty: the runner's.
  std::filesystem::path home;
};

// Adds or replaces the link (moved to the end of `hubs`), reloads a running
// daemon and, with `wait`, polls `daemon.status` until the link is connected,
// failed or out of time.
boost::asio::awaitable<base::Result<void>> connect(ConnectRequest req);
// Removes every link for the URL; answers whether one was removed.
boost::asio::awaitable<base::Result<bool>> disconnect(std::string url, std::filesystem::path home = {});
// Error: "not linked to {}".
boost::asio::awaitable<base::Result<void>> set_computer_use(std::string url, bool on, std::filesystem::path home = {});

}  // namespace runner::hub_link
