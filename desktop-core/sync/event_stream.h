#pragma once
// What the hint stream and the turn streams share: one connection's body read
// chunk by chunk, each wait bounded by the idle limit, decoded into frames.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/net/request.h"
#include "desktop-core/sync/connectivity.h"
#include "desktop-core/sync/sse_decoder.h"

namespace desktop_core::sync {

inline constexpr std::chrono::seconds kIdleLimit{30};

// Everything a stream task uses besides the scope.
struct StreamEnv {
  net::request::Env net;
  std::shared_ptr<base::Clock> clock;  // the idle limit and the timings
};

enum class ChunkEnd { kFrames, kIdle, kEnded, kFailed, kOverflow };

struct ChunkRead {
  ChunkEnd end = ChunkEnd::kFrames;
  std::span<const SseFrame> frames;  // with kFrames, possibly none; valid until the next read
};

// The next chunk of `response` (stamping the health record's activity) and the
// frames it completes; or why the connection is over.
boost::asio::awaitable<ChunkRead> next_frames(net::http::Response& response, SseDecoder& decoder,
                                              sync::connectivity::StreamHealth& health, base::Clock& clock);

}  // namespace desktop_core::sync
