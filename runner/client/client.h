#pragma once
// The WebSocket client of the local daemon.
//
// One loopback connection on which callers send `request` frames and receive their
// responses and, once subscribed, session events. Request ids are the decimal
// texts of a per-connection counter from 1. The connect and the handshake are
// bounded (5 s); later calls are not, and the client never reconnects: callers
// bound each call themselves and drop a failed client. Every
// request whose connection is gone fails with "daemon connection closed".
//
// Thread safety: `request` and `next_event` may be called from any number of tasks
// at once. Destroying the client aborts its tasks and closes the connection
// without a closing handshake.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/protocol/event.h"

namespace runner::client {

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Connects to ws://127.0.0.1:{port}/ws?token={percent-encoded token} on the
  // caller's executor. A failure is the WebSocket layer's own error.
  static boost::asio::awaitable<base::Result<Client>> connect(std::uint16_t port, std::string token);
  // The same, with the token in an `Authorization: Bearer` header and "/ws" as
  // the target, so it shows in no URL that a proxy or a log may keep.
  static boost::asio::awaitable<base::Result<Client>> connect_bearer(std::uint16_t port, std::string token);
  // Reads `daemon.json` in the runner home, connects and waits for the answer to
  // a ping. Errors: "daemon is not running" (no readable file), "daemon.json has
  // no port", "the daemon (pid N) did not answer within 5 s; see {daemon.log}"
  // (connect, handshake or first reply not done in time), or the connection's.
  static boost::asio::awaitable<base::Result<Client>> connect_from_home();
  // The same with `daemon.json` in `home` (a host home of the caller's choosing).
  static boost::asio::awaitable<base::Result<Client>> connect_from_home(std::filesystem::path home);

  // Sends one request and waits for its response: the result (null when the
  // response has neither member), or the response's error text.
  boost::asio::awaitable<base::Result<nlohmann::json>> request(std::string method, nlohmann::json params);
  // A result as the JSON text it came in (unparsed), left where it lies in the
  // message that brought it: `text`'s bytes from `at`, `size` long.
  struct ResultText {
    std::string text;
    size_t at = 0, size = 0;
    std::string_view result() const { return std::string_view(text).substr(at, size); }
  };
  // A request whose result is wanted as text, for a large result the caller
  // reads with a reader of its own. It is answered in two steps: the opening
  // bytes of the result as soon as they are in, so the caller can act on what
  // the result leads with while the rest is still coming, then the whole.
  class TextCall {
   public:
    // The result's first `head_bytes` bytes (all of it when shorter), or the
    // response's error. Awaited once, before `whole`.
    boost::asio::awaitable<base::Result<std::string>> head();
    // The whole result, or the response's error. Awaited once.
    boost::asio::awaitable<base::Result<ResultText>> whole();

    struct Slot;

   private:
    friend class Client;
    explicit TextCall(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
  };
  // Sends the request at once (the call's steps then fail with "daemon
  // connection closed" when the connection is gone).
  boost::asio::awaitable<TextCall> start_text(std::string method, nlohmann::json params, size_t head_bytes);
  // A text of a result read and done with: its room holds a later message,
  // which then needs no fresh memory. Any string may be given; a few are kept.
  void recycle(std::string text);

  // The next event envelope that arrived on the connection; nothing once the
  // connection has ended and every received event was taken.
  boost::asio::awaitable<std::optional<runner::protocol::EventEnvelope>> next_event();

  struct State;

  // The event side alone, for a task that takes the events on the owner's
  // behalf: it does not keep the connection open, and once the client is gone
  // `next` yields what was queued and then nothing.
  class Events {
   public:
    boost::asio::awaitable<std::optional<runner::protocol::EventEnvelope>> next();

   private:
    friend class Client;
    explicit Events(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };
  Events events() const { return Events(s_); }

 private:
  explicit Client(std::shared_ptr<State> s);
  static boost::asio::awaitable<base::Result<Client>> open(std::uint16_t port, std::string token, bool bearer);
  std::shared_ptr<State> s_;
};

// Percent-encodes everything but ASCII letters, digits and "-._~".
std::string urlencode(std::string_view s);

// Starts this executable as `daemon` in a session of its own (no controlling
// terminal), with the
// null device as standard input, `daemon.log` (in the home, created owner-only
// with the home itself) as standard output and error, and no other descriptor.
// Does not wait. Errors: the home's or the log's, "locate tavik executable",
// "start daemon" (each with the system error as cause).
base::Result<void> spawn_detached_daemon();

// The running daemon of the runner home, connected; nothing when none runs
// (no `daemon.json`, or nobody listening at its port). A daemon that is there
// but does not answer (stopped, hung) is the error of `connect_from_home`.
boost::asio::awaitable<base::Result<std::optional<Client>>> connect_if_running();

// `Client::connect_from_home`; when that fails, starts the daemon and tries again
// every 100 ms, 80 times, before "daemon did not start; see {daemon.log}". A
// daemon that is there but does not answer is reported at once, never replaced.
boost::asio::awaitable<base::Result<Client>> connect_or_start();
// The waiting half of `connect_or_start`, for a daemon someone else is starting
// (the service manager, or `service install`): never starts one itself.
boost::asio::awaitable<base::Result<Client>> wait_for_daemon();

}  // namespace runner::client
