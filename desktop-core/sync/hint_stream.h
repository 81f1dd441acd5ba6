#pragma once
// The account's hint stream: GET /api/app/events held open and read as
// server-sent events; every decodable event is put on the scope's bus as
// `HintReceived`, every connection announced as `HintsConnected`. The
// "events" task runs it beside the hint dispatcher.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/kernel/bus.h"
#include "desktop-core/sync/connectivity.h"
#include "desktop-core/sync/event_stream.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::sync::global_sse {

inline constexpr const char* kPath = "/api/app/events";
inline constexpr const char* kTarget = "desktop_core::sync::global_sse";

// One connection, until it is lost (`Reconnect`), refused (`RetryLater`) or
// refused for the account (`Stop`).
boost::asio::awaitable<sync::connectivity::AttemptOutcome> attempt(StreamEnv env,
                                                                  std::shared_ptr<scope::AccountScope> scope,
                                                                  sync::connectivity::StreamHealth& health);

// The "events" task: the supervised stream and the dispatcher of `listener`,
// until either ends.
boost::asio::awaitable<void> run(StreamEnv env, std::shared_ptr<scope::AccountScope> scope, bus::Receiver listener);

}  // namespace desktop_core::sync::global_sse
