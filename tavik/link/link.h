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
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.h"
#include "base/error.h"
#include "tavik/config/config.h"
#include "tavik/daemon/daemon.h"
#include "tavik/protocol/wire.h"

namespace tavik::link {
struct State;
}

namespace tavik::link {

// At most this many requests of one hub run at once; later ones wait their turn.
inline constexpr std::size_t kMaxRequestsPerLink = 64;

// Waits for one of `slots`; while it waits the request is counted in
// requests_waiting_for_a_slot(), over every link of the process (a test view).
boost::asio::awaitable<base::async::Permit> take_request_slot(base::async::Semaphore& slots);
std::size_t requests_waiting_for_a_slot();

// Bytes of replies one link holds for its hub: computed, not yet written to its
// socket. Twice the largest reply a link carries (160 MiB, a 100 MB read in
// base64 with room): a hub that reads one while the next is ready keeps its
// pace, and a hub that reads slowly, or not at all, holds no more of the
// person's memory than that, whatever it asks for.
inline constexpr std::size_t kMaxHeldReplies = 320u << 20;
// A reply this small is always held: its request's effect is done, and the
// answer saying so is never lost to the bound.
inline constexpr std::size_t kSmallReply = 64u << 10;

// The room one link has for replies it holds (see kMaxHeldReplies). Once half
// of it is taken (one of the largest replies) the link is behind: it takes no
// more of its hub's requests until its hub has read them. A reply of a request
// that was already running when the room filled does not wait in memory: it is
// answered with an error saying the link is behind, which its caller may ask
// again after.
// Thread safety: any thread.
class ReplyRoom {
  struct State;

 public:
  // Bytes taken from a room until destroyed.
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
    Held& operator=(Held&& o) noexcept;
    ~Held();

   private:
    friend class ReplyRoom;
    Held(std::shared_ptr<State> s, std::size_t n) : s_(std::move(s)), n_(n) {}
    std::shared_ptr<State> s_;
    std::size_t n_ = 0;
  };

  explicit ReplyRoom(std::size_t limit = kMaxHeldReplies);
  // Room for a reply of `bytes`: always for one up to kSmallReply, else only
  // while it fits the bound.
  std::optional<Held> take(std::size_t bytes);
  // Whether half the room is taken.
  bool behind() const;
  // Completes once the link is no longer behind; a cancelled wait throws.
  boost::asio::awaitable<void> caught_up();
  std::size_t held() const;
  std::size_t limit() const;

 private:
  std::shared_ptr<State> s_;
};

// The error a reply that found no room is answered with.
std::string behind_error(std::size_t reply_bytes, std::size_t held, std::size_t limit);

// Over every link of the process (test views): the bytes of replies held, and
// the links that take no requests until their hub reads.
std::size_t reply_bytes_held();
std::size_t links_held_back();
// Counts a link held back while it lives.
struct HeldBack {
  HeldBack();
  ~HeldBack();
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;
};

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
  std::shared_ptr<link::State> http;             // survives the attempts of one task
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

}  // namespace tavik::link
