#pragma once
// The kernel's sync port filled with the real streams: the hint stream and its
// dispatcher, the session check and the turn streams. The inbox refresh pass
// belongs to the inbox module and comes in as a hook; without one a refresh
// request does nothing.
#include <functional>
#include <memory>
#include <string>

#include "desktop-core/messages/inbox_tasks.h"
#include "desktop-core/sync/event_stream.h"

namespace desktop_core::sync {

// One pass over a space's inbox pages.
using InboxRefreshHook =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<scope::AccountScope>, const std::string&)>;

class StreamSyncWork final : public ports::SyncWork {
 public:
  StreamSyncWork(sync::StreamEnv env, InboxRefreshHook refresh_inbox = {})
      : env_(std::move(env)), refresh_inbox_(std::move(refresh_inbox)) {}

  boost::asio::awaitable<void> hint_stream(std::shared_ptr<scope::AccountScope> scope,
                                           bus::Receiver listener) override;
  boost::asio::awaitable<void> refresh_inbox(std::shared_ptr<scope::AccountScope> scope,
                                             const std::string& workspace_id) override;
  boost::asio::awaitable<void> session_sync(std::shared_ptr<scope::AccountScope> scope, std::string workspace_id,
                                            std::string stream_key, std::string session_id) override;
  boost::asio::awaitable<void> turn_stream(std::shared_ptr<scope::AccountScope> scope, std::string workspace_id,
                                           std::string session_id,
                                           std::optional<std::chrono::steady_clock::time_point> sent_at,
                                           base::async::CancellationToken stream_token) override;

 private:
  sync::StreamEnv env_;
  InboxRefreshHook refresh_inbox_;
};

}  // namespace desktop_core::sync
