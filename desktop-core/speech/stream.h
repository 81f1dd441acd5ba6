#pragma once
// The live transcription of one realtime recording: a stream request to the
// web API, a WebSocket (ws or wss) to the address it answers, the pushed audio
// forwarded as binary messages of at most 32,000 bytes, the finish message once
// the recording is finished, and the server's final text (or a failure).
//
// Server messages are bounded: a message over 1 MiB closes the connection,
// and a text that is not a JSON object ends the run. The connect window (6 s
// from the recording's start) and the final-answer window (5 s from the finish
// request) bound the waits; the caller cancels the run by dropping its task.
//
// The proxy settings of the desktop's HTTP clients apply: through an HTTP
// proxy the WebSocket rides a CONNECT tunnel (TLS inside it for wss), and a
// proxy that refuses, cannot be reached or has an unusable address fails the
// connect like any other transport failure, within the same connect window.
//
// Beast and Asio's TLS stay inside stream.cpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/clock.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/net/request.h"
#include "desktop-core/speech/module.h"

namespace desktop_core::speech::stream {

inline constexpr size_t kPieceBytes = 32'000;
inline constexpr size_t kMaxServerMessage = 1 << 20;
inline constexpr std::chrono::seconds kConnectWindow{6};
inline constexpr std::chrono::seconds kFinalWindow{5};
// The proxy's answer to CONNECT: status line and headers.
inline constexpr size_t kMaxProxyAnswerHead = 16 * 1024;

struct StreamEnv {
  net::request::Env requests;
  std::shared_ptr<base::Clock> clock;
  // The test CA for wss, besides the system store.
  std::optional<std::filesystem::path> extra_ca_file;
  // Read at each run; none: `net::http::proxy_from_environment`.
  std::function<net::http::ProxySettings()> proxy_settings;
};

// What a run learnt for the report. Written by the run, read by its caller
// once the run ended or was dropped, hence the lock.
struct StreamFacts {
  std::mutex m;
  std::optional<uint64_t> ticket_ms;
  std::optional<uint64_t> ready_ms;
  std::optional<std::string> request_id;
};

// `call` carries the scope, the caller's trace id and the workspace; the run
// fills in the stream request. Runs on a strand (a task of its own).
boost::asio::awaitable<Outcome> run(StreamEnv env, Instant start, net::gateway::GatewayCall call,
                                    std::optional<std::string> language, std::shared_ptr<AudioFeed> feed,
                                    base::async::Receiver<std::string> audio, std::shared_ptr<StreamFacts> facts);

}  // namespace desktop_core::speech::stream
