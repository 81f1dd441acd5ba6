#pragma once
// Unbounded multi-producer single-consumer channel, and a one-shot channel.
//
//   auto [tx, rx] = base::async::channel<Cmd>();
//   tx.send(cmd);                        // never blocks; false once the receiver is gone or closed
//   while (auto cmd = co_await rx.recv()) ...   // nullopt: closed and drained
//
// Messages from one sender arrive in the order sent. The channel is closed
// when every `Sender` is gone or the receiver calls `close()`; messages sent
// before that are still delivered.
//
// Racing: `recv()` consumes a message when it completes, and an Asio `||`
// discards the result of a loser, so a raced `recv()` can lose a message.
// Race `ready()` instead (it consumes nothing) and then call `try_recv()`.
//
// Thread safety: `Sender` may be copied and used from any thread. One task at
// a time uses the `Receiver`.
//
// A receiver that waits on more than this channel hands it a `Doorbell`
// (`ring_on_send`), rung with every message and when the last sender goes.
// `resume_by` says how a send resumes a parked `recv` (see `base::detail::Resume`):
// `dispatch` suits a receiver whose senders hold no lock while sending, such as a
// socket writer fed from tasks on its own strand: it then writes from the sending task.
//
// The receiver takes the whole queue in one lock and then reads its own batch
// without locking, so senders and the receiver meet once per batch, not per message.
// The queue and the batch are vectors that swap, each keeping its room (up to
// `kKeptRoom` messages): a steady stream of messages allocates nothing. Whether
// there is news (a message queued, or the end) is also kept in an atomic, so a
// receiver that looks and finds nothing takes no lock: a runner looks at its
// channels once more after every message before it parks.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/waiter.h"

namespace base::async {

class Doorbell;
namespace detail {
// Rings `bell` with its resumption added to `w`, resumed as `how` says when set
// (doorbell.cpp: keeps Asio's executor headers out of this one).
void ring_doorbell(Doorbell& bell, base::detail::Wakeups& w, std::optional<base::detail::Resume> how);

// A drained batch keeps its room for the next unless a burst made it larger than this.
inline constexpr size_t kKeptRoom = 1024;

template <typename T>
struct ChannelState {
  std::mutex m;
  std::vector<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;
  std::optional<base::detail::Waiter> waiter;
  std::shared_ptr<Doorbell> bell;
  std::optional<base::detail::Resume> bell_resume;  // the bell's own way when unset
  // Offered a message sent while nothing is queued, outside the lock (see `take_directly`).
  std::shared_ptr<const std::function<bool(T&)>> direct;
  base::detail::Resume resume = base::detail::Resume::post;

  // `!queue.empty() || ended_locked()`, stored after every change under `m`; read
  // without it, a false may be stale only for a send that rings after it.
  std::atomic<bool> news{true};

  bool ended_locked() const { return closed || senders == 0; }
  void note_locked() { news.store(!queue.empty() || ended_locked(), std::memory_order_release); }
  void wake_locked(base::detail::Wakeups& w) {
    if (waiter) {
      waiter->wake_locked(w);
      waiter.reset();
    }
    if (bell) ring_doorbell(*bell, w, bell_resume);
  }
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    ++s_->senders;
    s_->note_locked();
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`; false (and `value` dropped) when the receiver is gone or closed.
  bool send(T value) const {
    if (!s_) return false;
    std::shared_ptr<const std::function<bool(T&)>> direct;
    {
      base::detail::Wakeups w;
      std::lock_guard lk(s_->m);
      if (s_->closed || !s_->receiver_alive) return false;
      if (!s_->direct || !s_->queue.empty()) return queue_locked(std::move(value), w);
      direct = s_->direct;
    }
    // Nothing queued that it could overtake: the receiver may take it here and now.
    if ((*direct)(value)) return true;
    base::detail::Wakeups w;
    std::lock_guard lk(s_->m);
    if (s_->closed || !s_->receiver_alive) return false;
    return queue_locked(std::move(value), w);
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->closed || !s_->receiver_alive;
  }
  void reset() {
    if (!s_) return;
    {
      base::detail::Wakeups w;
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) {
        s_->note_locked();
        s_->wake_locked(w);
      }
    }
    s_.reset();
  }

 private:
  bool queue_locked(T&& value, base::detail::Wakeups& w) const {
    s_->queue.push_back(std::move(value));
    s_->news.store(true, std::memory_order_release);
    s_->wake_locked(w);
    return true;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), batch_(std::move(o.batch_)), next_(o.next_) {
    o.batch_.clear();
    o.next_ = 0;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    release();
    s_ = std::move(o.s_);
    batch_ = std::move(o.batch_);
    next_ = o.next_;
    o.batch_.clear();
    o.next_ = 0;
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next message, or nullopt once the channel is closed and drained.
  // Throws `system_error(operation_aborted)` when the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (!batch_.empty()) co_return take_front();
      {
        std::lock_guard lk(s_->m);
        if (!s_->queue.empty()) {
          batch_.swap(s_->queue);
          s_->note_locked();
        } else if (s_->ended_locked()) {
          co_return std::nullopt;
        }
      }
      if (!batch_.empty()) co_return take_front();
      co_await ready();
      // Woken, but asked to stop meanwhile: leave the message for the next reader.
      if (co_await base::detail::cancellation_requested()) base::detail::throw_cancelled();
    }
  }

  // Completes when a message is waiting or the channel has ended; consumes nothing.
  boost::asio::awaitable<void> ready() {
    auto s = s_;
    std::optional<base::detail::Waiter> waiter;
    if (!batch_.empty()) co_return;
    {
      std::lock_guard lk(s->m);
      if (!s->queue.empty() || s->ended_locked()) co_return;
      waiter.emplace(s->m, std::weak_ptr<void>(s));
      waiter->set_resume(s->resume);
      s->waiter = *waiter;
      waiter->set_unlink([st = s.get()] { st->waiter.reset(); });
    }
    if (!co_await waiter->wait()) base::detail::throw_cancelled();
  }

  // A waiting message, without waiting.
  std::optional<T> try_recv() {
    if (batch_.empty() && !refill()) return std::nullopt;
    return take_front();
  }
  // True once closed (or every sender is gone) and nothing is left to read.
  bool is_finished() const {
    if (!batch_.empty()) return false;
    std::lock_guard lk(s_->m);
    return s_->queue.empty() && s_->ended_locked();
  }
  size_t size() const {
    std::lock_guard lk(s_->m);
    return batch_.size() - next_ + s_->queue.size();
  }
  // A message is waiting or the channel has finished: `size() || is_finished()`
  // under one lock, for a loop that asks both before each wait.
  bool has_news() const {
    if (!batch_.empty()) return true;
    return s_->news.load(std::memory_order_acquire);
  }
  // How a send resumes a parked wait; `post` until set.
  void resume_by(base::detail::Resume how) {
    std::lock_guard lk(s_->m);
    s_->resume = how;
  }
  // `bell` is rung after every send and when the last sender goes. `how`, when
  // given, is how this channel's rings resume the bell's parked wait (its own
  // way otherwise): `dispatch` only when no sender holds a lock while sending.
  void ring_on_send(std::shared_ptr<Doorbell> bell, std::optional<base::detail::Resume> how = std::nullopt) {
    std::lock_guard lk(s_->m);
    s_->bell = std::move(bell);
    s_->bell_resume = how;
  }
  // `take` is offered each message sent while none is queued, on the sender's
  // thread with no lock held, instead of queueing it; true when it took the
  // message, false to have it queued as usual (it stays unchanged then). So a
  // message it takes never overtakes one queued before it. For a receiver that
  // can take a message without waiting from where some of its senders run (it
  // checks that itself); the hook must not send on this channel. Empty stops it.
  void take_directly(std::function<bool(T&)> take) {
    std::shared_ptr<const std::function<bool(T&)>> dropped;  // freed outside the lock
    std::lock_guard lk(s_->m);
    dropped = std::move(s_->direct);
    if (take) s_->direct = std::make_shared<const std::function<bool(T&)>>(std::move(take));
  }
  // Refuses further sends; messages already queued can still be read.
  void close() {
    std::lock_guard lk(s_->m);
    s_->closed = true;
    s_->note_locked();
  }

 private:
  // Moves everything queued into the receiver's own batch; false when nothing was queued.
  bool refill() {
    if (!s_->news.load(std::memory_order_acquire)) return false;
    std::lock_guard lk(s_->m);
    if (s_->queue.empty()) return false;
    batch_.swap(s_->queue);  // `batch_` is empty, so the queue keeps its storage for the senders
    s_->note_locked();
    return true;
  }
  std::optional<T> take_front() {
    std::optional<T> v(std::move(batch_[next_++]));
    if (next_ == batch_.size()) {
      // Drained: empty again, its room kept for the next swap unless a burst made it large.
      if (batch_.capacity() > detail::kKeptRoom) std::vector<T>().swap(batch_);
      else batch_.clear();
      next_ = 0;
    }
    return v;
  }

  void release() {
    if (!s_) return;
    std::vector<T> dropped_batch = std::move(batch_), dropped;  // destroyed outside the lock
    batch_.clear();
    next_ = 0;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_alive = false;
      s_->closed = true;
      dropped.swap(s_->queue);
      s_->direct.reset();
      s_->note_locked();
    }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
  // Taken from the queue, read from `next_` without the lock; older than anything
  // queued. Empty whenever nothing of it is left to read.
  std::vector<T> batch_;
  size_t next_ = 0;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// One value, once: for replies. `OneshotReceiver::wait()` gives nullopt when
// the sender was dropped without sending; `send` is false when the receiver is gone.
template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  bool send(T value) {
    bool ok = tx_.send(std::move(value));
    tx_.reset();
    return ok;
  }
  bool is_closed() const { return tx_.is_closed(); }

 private:
  Sender<T> tx_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<std::optional<T>> wait() { co_return co_await rx_.recv(); }
  std::optional<T> try_take() { return rx_.try_recv(); }

 private:
  Receiver<T> rx_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>();
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace base::async
