#pragma once
// What one hub link may hold of its replies, and the wait of a link behind on them.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace runner::hub_link {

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
    Held(Held&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)), kept_(o.kept_) {}
    Held& operator=(Held&& o) noexcept;
    ~Held();
    bool empty() const { return n_ == 0; }

   private:
    friend class ReplyRoom;
    Held(std::shared_ptr<State> s, std::size_t n, bool kept) : s_(std::move(s)), n_(n), kept_(kept) {}
    std::shared_ptr<State> s_;
    std::size_t n_ = 0;
    bool kept_ = false;
  };

  explicit ReplyRoom(std::size_t limit = kMaxHeldReplies);
  // Room for a reply of `bytes`: always for one up to kSmallReply, else only
  // while it fits the bound.
  std::optional<Held> take(std::size_t bytes);
  // Room for a copy of a sent reply kept for a second delivery of its
  // request: within the same bound, a quarter of it at most, and never
  // counted as the link being behind (its hub has read it).
  std::optional<Held> take_kept(std::size_t bytes);
  // Whether half the room is taken by replies not yet read.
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

}  // namespace runner::hub_link
