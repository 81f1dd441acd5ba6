#pragma once
// `runner::hub::serve`: the self-hosted hub's HTTP and WebSocket server.
//
// One object per accepted connection reads requests with a time-out; the two
// socket routes turn it into a machine or a browser session whose writer drains
// a bounded queue. Beast and Asio stay inside server.cpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "runner/hub/hub.h"

namespace runner::hub {

struct ServeOptions {
  std::string listen = "0.0.0.0:8787";
  std::optional<std::string> public_url;
  std::optional<std::string> token;
  std::optional<std::filesystem::path> dist;
  std::optional<std::string> release_url;
  std::optional<uint64_t> max_body;
  // Where `hub.json` lives; the runner home when empty.
  std::filesystem::path home;
  std::shared_ptr<base::Clock> clock;  // the system clock when unset
  Limits limits;
  // Called once the listener is bound, with the hub and the port it got (tests).
  std::function<void(std::shared_ptr<Hub>, uint16_t)> on_listening;
};

// Runs the hub until the server fails; an error for the home directory, the
// first `hub.json` write or the bind. One thread runs the context it is started
// on: its connections share that executor without strands. The `Hub` itself may
// be called from any thread.
boost::asio::awaitable<base::Result<void>> serve(ServeOptions options);

// The platform name of this build ("linux-x64", ...).
std::string own_platform();

// The page and the install script as served, before their placeholders are filled.
std::string_view index_template();
std::string_view install_template();

// The hub's base URL as a request with these header values sees it.
std::string base_url(const Hub& hub, std::string_view host, std::string_view forwarded_proto);

}  // namespace runner::hub
