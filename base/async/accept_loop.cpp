/*
 * Limits how many connections may wait at once and runs the coroutine that accepts new ones. The
 * room keeps each close callback in a map under a rising id, so the first entry is the one that
 * has waited longest. A mutex guards that map, and seats share ownership of it with the room, so a
 * seat may outlive its room. The accept loop does not touch the room: it sorts out accept errors
 * and hands each good socket to its caller.
 */
#include "base/async/accept_loop.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async {

namespace asio = boost::asio;
using asio::ip::tcp;

std::size_t waiting_cap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  // A soft limit of 4096 gives 2048, cut to 1024; 256 gives 128; 20 gives 10, raised to 16.
  return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 2), 16, 1024);
}

struct WaitingRoom::State {
  std::mutex mu;
  std::map<std::uint64_t, std::function<void()>> waiting;  // by arrival
  std::uint64_t next = 0;
  std::size_t cap = 0;

  void leave(std::uint64_t id) {
    std::lock_guard lk(mu);
    waiting.erase(id);
  }
};

// A cap of 0 becomes 1, so eviction needs at least two entries and the newcomer, with the highest
// id, is not the one evicted.
WaitingRoom::WaitingRoom(std::size_t cap) : state_(std::make_shared<State>()) { state_->cap = std::max<std::size_t>(cap, 1); }
WaitingRoom::~WaitingRoom() = default;

WaitingRoom::Seat::Seat(Seat&& o) noexcept : state_(std::move(o.state_)), id_(o.id_), alive_(std::move(o.alive_)) {}
WaitingRoom::Seat& WaitingRoom::Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    leave();
    state_ = std::move(o.state_);
    id_ = o.id_;
    alive_ = std::move(o.alive_);
  }
  return *this;
}
WaitingRoom::Seat::~Seat() { leave(); }

void WaitingRoom::Seat::leave() {
  alive_.reset();
  // Moving `state_` out makes a second call do nothing. After an eviction the id is no longer in
  // the map, and erasing it has no effect.
  if (auto s = std::move(state_)) s->leave(id_);
}

WaitingRoom::Seat WaitingRoom::enter(std::function<void()> close) {
  std::function<void()> evict;
  Seat seat;
  {
    std::lock_guard lk(state_->mu);
    seat.id_ = ++state_->next;
    state_->waiting.emplace(seat.id_, std::move(close));
    if (state_->waiting.size() > state_->cap) {
      evict = std::move(state_->waiting.begin()->second);
      state_->waiting.erase(state_->waiting.begin());
    }
  }
  seat.state_ = state_;
  // Called after the lock is released: the mutex is not recursive, so a callback that reached
  // `leave()` or `waiting()` would deadlock under it.
  if (evict) evict();
  return seat;
}

std::size_t WaitingRoom::waiting() const {
  std::lock_guard lk(state_->mu);
  return state_->waiting.size();
}

std::size_t WaitingRoom::cap() const { return state_->cap; }

namespace {

constexpr std::chrono::milliseconds kBackoff{100};

// Errors that say the listener itself is gone or was never one; every other
// failure is about one connection or a passing shortage.
bool listener_broken(const boost::system::error_code& ec) {
  // The values below are errno numbers; in another category the same number means something else.
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<base::Result<void>> accept_loop(tcp::acceptor& acceptor, std::function<asio::any_io_executor()> executor_for,
                                               std::function<void(tcp::socket)> on_socket,
                                               std::function<bool()> stopped) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    if (stopped()) co_return base::ok();
    auto [ec, sock] = co_await acceptor.async_accept(executor_for(), asio::as_tuple(asio::use_awaitable));
    // `stopped()` may have turned true during the wait; a socket accepted meanwhile is closed when
    // `sock` is destroyed.
    if (ec == asio::error::operation_aborted || stopped()) co_return base::ok();
    if (ec) {
      if (listener_broken(ec)) co_return base::sys_error(ec.value(), "accept");
      if (ec == asio::error::connection_aborted) continue;
      // Out of descriptors or memory: the connection waits in the backlog, and
      // retrying at once would spin on it.
      backoff.expires_after(kBackoff);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    int fd = sock.native_handle();
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    on_socket(std::move(sock));
  }
}

}  // namespace base::async
