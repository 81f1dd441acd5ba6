/*
 * Counts the reply bytes a link holds against a limit, through move-only shares that give their
 * bytes back when destroyed. Taking a share raises the link's count and the process-wide one;
 * releasing it lowers both and wakes those waiting in caught_up. Kept copies count toward the
 * limit but not toward being behind.
 */
#include "runner/hub_link/reply_room.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/async/sync.h"

namespace runner::hub_link {

using boost::asio::awaitable;

namespace {
std::atomic<std::size_t> bytes_held_everywhere{0};
std::atomic<std::size_t> held_back_links{0};
}  // namespace

// Shared by the room and its shares, so a share may outlive the room and still return its bytes.
struct ReplyRoom::State {
  explicit State(std::size_t l) : limit(l) {}
  const std::size_t limit;
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> kept{0};  // of `held`; changed under `kept_mu`
  std::mutex kept_mu;
  base::async::Notify freed;
};

ReplyRoom::Held& ReplyRoom::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    // Takes over the old share and releases it at the end of this block, once the new one is in
    // place.
    Held gone(std::move(*this));
    s_ = std::move(o.s_);
    n_ = std::exchange(o.n_, 0);
    kept_ = o.kept_;
  }
  return *this;
}

ReplyRoom::Held::~Held() {
  // A share that was moved from or never filled has nothing to return.
  if (!s_ || n_ == 0) return;
  if (kept_) {
    std::lock_guard lock(s_->kept_mu);
    s_->kept -= n_;
  }
  s_->held -= n_;
  bytes_held_everywhere -= n_;
  s_->freed.notify_all();
}

ReplyRoom::ReplyRoom(std::size_t limit) : s_(std::make_shared<State>(limit)) {}

std::optional<ReplyRoom::Held> ReplyRoom::take(std::size_t bytes) {
  std::size_t now = s_->held.load();
  do {
    // Testing bytes against the limit first keeps the subtraction from wrapping. With a limit of
    // 320 MiB and 200 held, a reply of 160 is refused, since 200 > 160. Small replies skip the
    // test, so held can pass the limit.
    if (bytes > kSmallReply && (bytes > s_->limit || now > s_->limit - bytes)) return std::nullopt;
  } while (!s_->held.compare_exchange_weak(now, now + bytes));
  bytes_held_everywhere += bytes;
  return Held(s_, bytes, false);
}

std::optional<ReplyRoom::Held> ReplyRoom::take_kept(std::size_t bytes) {
  std::lock_guard lock(s_->kept_mu);
  // No exemption for small copies here: with a limit of 320 MiB, kept copies stop at 80.
  if (bytes > s_->limit / 4 || s_->kept.load() > s_->limit / 4 - bytes) return std::nullopt;
  std::size_t now = s_->held.load();
  do {
    if (bytes > s_->limit || now > s_->limit - bytes) return std::nullopt;
  } while (!s_->held.compare_exchange_weak(now, now + bytes));
  s_->kept += bytes;
  bytes_held_everywhere += bytes;
  return Held(s_, bytes, true);
}

bool ReplyRoom::behind() const {
  const std::size_t held = s_->held.load(), kept = s_->kept.load();
  // The two counters are loaded separately, so min keeps the difference from wrapping below zero.
  // With 200 MiB held, 60 of it kept, 140 are unread: under 160, not behind.
  return held - std::min(held, kept) >= s_->limit / 2;
}

awaitable<void> ReplyRoom::caught_up() {
  for (;;) {
    // Read before the test, so that a release between the test and the wait is not missed.
    std::uint64_t seen = s_->freed.generation();
    if (!behind()) co_return;
    co_await s_->freed.notified_since(seen);
  }
}

std::size_t ReplyRoom::held() const { return s_->held.load(); }
std::size_t ReplyRoom::limit() const { return s_->limit; }

std::string behind_error(std::size_t reply_bytes, std::size_t held, std::size_t limit) {
  return fmt::format(
      "the link is behind: its hub has not read {} bytes of replies (at most {} are held), so this reply of {} "
      "bytes was not kept; ask again once the hub has read them",
      held, limit, reply_bytes);
}

std::size_t reply_bytes_held() { return bytes_held_everywhere.load(); }
std::size_t links_held_back() { return held_back_links.load(); }
HeldBack::HeldBack() { ++held_back_links; }
HeldBack::~HeldBack() { --held_back_links; }

}  // namespace runner::hub_link
