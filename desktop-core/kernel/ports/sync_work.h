#pragma once
// The sync layer's work as the kernel holds it (`KernelDeps::sync`): the hint
// stream, the inbox refresh pass, the session sync and the turn stream, filled
// by `desktop-core/sync/` and started by the inbox and hint tasks of
// `desktop-core/messages/`.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.h"
#include "desktop-core/kernel/bus.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::ports {
// The sync layer's work, started by the inbox tasks.
class SyncWork {
 public:
  virtual ~SyncWork() = default;
  // The account's hint stream, until its work ends.
  virtual boost::asio::awaitable<void> hint_stream(std::shared_ptr<scope::AccountScope> scope,
                                                   bus::Receiver listener) = 0;
  // One pass over the space's inbox pages.
  virtual boost::asio::awaitable<void> refresh_inbox(std::shared_ptr<scope::AccountScope> scope,
                                                     const std::string& workspace_id) = 0;
  // Works out whether the session runs and starts its turn stream if so.
  virtual boost::asio::awaitable<void> session_sync(std::shared_ptr<scope::AccountScope> scope,
                                                    std::string workspace_id, std::string stream_key,
                                                    std::string session_id) = 0;
  // The session's event stream, until it ends or `stream_token` is cancelled.
  virtual boost::asio::awaitable<void> turn_stream(std::shared_ptr<scope::AccountScope> scope,
                                                   std::string workspace_id, std::string session_id,
                                                   std::optional<std::chrono::steady_clock::time_point> sent_at,
                                                   base::async::CancellationToken stream_token) = 0;
};
}  // namespace desktop_core::ports
