#pragma once
// The daemon's loopback server: GET `/health` and GET `/ws` on 127.0.0.1.
//
// One `HttpSession` per accepted socket reads requests with a timeout; a valid,
// authenticated `/ws` upgrade turns the socket into a `WsConnection`, which runs a
// reader, one writer and a forwarder of subscribed session events on its own strand,
// plus one task per request. The writer sends every frame queued for the connection
// in one gathered write; a connection whose queued bytes pass the cap is closed.
// Events are taken from the feed only while a few MiB wait: a client that does
// not read is closed once the feed has let go events it had not taken yet.
//
// Beast and Asio stay inside server.cpp; this header only needs the awaitable type.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "runner/daemon/event_feed.h"

namespace runner::daemon {

// The outcome of one request as a transport sends it.
struct Reply {
  std::optional<nlohmann::json> result;  // set on success
  std::string error;                     // the error with its causes joined by ": "
  std::function<void()> after;           // run once the reply is queued, if set
  std::optional<std::string> result_text;  // instead of `result`: the result already written as JSON text
};

// What the server needs of the daemon.
struct ServerHooks {
  std::string token;    // the local token; an empty one admits nobody
  std::string version;  // the runner version text served by `/health`
  // Runs one request (anything but subscribe/unsubscribe) to completion.
  std::function<boost::asio::awaitable<Reply>(std::string method, nlohmann::json params)> handle;
  // Answers at once a request whose method never waits (ping, status); nothing
  // for every other method, which then goes to `handle` in a task of its own.
  std::function<std::optional<Reply>(const std::string& method, const nlohmann::json& params)> handle_now;
  // The full session id for a session reference, or nothing.
  std::function<std::optional<std::string>(const std::string&)> resolve;
  std::shared_ptr<EventFeed> feed;
  // Bytes a connection may have waiting to be written before it is closed
  // (events wait in the feed instead, past a small window: this bounds replies).
  std::size_t max_queued_bytes = std::size_t(64) << 20;
  // The grace a closing connection gets is measured on it; null: the system clock.
  std::shared_ptr<base::Clock> clock;
};

// A TCP listener bound on 127.0.0.1.
class Listener {
 public:
  Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Binds 127.0.0.1:`port` (0: any free port). The error carries the errno, so
  // EADDRINUSE can be told apart.
  static base::Result<Listener> bind(boost::asio::any_io_executor ex, std::uint16_t port);
  std::uint16_t port() const;
  bool valid() const { return impl_ != nullptr; }

 private:
  friend class LocalServer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class LocalServer {
 public:
  LocalServer(boost::asio::any_io_executor ex, Listener listener, ServerHooks hooks);
  ~LocalServer();

  // Accepts until `stop`; then asks every WebSocket connection to finish (flush its
  // queued frames, send a close) and returns. Fails only when accepting fails for
  // good.
  boost::asio::awaitable<base::Result<void>> serve();
  // Thread-safe; may come before `serve` starts.
  void stop();
  // Open WebSocket connections (for tests and benchmarks).
  std::size_t connections() const;

  struct Core;  // internal: shared by the accept loop and the connections

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace runner::daemon
