#pragma once
// The hub links of a running daemon.
//
// `supervise` runs for the daemon's life: one link task per configured hub
// that the brand allows, restarted when its record changes, stopped when the
// record goes or the reload counter says stop. Stopped itself (the counter, or
// an abort), it stops every link and ends once they have (within 3 s). A link task (`run_link`) picks
// the credential, runs one attempt after another over its transport and waits
// 1, 2, 4, ... 30 s (on the daemon's clock) between failed attempts. Every link
// reports its state in the daemon's link status table.
//
// Thread safety: tasks of the daemon's runtime; the status table has its own lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.h"
#include "base/error.h"
#include "runner/config/config.h"
#include "runner/daemon/daemon.h"
#include "runner/hub_link/reply_room.h"
#include "runner/protocol/wire.h"

namespace runner::hub_link {
struct State;
}

namespace runner::hub_link {

// At most this many requests of one hub run at once; later ones wait their turn.
inline constexpr std::size_t kMaxRequestsPerLink = 64;

// At most this many more wait for a slot; past them a request is answered at
// once with `busy_reply`, so a hub sending faster than its requests run cannot
// make the daemon hold a waiting request (its task and its frame) per message.
inline constexpr std::size_t kMaxRequestsWaitingPerLink = 256;

// One of `slots`, at once or after a wait; nothing when
// kMaxRequestsWaitingPerLink requests wait for them already. While it waits the
// request is counted in requests_waiting_for_a_slot(), over every link of the
// process (a test view).
boost::asio::awaitable<std::optional<base::async::Permit>> take_request_slot(base::async::Semaphore& slots);
std::size_t requests_waiting_for_a_slot();
// The reply to request `id` that found every slot taken and too many waiting.
protocol::WireMsg busy_reply(std::string id);


// Why an attempt ended. `handshake_status` is the HTTP status of a refused
// WebSocket upgrade; `unauthorized` marks the HTTP client's 401 (or 403 without
// a token); `http_status` the status of another refused POST.
struct LinkError {
  base::Error error;
  int handshake_status = 0;
  bool unauthorized = false;
  int http_status = 0;
  LinkError() = default;
  LinkError(base::Error e) : error(std::move(e)) {}  // NOLINT: plain errors convert
};
// Nothing: the attempt succeeded (only a pairing does).
using Attempt = std::optional<LinkError>;

// Whether a failed attempt is final: the HTTP client's unauthorized answer, or a
// WebSocket upgrade refused with 401 (or 403 while `pairing`).
bool is_unauthorized(const LinkError& e, bool pairing);

// Everything one attempt works with.
struct AttemptContext {
  std::shared_ptr<daemon::Daemon> daemon;
  config::HubLink link;
  std::string kind;   // "token" or "code"
  std::string value;  // the credential
  std::shared_ptr<base::async::Semaphore> requests;  // bounds the hub's running requests
  std::shared_ptr<hub_link::State> http;             // survives the attempts of one task
};

void set_status(daemon::Daemon& d, const std::string& url, std::string status);

// Writes the token handed out at pairing into the link's record (under the
// configuration lock), drops the pairing code, stores `max_body`, replaces the
// daemon's configuration, prints "hub link {}: paired" and bumps the reload
// counter. Error: "hub was removed while pairing" when the link is gone.
base::Result<void> store_token(daemon::Daemon& d, const std::string& url, const std::string& token,
                               std::optional<std::uint64_t> max_body);

// The two transports: one attempt each.
boost::asio::awaitable<Attempt> ws_transport(AttemptContext ctx);

// One request of a hub through the dispatcher: the `response` message, with the
// error chain's text on failure.
boost::asio::awaitable<protocol::WireMsg> serve_request(std::shared_ptr<daemon::Daemon> d, daemon::Origin origin,
                                                  std::string id, std::string method, nlohmann::json params);

boost::asio::awaitable<void> run_link(std::shared_ptr<daemon::Daemon> d, std::string url);
boost::asio::awaitable<void> supervise(std::shared_ptr<daemon::Daemon> d);

}  // namespace runner::hub_link
