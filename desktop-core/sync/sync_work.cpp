/*
 * Connects the sync port to the coroutines that do the work, adding the stored environment where a
 * stream needs it. Each method awaits its callee, so it finishes only when that work does, and an
 * exception from the callee reaches the caller.
 */
#include "desktop-core/sync/sync_work.h"

#include "desktop-core/sync/hint_stream.h"
#include "desktop-core/sync/sync_tasks.h"
#include "desktop-core/sync/turn_stream.h"

namespace desktop_core::sync {

namespace asio = boost::asio;

asio::awaitable<void> StreamSyncWork::hint_stream(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener) {
  co_await sync::global_sse::run(env_, std::move(s), std::move(listener));
}

asio::awaitable<void> StreamSyncWork::refresh_inbox(std::shared_ptr<scope::AccountScope> s,
                                                    const std::string& workspace_id) {
  // Calling an empty std::function throws std::bad_function_call, so this test must precede the
  // call.
  if (!refresh_inbox_) co_return;
  co_await refresh_inbox_(std::move(s), workspace_id);
}

asio::awaitable<void> StreamSyncWork::session_sync(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                                   std::string stream_key, std::string) {
  // The callee takes the stream id before the workspace id, the reverse of this method. Both are
  // strings, so the compiler would not notice a swap.
  co_await resume_running_session(std::move(s), std::move(stream_key), std::move(workspace_id));
}

asio::awaitable<void> StreamSyncWork::turn_stream(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                                  std::string session_id,
                                                  std::optional<std::chrono::steady_clock::time_point> sent_at,
                                                  base::async::CancellationToken stream_token) {
  TurnStreamArgs args{std::move(workspace_id), std::move(session_id), sent_at, std::move(stream_token)};
  co_await run_turn_stream(env_, std::move(s), std::move(args));
}

}  // namespace desktop_core::sync
