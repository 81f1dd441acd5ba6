/*
 * Follows one session's event stream until its turn ends and publishes the previews on the way.
 * run_turn_stream fills a shared StreamState and races the supervised attempts against the
 * cancellation token. Each attempt runs through counted_attempt, which limits the failures, into
 * one_connection, which sends the request, decodes the frames and applies them. The state outlives
 * a connection, so a reconnect goes on from the last event id with the collected text intact.
 * After the race the stream is released, the reply recorded and the conversation touched.
 */
#include "desktop-core/sync/turn_stream.h"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/timeout.h"
#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/path_segment.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/sync/sync_tasks.h"

namespace desktop_core::sync {

namespace asio = boost::asio;
namespace u = turn_update;
using sync::connectivity::AttemptOutcome;
using nlohmann::json;

void publish_preview(ReplyTiming& timing, TurnStreams& table, scope::AccountScope& s, const std::string& session_id,
                     StreamingPreview preview, Instant now) {
  {
    std::lock_guard lk(timing.m);
    // Set once per stream; without a start time there is nothing to measure from.
    if (timing.start && !timing.first_after) timing.first_after = now - *timing.start;
  }
  // The table is served first, while the preview is still whole; the event then takes it by move.
  table.set_preview(session_id, preview);
  s.emit_next([&](uint64_t rev) {
    return ui_events::UiEventItem::for_conversation(rev, "session:" + session_id,
                                                    ui_events::UiEventKind::kPreviewSnapshot, std::move(preview));
  });
}

namespace {

// Shared by all attempts of one stream. turn_m guards turn, while health and timing bring their
// own mutexes; none of these is held across a co_await, since the coroutine could resume on
// another thread.
struct StreamState {
  std::string workspace_id;
  std::string session_id;
  std::string conv;
  std::mutex turn_m;
  TurnState turn;
  std::atomic<uint32_t> failures{0};
  sync::connectivity::StreamHealth health;
  ReplyTiming timing;
};

// An absent agent, or a member that is not a string, gives an empty text, so the preview's sender
// is then blank.
std::string text_of(const std::optional<json>& v, const char* key) {
  if (!v || !v->is_object()) return {};
  auto it = v->find(key);
  return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
}

asio::awaitable<AttemptOutcome> one_connection(sync::StreamEnv env, std::shared_ptr<scope::AccountScope> s,
                                               std::shared_ptr<StreamState> st) {
  auto& clock = *env.clock;
  auto segment = path_segment(st->session_id);
  if (!segment.ok()) {
    log(LogLevel::kInfo, kSyncTarget, "turn stream for {}: {}", st->session_id, segment.error().to_string());
    // A retry would use the same session id, so the attempt stops for good.
    co_return AttemptOutcome::kStop;
  }
  ApiRequest req = ApiRequest::get("/api/app/sessions/" + *segment + "/events");
  req.workspace_id = st->workspace_id;
  req.accept_event_stream();
  {
    std::optional<uint64_t> since;
    {
      std::lock_guard lk(st->turn_m);
      since = st->turn.last_seq;
    }
    bool first_try;
    {
      std::lock_guard lk(st->timing.m);
      // Despite its name this only says that the turn's start time is known; the failure count in
      // the next condition is what limits the wait to the time before any failed attempt.
      first_try = st->timing.start.has_value();
    }
    if (first_try && st->failures.load() == 0) req.query.emplace_back("wait", "1");
    // After events up to 41 the reconnect asks for since=41; a stream that has seen no numbered
    // event leaves the parameter out.
    if (since) req.query.emplace_back("since", std::to_string(*since));
  }
  const auto started = clock.now();
  auto sent = co_await net::request::send(env.net, s, req);
  if (!sent.ok()) {
    const Error& e = sent.error();
    bool network = e.category == ErrorCategory::kNetwork;
    if (network) {
      std::lock_guard lk(st->health.m);
      ++st->health.failed_attempts;
    }
    log(LogLevel::kInfo, kSyncTarget, "turn stream for {}: {}", st->session_id, e.to_string());
    // Only a network error is worth another attempt; any other refusal ends the stream.
    co_return network ? AttemptOutcome::kRetryLater : AttemptOutcome::kStop;
  }
  net::http::Response response = std::move(sent.value());
  {
    std::lock_guard lk(st->health.m);
    auto now = clock.now();
    sync::report_connected(st->health, s->kernel()->deps.telemetry.get(), "turn",
                               sync::whole_ms(now - started), st->workspace_id, now);
  }
  auto ws = s->entered_workspace(st->workspace_id);
  if (!ws) co_return AttemptOutcome::kStop;
  // The table belongs to the workspace, so ws has to stay in scope as long as the loop uses this
  // reference.
  auto& table = *ws->turn_streams;
  sync::SseDecoder decoder;
  for (;;) {
    auto chunk = co_await sync::next_frames(response, decoder, st->health, clock);
    if (chunk.end == sync::ChunkEnd::kIdle || chunk.end == sync::ChunkEnd::kFailed)
      co_return AttemptOutcome::kReconnect;
    if (chunk.end == sync::ChunkEnd::kOverflow) {
      log(LogLevel::kInfo, kSyncTarget, "turn stream for {}: a line or event over {} bytes", st->session_id,
          sync::kMaxFrameBytes);
      // The server would send the same again: the delay keeps growing.
      co_return AttemptOutcome::kRetryLater;
    }
    if (chunk.end == sync::ChunkEnd::kEnded) co_return AttemptOutcome::kStop;
    for (auto& frame : chunk.frames) {
      auto* ev = std::get_if<sync::SseEvent>(&frame);
      if (!ev) continue;
      auto now = clock.now();
      TurnUpdate up;
      {
        // The lock covers the state change only; publishing below works on the returned update
        // without it.
        std::lock_guard lk(st->turn_m);
        up = apply_turn_event(st->turn, ev->event, ev->id, ev->data, now);
      }
      if (auto* p = std::get_if<u::Preview>(&up)) {
        publish_preview(st->timing, table, *s, st->session_id, std::move(p->preview), now);
        continue;
      }
      auto* err = std::get_if<u::Error>(&up);
      bool done = std::holds_alternative<u::Done>(up);
      if (err) warn(kSyncTarget, "turn stream error: code={} message={}", err->code, err->message);
      // Stage, request, buffered and ignored updates publish nothing here. Buffered text comes out
      // through the flush after the last frame of the chunk.
      if (!err && !done) continue;
      {
        std::lock_guard lk(st->timing.m);
        if (st->timing.start) {
          st->timing.outcome = err ? "error" : "done";
          st->timing.done_after = now - *st->timing.start;
        }
      }
      co_return AttemptOutcome::kStop;
    }
    // Sends what the rate limit held back, once per chunk. If a first chunk brings three deltas of
    // one message within 100 ms, the first is published at once and the other two come out
    // together here.
    auto now = clock.now();
    std::optional<StreamingPreview> pending;
    {
      std::lock_guard lk(st->turn_m);
      pending = flush_turn_preview(st->turn, now);
    }
    if (pending) publish_preview(st->timing, table, *s, st->session_id, std::move(*pending), now);
  }
}

asio::awaitable<AttemptOutcome> counted_attempt(sync::StreamEnv env, std::shared_ptr<scope::AccountScope> s,
                                                std::shared_ptr<StreamState> st) {
  auto outcome = co_await one_connection(env, s, st);
  if (outcome == AttemptOutcome::kStop) co_return outcome;
  // fetch_add returns the count before this failure: the first five failures read 0 to 4 and may
  // retry, the sixth reads 5 and stops. The count is never reset, so a connection that worked for
  // a while does not earn new attempts.
  if (st->failures.fetch_add(1) >= kTurnAttemptsBeforeGivingUp) {
    log(LogLevel::kInfo, kSyncTarget, "turn stream for {}: given up", st->session_id);
    co_return AttemptOutcome::kStop;
  }
  co_return outcome;
}

asio::awaitable<void> supervised_or_cancelled(sync::StreamEnv env, std::shared_ptr<scope::AccountScope> s,
                                              std::shared_ptr<StreamState> st, base::async::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr first;
  try {
    sync::connectivity::Attempt one = [env, s, st]() { return counted_attempt(env, s, st); };
    auto rx = s->kernel()->connectivity.subscribe();
    auto stream = sync::connectivity::supervise(std::move(rx), *env.clock, std::move(one));
    auto cancelled = token.cancelled();
    // The side that finishes first cancels the other. If both throw, the operator wraps the two in
    // multiple_exceptions, and the first is rethrown below so that callers see an ordinary
    // exception.
    co_await (std::move(cancelled) || std::move(stream));
    co_return;
  } catch (const asio::multiple_exceptions& e) {
    first = e.first_exception();
  }
  std::rethrow_exception(first);
}

void record_reply(scope::AccountScope& s, StreamState& st) {
  std::optional<Instant> start;
  std::optional<std::string> outcome;
  std::optional<base::Clock::Duration> done_after, first_after;
  {
    std::lock_guard lk(st.timing.m);
    // Taking the start out makes the record a one-time matter: a second call finds none and
    // returns.
    start = std::exchange(st.timing.start, std::nullopt);
    outcome = st.timing.outcome;
    done_after = st.timing.done_after;
    first_after = st.timing.first_after;
  }
  if (!start) return;
  auto telemetry = s.kernel()->deps.telemetry;
  json props = json::object();
  props["surface"] = "agent";
  props["streamed"] = first_after.has_value();
  props["workspace_id"] = st.workspace_id;
  // Checked before the outcome: a conversation no longer shown counts as left, even if its turn
  // did finish.
  if (!messages::window_views(s).shown_streams().count(st.conv)) {
    props["outcome"] = "left";
  } else if (done_after) {
    props["outcome"] = outcome.value_or("done");
    props["done_ms"] = sync::whole_ms(*done_after);
    if (first_after) props["first_ms"] = sync::whole_ms(*first_after);
  } else {
    // Still shown but without an end, as after a cancel or the last failed attempt: no event is
    // sent.
    return;
  }
  if (telemetry) telemetry->capture("agent_reply_observed", std::move(props));
}

}  // namespace

asio::awaitable<void> run_turn_stream(sync::StreamEnv env, std::shared_ptr<scope::AccountScope> s,
                                      TurnStreamArgs args) {
  auto st = std::make_shared<StreamState>();
  st->workspace_id = args.workspace_id;
  st->session_id = args.session_id;
  st->conv = "session:" + args.session_id;
  // May be empty; the stream then runs as usual but records no reply.
  st->timing.start = args.start;
  auto agent = co_await conversation_agent(s, st->workspace_id, st->conv);
  {
    std::lock_guard lk(st->turn_m);
    st->turn.sender_id = text_of(agent, "id");
    st->turn.sender_name = text_of(agent, "name");
    st->turn.stage = "working";
  }
  auto ex = co_await asio::this_coro::executor;
  auto race = supervised_or_cancelled(env, s, st, args.token);
  // The strand keeps the two sides of the race from running at the same time, even on an executor
  // with several threads.
  co_await base::async::run_on(asio::make_strand(ex), std::move(race));

  // However the stream ended by itself or by its own token.
  if (auto ws = s->entered_workspace(st->workspace_id)) {
    ws->turn_streams->release(st->session_id, args.token);
    std::lock_guard lk(ws->live_streams->m);
    // If the session still has a stream in the table after the release, such as one started in the
    // meantime, its live key has to stay.
    if (!ws->turn_streams->contains(st->session_id)) ws->live_streams->keys.erase(st->conv);
  }
  record_reply(*s, *st);
  messages::touch_conversation(s, st->workspace_id, st->conv, 2);
}

}  // namespace desktop_core::sync
