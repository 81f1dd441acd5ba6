/*
 * Keeps the account's event stream open and feeds its hints to the dispatcher over the scope's
 * bus. Each attempt sends the request, announces the connection, then publishes decoded hints
 * until the stream ends, and its outcome tells the supervisor whether and how soon to try again.
 * The supervised stream and the dispatcher run side by side on one strand, and the end of one ends
 * the other.
 */
#include "desktop-core/sync/hint_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/timeout.h"
#include "base/json/json.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/sync/hint_dispatch.h"

namespace desktop_core::sync::global_sse {

namespace asio = boost::asio;
using sync::connectivity::AttemptOutcome;

asio::awaitable<AttemptOutcome> attempt(StreamEnv env, std::shared_ptr<scope::AccountScope> s,
                                        sync::connectivity::StreamHealth& health) {
  auto& clock = *env.clock;
  const auto start = clock.now();
  // A reconnect or a change of the network racing the account's close must not
  // open a stream that holds the account's token after sign-out.
  auto closing = [&s] { return s->identity_token().is_cancelled() || !s->is_current(); };
  if (closing()) co_return AttemptOutcome::kStop;
  ApiRequest req = ApiRequest::get(kPath);
  req.accept_event_stream();
  auto sent = co_await net::request::send(env.net, s, req);
  // Asked again because the account may have closed while the send was suspended.
  if (sent.ok() && closing()) {
    // Closed before the stop is told: the account's close waits for this task.
    co_await sent.value().close();
    co_return AttemptOutcome::kStop;
  }
  if (!sent.ok()) {
    const Error& e = sent.error();
    // An authentication refusal ends the stream for good and is not counted as a failed attempt;
    // other errors are counted and retried.
    bool auth = e.category == ErrorCategory::kAuth;
    if (!auth) {
      std::lock_guard lk(health.m);
      ++health.failed_attempts;
    }
    log(LogLevel::kInfo, kTarget, "hint stream: {}", e.message);
    co_return auth ? AttemptOutcome::kStop : AttemptOutcome::kRetryLater;
  }
  net::http::Response response = std::move(sent.value());
  {
    std::lock_guard lk(health.m);
    auto now = clock.now();
    report_connected(health, s->kernel()->deps.telemetry.get(), "hints", whole_ms(now - start), std::nullopt, now);
  }
  // Goes out before any hint of this connection, so the dispatcher catches up on what changed
  // while no stream was open.
  s->bus().publish(new_uuid_string(), bus::HintsConnected{});
  SseDecoder decoder;
  for (;;) {
    auto chunk = co_await next_frames(response, decoder, health, clock);
    if (chunk.end == ChunkEnd::kIdle) {
      log(LogLevel::kInfo, kTarget, "hint stream: no frame for {}s", kIdleLimit.count());
      co_return AttemptOutcome::kReconnect;
    }
    if (chunk.end == ChunkEnd::kOverflow) {
      log(LogLevel::kInfo, kTarget, "hint stream: a line or event over {} bytes", kMaxFrameBytes);
      // The server would send the same again: the delay keeps growing.
      co_return AttemptOutcome::kRetryLater;
    }
    if (chunk.end == ChunkEnd::kEnded || chunk.end == ChunkEnd::kFailed) co_return AttemptOutcome::kReconnect;
    // The frames live in the decoder, so they must be used up before the next read.
    for (auto& frame : chunk.frames) {
      auto* ev = std::get_if<SseEvent>(&frame);
      // Comments carry no hint, but their bytes have already stamped the activity and restarted
      // the idle limit.
      if (!ev) continue;
      auto hint = base::json::parse_value(ev->data);
      if (!hint.ok()) continue;
      // An event with id "42" travels as "hint-42", and the dispatcher reuses that label for the
      // finished turn it publishes.
      std::string label = ev->id ? "hint-" + *ev->id : new_uuid_string();
      s->bus().publish(std::move(label), bus::HintReceived{std::move(hint.value())});
    }
  }
}

namespace {

asio::awaitable<void> supervised(StreamEnv env, std::shared_ptr<scope::AccountScope> s) {
  // Shared by all attempts, so the failure count lasts from one to the next; the callback's copy
  // keeps it alive for `attempt`, which takes only a reference.
  auto health = std::make_shared<sync::connectivity::StreamHealth>();
  sync::connectivity::Attempt one = [env, s, health]() { return attempt(env, s, *health); };
  auto rx = s->kernel()->connectivity.subscribe();
  co_await sync::connectivity::supervise(std::move(rx), *env.clock, std::move(one));
}

asio::awaitable<void> both(StreamEnv env, std::shared_ptr<scope::AccountScope> s, bus::Receiver listener) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr first;
  try {
    auto stream = supervised(env, s);
    auto dispatch = sync::run_hint_dispatch(s, std::move(listener));
    // The first side to end normally cancels the other. If one throws, the other runs on; only
    // when both have thrown does the catch below unwrap the first exception for the caller.
    co_await (std::move(stream) || std::move(dispatch));
    co_return;
  } catch (const asio::multiple_exceptions& e) {
    first = e.first_exception();
  }
  std::rethrow_exception(first);
}

}  // namespace

asio::awaitable<void> run(StreamEnv env, std::shared_ptr<scope::AccountScope> s, bus::Receiver listener) {
  auto ex = co_await asio::this_coro::executor;
  auto race = both(std::move(env), std::move(s), std::move(listener));
  // The strand keeps the two sides from running at the same moment, even on an executor with
  // several threads.
  co_await base::async::run_on(asio::make_strand(ex), std::move(race));
}

}  // namespace desktop_core::sync::global_sse
