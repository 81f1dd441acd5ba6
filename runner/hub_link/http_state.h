#pragma once
// What the HTTP long-poll link keeps across its attempts, and the synchronous
// work on it: messages cut into `part` frames, frames packed into bodies, the
// handling of a group the hub refused, and the request ids already seen.
//
// Thread safety: `pending`, `cursor`, `hub_max_body`, `next_group` and
// `single_frame` belong to the loops of one attempt (one task); `seen` is
// shared under `seen_mu`; `max_body_cap` is only ever lowered.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/channel.h"
#include "base/error.h"
#include "runner/hub_link/reply_room.h"
#include "runner/protocol/wire.h"

namespace runner::hub_link {

inline constexpr std::uint64_t kBodyFloor = 1024;
inline constexpr std::uint64_t kBodyCeiling = 262144;
inline constexpr std::size_t kFramesPerBatch = 500;
inline constexpr std::size_t kMaxQueuedWithoutReply = 2048;
inline constexpr std::size_t kSeenWindow = 1024;
// Bytes of events one link holds for a hub that takes them slowly; past it the
// oldest are let go, as for a link that fell behind the feed: the hub sees the
// gap in their sessions' numbers, and no session waits for the hub.
inline constexpr std::size_t kMaxHeldEventBytes = 32u << 20;

std::uint64_t clamp_body(std::uint64_t n);

struct QueuedFrame {
  std::string text;
  std::optional<std::string> reply_to;
  std::shared_ptr<const protocol::WireMsg> message;
  std::uint64_t group = 0;
  bool synthetic = false;
  std::uint8_t failures_500 = 0;
};

// What a request is answered with when brought again after its large reply
// could not be kept.
protocol::WireMsg answered_already(const std::string& id);

class Seen {
 public:
  struct New {};
  struct InProgress {};
  using Begin = std::variant<New, InProgress, protocol::WireMsg>;
  Begin begin(const std::string& id);
  // `room`: what a large reply kept for a second delivery takes of its
  // link's bound, given back when the window lets it go.
  void finish(const std::string& id, protocol::WireMsg reply, ReplyRoom::Held room = {});
  // Lets the oldest kept large reply go (its request is then answered as
  // answered already); false when none is kept.
  bool let_go_oldest_kept();
  // The request ran not at all (the link was busy): the hub's next delivery of
  // `id` runs it rather than getting that answer again.
  void forget(const std::string& id);

 private:
  struct Entry {
    std::optional<protocol::WireMsg> reply;
    ReplyRoom::Held room;
  };
  std::map<std::string, Entry> replies_;
  std::deque<std::string> order_;
};

struct State {
  State();
  std::optional<std::uint64_t> cursor;
  std::optional<std::uint64_t> hub_max_body;
  std::deque<QueuedFrame> pending;
  std::mutex seen_mu;
  Seen seen;
  base::async::Sender<protocol::WireMsg> outgoing_tx;
  base::async::Receiver<protocol::WireMsg> outgoing_rx;
  std::atomic<std::uint64_t> max_body_cap{kBodyCeiling};
  std::uint64_t next_group = 1;
  bool single_frame = false;
  // Requests of poll answers whose replies are not queued yet (an ended
  // attempt's requests may still finish on its strand).
  std::atomic<std::size_t> unanswered{0};

  // The replies this link holds (see ReplyRoom) and each one's share by its
  // request's id, given back once none of its frames is pending; under `held_mu`.
  ReplyRoom room;
  std::mutex held_mu;
  std::map<std::string, ReplyRoom::Held> held;
  void release_sent(const std::string& id);

  // Stores the smaller of the cap and `n`.
  void lower_cap(std::uint64_t n);
};

base::Result<std::vector<std::string>> encode(const protocol::WireMsg& msg, std::uint64_t max_body);
std::vector<std::string> batches(const std::vector<std::string>& frames, std::uint64_t max_body);
struct Batch {
  std::string body;
  std::size_t frames = 0;
};
Batch peek_batch(const std::deque<QueuedFrame>& pending, std::uint64_t max_body, std::size_t limit);
base::Result<void> push_pending(State& s, protocol::WireMsg msg, std::uint64_t max_body);
base::Result<void> reencode_front_group(State& s, std::uint64_t max_body);
base::Result<bool> reject_front_group(State& s, const std::string& url, const std::string& reason,
                                      std::uint64_t max_body);

}  // namespace runner::hub_link
