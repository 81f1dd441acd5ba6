/*
 * Reads one chunk of a streaming response under a time limit, stamps the health record and decodes
 * the bytes, or reports which way the connection ended.
 */
#include "desktop-core/sync/event_stream.h"

#include "base/async/timeout.h"

namespace desktop_core::sync {

namespace asio = boost::asio;

asio::awaitable<ChunkRead> next_frames(net::http::Response& response, SseDecoder& decoder,
                                       sync::connectivity::StreamHealth& health, base::Clock& clock) {
  auto read = response.read_some();
  auto got = co_await base::async::with_timeout(clock, kIdleLimit, std::move(read));
  if (!got) co_return ChunkRead{ChunkEnd::kIdle, {}};
  if (!got->ok()) co_return ChunkRead{ChunkEnd::kFailed, {}};
  if (got->value().empty()) co_return ChunkRead{ChunkEnd::kEnded, {}};
  {
    std::lock_guard lk(health.m);
    health.last_activity = clock.now();
  }
  auto frames = decoder.push(got->value());
  // Asked after the push, which returns nothing once over the bound: frames finished earlier in
  // that chunk are dropped too.
  if (decoder.overflowed()) co_return ChunkRead{ChunkEnd::kOverflow, {}};
  co_return ChunkRead{ChunkEnd::kFrames, frames};
}

}  // namespace desktop_core::sync
