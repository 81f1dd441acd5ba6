#pragma once
// Cancellation token tree.
//
// A `CancellationToken` is a shared flag: `cancel()` sets it for good and
// wakes every `co_await token.cancelled()`. `child()` makes a token that is
// cancelled with its parent (and its parent's parent...) but can also be
// cancelled alone. `cancelled()` consumes nothing, so it races other waits
// safely: `co_await (token.cancelled() || rx.ready())`.
//
// Thread safety: all members may be called from any thread. Lock order:
// a parent's lock is never held while a child's is taken.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace base::async {

class CancellationToken {
 public:
  CancellationToken();
  // Cancelled when this one is (at once if it already is).
  CancellationToken child() const;

  void cancel() const;
  bool is_cancelled() const;
  // Completes when the token is cancelled. Throws `system_error(operation_aborted)`
  // when the wait itself is cancelled.
  boost::asio::awaitable<void> cancelled() const;
  // The same token (not merely the same state of cancellation).
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.s_ == b.s_; }

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base::async
