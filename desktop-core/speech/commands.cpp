/*
 * Carries out the speech commands of an account: reading what the server offers, recording live,
 * transcribing a finished file, and reporting how a recording ended. The live and the file path
 * both register a recording, race its work against being closed or losing its workspace, remove it
 * again and hand the outcome to settle_recording. That step records the analytics event and either
 * returns the failure or appends the text to the conversation's draft. The finish and cancel
 * commands arrive as separate calls and reach a running recording by its stream id, through the
 * module state all commands of the scope share.
 */
#include "desktop-core/speech/commands.h"

#include <random>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/async/task.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/json/write.h"
#include "base/json/member.h"
#include "base/utf8.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/speech/stream.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/kernel/ui_event.h"

namespace desktop_core::speech {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "desktop_core::speech";

// Times come from the kernel's clock, so ages and waits follow a virtual clock in tests.
std::shared_ptr<base::Clock> clock_of(const scope::AccountScope& s) { return s.kernel()->deps.clock; }

using base::json::member;

// ---- racing a recording's work against its cancellations ----

struct WorkSlot {
  std::mutex m;
  // Empty until the work has ended with a result or a failure; work that was aborted leaves it
  // empty.
  std::optional<Outcome> out;
};

// Runs the work and turns an exception into a failure outcome, so the race is woken however the
// work ends by itself.
asio::awaitable<void> run_work(asio::awaitable<Outcome> work, std::shared_ptr<WorkSlot> slot,
                               base::async::CancellationToken any) {
  Outcome o = SpeechFailure::cancelled();
  try {
    o = co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    // This is the abort of the task itself: the race has already been decided, so neither the slot
    // nor `any` is touched.
    if (e.code() == asio::error::operation_aborted) throw;
    o = SpeechFailure::network("speech_connection_closed", "the connection to the speech server failed", "network");
  } catch (const std::exception&) {
    o = SpeechFailure::network("speech_connection_closed", "the connection to the speech server failed", "network");
  }
  {
    std::lock_guard lk(slot->m);
    slot->out = std::move(o);
  }
  // Cancelled after the slot is filled, so a race woken by it finds the outcome there.
  any.cancel();
}

asio::awaitable<void> relay(base::async::CancellationToken from, base::async::CancellationToken to) {
  co_await from.cancelled();
  to.cancel();
}

// The server refused the account's token: nothing the recording waits for can
// come any more, so it ends with the refusal. (The identity token also goes
// with the scope; the workspace's token ends the recording then.)
asio::awaitable<void> end_on_refusal(base::async::CancellationToken identity,
                                     std::weak_ptr<scope::AccountScope> weak, std::shared_ptr<Recording> rec) {
  // Only a weak pointer is held during the wait, so this task does not keep the scope alive.
  co_await identity.cancelled();
  auto scope = weak.lock();
  // The identity token can also end while the account still has its token; that is no refusal, and
  // the recording is left to its other endings.
  if (!scope || scope->has_token()) co_return;
  Error refused =
      Error::with_category(ErrorCategory::kAuth, "reauth_required", "account requires re-authentication", false);
  close_stream(*rec, SpeechFailure::from_request_error(std::move(refused)));
}

// Aborts the racing tasks on every way out; the dropped work abandons what it waits on.
struct RaceTasks {
  std::vector<base::async::Task> tasks;
  // Runs on each co_return of the race and also when the race itself is dropped.
  ~RaceTasks() {
    for (auto& t : tasks) t.abort();
  }
};

size_t random_branch() {
  // One generator per thread needs no lock. Both bounds are included, so the result is 0, 1 or 2.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, 2)(gen);
}

// The first of: the recording closed, the workspace left, the work ended. When
// several are ready, the branches are tried from a random one.
asio::awaitable<Outcome> race_recording(std::shared_ptr<scope::AccountScope> scope, std::shared_ptr<Recording> rec,
                                        base::async::CancellationToken ws_token, asio::awaitable<Outcome> work) {
  // Closed at registration (a cancel that came first): nothing is sent.
  if (rec->token.is_cancelled()) {
    // `work` has not been started at this point and is simply dropped. The recording's own reason
    // wins over a plain cancellation when it has one.
    std::optional<SpeechFailure> f = rec->take_outcome();
    if (f) co_return std::move(*f);
    co_return SpeechFailure::cancelled();
  }
  auto ex = co_await asio::this_coro::executor;
  // The one token the race waits on; the work and both relays cancel it.
  base::async::CancellationToken any;
  // Shared with the work's task, which may outlast this frame for a moment after its abort.
  auto slot = std::make_shared<WorkSlot>();
  RaceTasks race;
  race.tasks.push_back(base::async::spawn(ex, run_work(std::move(work), slot, any)));
  race.tasks.push_back(base::async::spawn(ex, relay(rec->token, any)));
  race.tasks.push_back(base::async::spawn(ex, relay(ws_token, any)));
  // This one does not cancel `any` itself. It closes the recording, and the race learns of it
  // through the recording's token.
  race.tasks.push_back(base::async::spawn(ex, end_on_refusal(scope->identity_token(), scope, rec)));
  co_await any.cancelled();
  // From a start of 2 the order is 2, 0, 1. Without the random start, one kind of ending would win
  // each time two are ready together.
  size_t first = random_branch();
  for (size_t i = 0; i < 3; ++i) {
    size_t b = (first + i) % 3;
    if (b == 0 && rec->token.is_cancelled()) {
      std::optional<SpeechFailure> f = rec->take_outcome();
      if (f) co_return std::move(*f);
      co_return SpeechFailure::cancelled();
    }
    if (b == 1 && ws_token.is_cancelled()) co_return SpeechFailure::cancelled();
    if (b == 2) {
      std::lock_guard lk(slot->m);
      // The slot is still empty when a token woke the race, and the loop goes on to the next
      // branch.
      if (slot->out) co_return std::move(*slot->out);
    }
  }
  // Whatever cancels `any` leaves one of the three branches ready, so this only closes the loop.
  co_return SpeechFailure::cancelled();
}

// ---- capabilities ----

bool enabled(const json& caps) {
  // A missing member or one that is not a boolean counts as off; the string "true" does too.
  const json* e = member(caps, "enabled");
  return e && e->is_boolean() && e->get<bool>();
}

asio::awaitable<Result<json>> read_capabilities(SpeechEnv env, std::shared_ptr<scope::AccountScope> scope,
                                                std::optional<std::string> trace_id, std::string workspace_id) {
  net::gateway::GatewayCall call;
  call.scope = std::move(scope);
  call.trace_id = std::move(trace_id);
  call.method = "GET";
  call.path = "/api/app/speech/capabilities";
  call.workspace_id = std::move(workspace_id);
  co_return co_await net::gateway::request_json(env.requests, std::move(call));
}

asio::awaitable<void> refresh_capabilities(SpeechEnv env, std::shared_ptr<scope::AccountScope> scope,
                                           std::optional<std::string> trace_id, std::string workspace_id) {
  Result<json> read = co_await read_capabilities(env, scope, std::move(trace_id), workspace_id);
  // A failed read keeps what is stored and announces nothing.
  if (!read) co_return;
  module_of(*scope)->store_capabilities(workspace_id, std::move(*read), clock_of(*scope)->now());
  // Announced after the store, so a window that asks again on this event gets the new value.
  scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::module_changed(rev, "speech", workspace_id); });
}

// Marks speech as off at once and says so, without waiting for the server. For the live transport
// the capabilities are then read again, which announces a second time if the read succeeds.
void turn_off(const SpeechEnv& env, const std::shared_ptr<scope::AccountScope>& scope, const CallerContext& caller,
              const std::string& workspace_id, bool realtime) {
  module_of(*scope)->turn_off(workspace_id, realtime, clock_of(*scope)->now());
  scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::module_changed(rev, "speech", workspace_id); });
  // The refresh runs under the scope's token, since it may still be reading after the command that
  // caused it has answered.
  if (realtime)
    scope->spawn(scope->cancel_token(), refresh_capabilities(env, scope, caller.traceId, workspace_id));
}

// ---- analytics ----

void record_event(const scope::AccountScope& scope, const std::string& name, json properties) {
  auto telemetry = scope.kernel()->deps.telemetry;
  if (!telemetry) return;
  // Analytics must not break a command: an exception is logged and the caller goes on.
  try {
    telemetry->capture(name, std::move(properties));
  } catch (const std::exception& e) {
    warn(kLogTarget, "{} not recorded: {}", name, e.what());
  }
}

// ---- the draft ----

json draft_value(const DraftRecord& d) {
  // Gives the interface a fixed shape: `quote`, `reply_to` and each entity's `id` are present as
  // null where the record's JSON leaves them out.
  json v = base::json::to_value(d);
  if (!v.contains("quote")) v["quote"] = nullptr;
  if (!v.contains("reply_to")) v["reply_to"] = nullptr;
  if (v.contains("entities") && v["entities"].is_array())
    for (auto& e : v["entities"])
      if (e.is_object() && !e.contains("id")) e["id"] = nullptr;
  return v;
}

Error scope_changed() {
  return Error::with_category(ErrorCategory::kConflict, "speech_scope_changed",
                              "the recording's conversation is no longer shown", false);
}

// ---- the file upload ----

bool header_name_ok(std::string_view n) {
  // Accepts the characters HTTP allows in a header name. An empty name or one with a space, such
  // as `X Name`, is refused.
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}
// Refuses control characters other than the tab, so a value cannot carry a line break into the
// request. The loop reads unsigned bytes on purpose: as a signed char, the byte 0xC3 would be
// negative and count as a control character.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// With a status the server did answer and the failure counts as the server's; without one it
// counts as the network's.
SpeechFailure upload_failed(std::optional<uint16_t> status) {
  if (status)
    return SpeechFailure::network("speech_upload_failed", "the speech server gave an unexpected answer", "server",
                                  status);
  return SpeechFailure::network("speech_upload_failed", "the connection to the speech server failed", "network");
}

// Owns everything the upload needs, because the work runs as its own task.
struct FileJob {
  SpeechEnv env;
  std::shared_ptr<scope::AccountScope> scope;
  std::optional<std::string> trace_id;
  std::string workspace_id;
  std::string mime_type;
  std::string audio;
  std::optional<std::string> language;
  // Shared with the command, which reads it after the race to tell whether the upload or the
  // transcription was under way.
  std::shared_ptr<std::atomic<bool>> transcribing;
};

// Works in three steps: ask the server for an upload slot, PUT the audio to the address it names,
// then ask for the transcript of that upload. The first and last request carry the same client
// request id, and the answer has to repeat it.
asio::awaitable<Outcome> upload_and_transcribe(FileJob job) {
  std::string client_request_id = base::crypto::uuid_v4();
  // Taken now, because the audio is moved into the PUT request further down.
  uint64_t size = job.audio.size();
  net::gateway::GatewayCall slot_call;
  slot_call.scope = job.scope;
  slot_call.trace_id = job.trace_id;
  slot_call.method = "POST";
  slot_call.path = "/api/app/speech/uploads";
  slot_call.workspace_id = job.workspace_id;
  slot_call.body = json{{"client_request_id", client_request_id}, {"mime_type", job.mime_type}, {"size", size}};
  Result<json> slot = co_await net::gateway::request_json(job.env.requests, std::move(slot_call));
  if (!slot) co_return SpeechFailure::from_request_error(std::move(slot).error());
  // Both pointers look into `slot`, which must stay untouched: the id is read again after the
  // upload.
  const json* upload_id = member(*slot, "upload_id");
  const json* upload_url = member(*slot, "upload_url");
  if (!upload_id || !upload_id->is_string() || !upload_url || !upload_url->is_string())
    co_return SpeechFailure::unexpected_answer("speech_invalid_upload");

  net::http::Request put;
  put.method = "PUT";
  put.url = upload_url->get<std::string>();
  // The headers are optional and entries that are not strings are skipped. One malformed name or
  // value ends the whole upload before anything is sent to that address.
  if (const json* headers = member(*slot, "headers"); headers && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      const std::string& text = value.get_ref<const std::string&>();
      if (!header_name_ok(name) || !header_value_ok(text)) co_return upload_failed(std::nullopt);
      put.headers.emplace_back(name, text);
    }
  }
  put.body = std::move(job.audio);
  // The PUT goes out through a client of its own, not through the account's request layer, so only
  // the slot's headers are added here. The configured options apply except for the total time,
  // which is set to 60 seconds.
  net::http::ClientOptions options = job.env.upload_options;
  options.total_timeout = 60s;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<net::http::Client> client = net::http::Client::make(ex, options);
  auto sent = co_await client->send(std::move(put));
  if (!sent) co_return upload_failed(std::nullopt);
  uint16_t status = sent.value().status();
  // Any 2xx counts as stored, 204 included; 304 is a failure and keeps its status for the event.
  if (status < 200 || status > 299) co_return upload_failed(status);

  // Set before the request, so a failure or cancellation from here on is reported as `transcribe`.
  job.transcribing->store(true);
  ApiRequest req = ApiRequest::post("/api/app/speech/transcriptions");
  req.workspace_id = job.workspace_id;
  req.timeout = 50s;
  if (job.trace_id) req.header("x-request-id", *job.trace_id);
  json body{{"client_request_id", client_request_id}, {"upload_id", upload_id->get<std::string>()}};
  if (job.language) body["language"] = *job.language;
  req.body = body.dump();
  auto answer = co_await net::request::send(job.env.requests, job.scope, req);
  if (!answer) co_return SpeechFailure::from_request_error(std::move(answer).error());
  Result<json> parsed = co_await net::request::read_json(answer.value(), "");
  if (!parsed || !parsed->is_object()) co_return SpeechFailure::unexpected_answer("speech_invalid_transcript");
  const json* echoed = member(*parsed, "client_request_id");
  const json* text = member(*parsed, "text");
  // Stays empty when `text` is missing or not a string, so the one check below covers these cases
  // and a blank transcript alike.
  std::string_view trimmed;
  if (text && text->is_string()) trimmed = base::utf8::trim(text->get_ref<const std::string&>());
  if (!echoed || !echoed->is_string() || echoed->get_ref<const std::string&>() != client_request_id ||
      trimmed.empty())
    co_return SpeechFailure::unexpected_answer("speech_invalid_transcript");
  // `trimmed` looks into `parsed`, which ends with this coroutine, so the text is copied out.
  co_return std::string(trimmed);
}

// What the commands read first, in order; the first error rejects.
struct Common {
  std::string workspace_id;
  std::string conv_stream_id;
  std::string stream_id;
};
Result<Common> read_common(const json& params) {
  Common c;
  auto ws = required_str(params, "workspaceId");
  if (!ws) return std::move(ws).error();
  auto conv = required_str(params, "convStreamId");
  if (!conv) return std::move(conv).error();
  auto sid = stream_id_param(params);
  if (!sid) return std::move(sid).error();
  c.workspace_id = std::move(*ws);
  c.conv_stream_id = std::move(*conv);
  c.stream_id = std::move(*sid);
  return c;
}

// Returns the parameter if it is one of the allowed texts. Missing, not a string and unknown are
// refused alike: a `transport` of "usb" gives "`transport` is not one of realtime, file".
Result<std::string> one_of(const json& params, std::string_view name, std::initializer_list<std::string_view> allowed) {
  const json* v = member(params, name);
  if (v && v->is_string())
    for (auto a : allowed)
      if (v->get_ref<const std::string&>() == a) return std::string(a);
  std::string list;
  for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
  return Error::validation("invalid_parameter", fmt::format("`{}` is not one of {}", name, list));
}

}  // namespace

// The module is kept as state of the scope, so the commands of one account see the same recordings
// and stored capabilities.
std::shared_ptr<SpeechModule> module_of(scope::AccountScope& scope) {
  return scope.state<SpeechModule>([&] { return std::make_shared<SpeechModule>(clock_of(scope)); });
}

Value get_capabilities(SpeechEnv env, ports::ModuleCall call) {
  auto ws = required_str(call.params, "workspaceId");
  if (!ws) co_return std::move(ws).error();
  auto m = module_of(*call.scope);
  if (std::optional<SpeechModule::StoredCapabilities> stored = m->capabilities(*ws)) {
    // A stored answer that says enabled is used whatever its age; turn_off() is what replaces it
    // when the server refuses.
    if (enabled(stored->value)) co_return std::move(stored->value);
    auto age = std::chrono::duration_cast<std::chrono::seconds>(m->clock()->now() - stored->read_at);
    // An answer that says off is trusted for five minutes. The age is cut to whole seconds: 299.9
    // s counts as 299 and is still used, 300 s leads to a new read.
    if (age.count() < 300) co_return std::move(stored->value);
  }
  Result<json> read = co_await read_capabilities(env, call.scope, call.trace_id, *ws);
  // A failed read answers null instead of an error and stores nothing, so the next call may try
  // again.
  if (!read) co_return json(nullptr);
  m->store_capabilities(*ws, *read, m->clock()->now());
  co_return std::move(*read);
}

// Stays open for the whole recording: the caller gets the updated draft or the failure once the
// speech has ended. Audio comes in meanwhile through the feed.
Value start(SpeechEnv env, ports::ModuleCall call) {
  CallerContext caller = call.context.value_or(CallerContext{});
  auto common = read_common(call.params);
  if (!common) co_return std::move(common).error();
  auto entered = call.scope->activate_workspace(caller.windowId, common->workspace_id);
  if (!entered) co_return std::move(entered).error();
  std::shared_ptr<scope::EnteredWorkspace> ws = *entered;
  auto m = module_of(*call.scope);
  // The feed has two ends: `feed` is shared with the registered recording, and `audio` is moved
  // into the stream that sends it.
  NewFeed fresh = make_feed();
  std::shared_ptr<AudioFeed> feed = fresh.feed;
  // Registered before any request, so that a finish or cancel can find the recording while the
  // connection is still being made.
  auto registered = m->register_recording(common->stream_id, caller.windowId, feed);
  if (!registered) co_return std::move(registered).error();
  std::shared_ptr<Recording> rec = *registered;
  RecordingReport report;
  report.transport = "realtime";
  std::optional<std::string> language = language_param(call.params);

  stream::StreamEnv senv{env.requests, clock_of(*call.scope), env.extra_ca_file, env.proxy_settings};
  net::gateway::GatewayCall gcall;
  gcall.scope = call.scope;
  gcall.trace_id = caller.traceId;
  gcall.workspace_id = common->workspace_id;
  auto facts = std::make_shared<stream::StreamFacts>();
  // Nothing runs yet: the work starts when the race spawns it, and not at all if the recording was
  // closed by then.
  asio::awaitable<Outcome> work = stream::run(senv, rec->started_at, std::move(gcall), std::move(language), feed,
                                              std::move(fresh.audio), facts);
  base::async::CancellationToken ws_token = ws->cancel_token;
  Outcome outcome = co_await race_recording(call.scope, rec, std::move(ws_token), std::move(work));
  // Done for every outcome and before the draft is written, so a later finish for this id is told
  // that nothing is running.
  m->remove_recording(common->stream_id);

  {
    // The race aborts its tasks without joining them, so the stream may still hold these facts.
    std::lock_guard lk(facts->m);
    report.ticket_ms = facts->ticket_ms;
    report.ready_ms = facts->ready_ms;
    report.request_id = facts->request_id;
  }
  // Not ready yet means it ended while connecting; after that, a requested finish separates
  // `finish` from `stream`.
  report.stage = !report.ready_ms ? "connect" : feed->finishing.load() ? "finish" : "stream";
  // The feed counts bytes; dividing by the bytes of one millisecond gives the length of the audio.
  report.duration_ms = feed->accepted_bytes.load() / kBytesPerMs;
  report.max_backlog_ms = feed->peak_backlog_bytes.load() / kBytesPerMs;
  report.finish_requested_at = feed->finish_watch.get();
  co_return co_await settle_recording(std::move(env), std::move(outcome), std::move(caller), call.scope,
                                      std::move(common->workspace_id), std::move(common->conv_stream_id),
                                      std::move(report));
}

Value finish(ports::ModuleCall call) {
  auto sid = stream_id_param(call.params);
  if (!sid) co_return std::move(sid).error();
  auto m = module_of(*call.scope);
  std::shared_ptr<Recording> rec = m->recording(*sid);
  // No error: the recording may have ended by itself just before the user stopped it.
  if (!rec) co_return json{{"finishing", false}};
  // A file recording is registered without a feed. There is nothing to finish then, and the answer
  // is the same.
  if (rec->feed) {
    // Exactly the minimum is enough. With less, the recording is closed as too short and the
    // server is not asked to finish it.
    if (rec->feed->accepted_bytes.load() >= kMinFinishBytes) request_finish(*rec->feed, m->clock()->now());
    else close_stream(*rec, SpeechFailure::too_short());
  }
  co_return json{{"finishing", true}};
}

Value cancel(ports::ModuleCall call) {
  auto sid = stream_id_param(call.params);
  if (!sid) co_return std::move(sid).error();
  std::optional<std::string> why;
  // The reason is optional, and one that is not a string counts as not given.
  if (const json* w = member(call.params, "why"); w && w->is_string()) why = w->get<std::string>();
  module_of(*call.scope)->cancel(*sid, std::move(why));
  // The answer does not depend on whether the recording was known: a cancel may come before its
  // start, which race_recording checks for first.
  co_return json{{"cancelled", true}};
}

Value transcribe_file(SpeechEnv env, ports::ModuleCall call) {
  CallerContext caller = call.context.value_or(CallerContext{});
  auto common = read_common(call.params);
  if (!common) co_return std::move(common).error();
  auto mime = required_str(call.params, "mimeType");
  if (!mime) co_return std::move(mime).error();
  std::string_view media = *mime;
  // Drops the parameters of the type: `audio/webm; codecs=opus` becomes `audio/webm`. Without a
  // semicolon the whole text is kept.
  media = base::utf8::trim(media.substr(0, media.find(';')));
  auto data = required_str(call.params, "data");
  if (!data) co_return std::move(data).error();
  auto decoded = base::base64::decode(*data);
  // Bad data is refused before the workspace is activated and a recording registered, so there is
  // nothing to undo.
  if (!decoded) co_return errors::invalid_audio_data(decoded.error());
  // A missing duration becomes 0 and is treated as too short below.
  uint64_t duration_ms = whole_number(call.params, "durationMs").value_or(0);

  auto entered = call.scope->activate_workspace(caller.windowId, common->workspace_id);
  if (!entered) co_return std::move(entered).error();
  std::shared_ptr<scope::EnteredWorkspace> ws = *entered;
  auto m = module_of(*call.scope);
  // No feed, since the audio is already complete; the recording exists so that it can be
  // cancelled.
  auto registered = m->register_recording(common->stream_id, caller.windowId, nullptr);
  if (!registered) co_return std::move(registered).error();
  std::shared_ptr<Recording> rec = *registered;
  RecordingReport report;
  report.transport = "file";
  report.stage = "upload";
  report.duration_ms = duration_ms;
  // The user is already waiting, so the time to the result counts from here.
  report.finish_requested_at = m->clock()->now();
  std::optional<std::string> language = language_param(call.params);

  // Stands when the recording is under a second: 999 ms is refused without a request, 1000 ms is
  // uploaded.
  Outcome outcome = SpeechFailure::too_short();
  if (duration_ms >= 1000) {
    FileJob job{env,   call.scope, caller.traceId, common->workspace_id, std::string(media), std::move(*decoded),
                language, std::make_shared<std::atomic<bool>>(false)};
    // The flag has to be copied out here, because `job` is moved into the work two lines on.
    auto transcribing = job.transcribing;
    base::async::CancellationToken ws_token = ws->cancel_token;
    asio::awaitable<Outcome> work = upload_and_transcribe(std::move(job));
    outcome = co_await race_recording(call.scope, rec, std::move(ws_token), std::move(work));
    if (transcribing->load()) report.stage = "transcribe";
  }
  m->remove_recording(common->stream_id);
  co_return co_await settle_recording(std::move(env), std::move(outcome), std::move(caller), call.scope,
                                      std::move(common->workspace_id), std::move(common->conv_stream_id),
                                      std::move(report));
}

// The common end of both transports. A failure is recorded as cancelled or failed and returned; a
// text goes to the draft first and is recorded as completed only when that worked.
Value settle_recording(SpeechEnv env, Outcome outcome, CallerContext caller, std::shared_ptr<scope::AccountScope> scope,
                       std::string workspace_id, std::string conv_stream_id, RecordingReport report) {
  json props{{"surface", std::string(conversation_kind(conv_stream_id))},
             {"workspace_id", workspace_id},
             {"transport", report.transport},
             {"duration_ms", report.duration_ms.value_or(0)}};
  if (report.transport == "realtime") props["preconnect"] = "cold";
  if (report.request_id) props["request_id"] = *report.request_id;
  if (report.ticket_ms) props["ticket_ms"] = *report.ticket_ms;
  if (report.max_backlog_ms) props["max_backlog_ms"] = *report.max_backlog_ms;
  std::optional<uint64_t> wait_ms;
  // Measured before the draft is written, so the wait does not include that write.
  if (report.finish_requested_at) wait_ms = whole_ms(clock_of(*scope)->now() - *report.finish_requested_at);

  if (auto* failure = std::get_if<SpeechFailure>(&outcome)) {
    const SpeechFailure& f = *failure;
    // Running out of credits is also published on the bus, for listeners beyond this command. The
    // message needs a trace id, so a new one is made when the caller has none.
    if (f.error.category == ErrorCategory::kQuota)
      scope->bus().publish(caller.traceId.empty() ? new_uuid_string() : caller.traceId,
                           bus::SpeechRefusedForCredits{workspace_id});
    if (f.error.code == "speech_disabled") turn_off(env, scope, caller, workspace_id, report.transport == "realtime");
    // The user's own cancel is tested first, so it is not counted as a failure even if it carries
    // a reason. A failure with neither is returned without an event.
    if (f.user_cancelled) {
      props["stage"] = report.stage;
      if (wait_ms) props["wait_ms"] = *wait_ms;
      record_event(*scope, "voice_input_cancelled", std::move(props));
    } else if (f.reason) {
      // A stage named by the failure itself is preferred to the one the command worked out.
      props["stage"] = f.stage.value_or(report.stage);
      props["reason"] = *f.reason;
      if (f.server_code) props["error_code"] = *f.server_code;
      if (f.status) props["status"] = *f.status;
      record_event(*scope, "voice_input_failed", std::move(props));
    }
    co_return f.error;
  }
  std::string text = std::get<std::string>(std::move(outcome));
  Result<json> written = co_await append_to_draft(scope, caller.windowId, workspace_id, conv_stream_id, std::move(text));
  // If the text could not be placed, the caller gets that error and no completed event is
  // recorded.
  if (!written) co_return std::move(written).error();
  // A completed recording reports 0 when no finish was asked for; a cancelled one leaves the field
  // out.
  props["wait_ms"] = wait_ms.value_or(0);
  if (report.ready_ms) props["ready_ms"] = *report.ready_ms;
  record_event(*scope, "voice_input_completed", std::move(props));
  co_return std::move(*written);
}

// Adds the text on a line of its own at the end of the conversation's stored draft, provided the
// window still shows that conversation.
Value append_to_draft(std::shared_ptr<scope::AccountScope> scope, std::string window_id, std::string workspace_id,
                      std::string conv_stream_id, std::string text) {
  // Time has passed since the recording began. The account, the window's workspace and the shown
  // conversation are checked again, so the text does not land in a draft the user has left.
  if (!scope->is_current()) co_return scope_changed();
  std::optional<std::string> shown_ws = scope->workspace_of_window(window_id);
  if (!shown_ws || *shown_ws != workspace_id) co_return scope_changed();
  if (!messages::window_views(*scope).is_shown(window_id, conv_stream_id)) co_return scope_changed();
  // The draft operations work on the SQLite store itself; with any other store behind the port the
  // command ends with an error.
  auto* sqlite = dynamic_cast<storage::SqliteAccountStore*>(scope->store().get());
  if (!sqlite)
    co_return Error::with_category(ErrorCategory::kInternal, "module_unavailable",
                                   "the message store is not available in this core", false);
  storage::Store store = sqlite->store();
  auto stored = co_await storage::read_draft(store, conv_stream_id);
  if (!stored) co_return std::move(stored).error();
  DraftRecord d;
  if (stored->value) {
    // The stored record is the base, so its quote, reply and entities survive the new text.
    d = std::move(*stored->value);
  } else {
    d.conv_stream_id = conv_stream_id;
    d.workspace_id = workspace_id;
  }
  std::string_view addition = base::utf8::trim(text);
  // A line break is added only where one is needed: "Hi" and "there" give "Hi\nthere", "Hi\n" gets
  // no second break, and an empty draft becomes just "there".
  if (!d.text.empty() && d.text.back() != '\n') d.text.push_back('\n');
  d.text.append(addition);
  d.updated_at = static_cast<int64_t>(clock_of(*scope)->epoch_ms());
  auto saved = co_await storage::save_draft(store, std::move(d));
  if (!saved) co_return std::move(saved).error();
  // Both events follow the successful save, so a window that reads the draft on them finds the new
  // text.
  scope->emit_next([&](uint64_t r) {
    return ui_events::UiEventItem::for_conversation(r, conv_stream_id, ui_events::UiEventKind::kDraftChanged);
  });
  scope->emit_next([&](uint64_t r) { return ui_events::UiEventItem::inbox_updated(r, workspace_id); });
  json draft = saved->value ? draft_value(*saved->value) : json(nullptr);
  co_return json{{"draft", std::move(draft)}};
}

// Records an analytics event from what the caller says about a recording. It touches neither the
// registered recordings nor the draft.
Value report(std::shared_ptr<scope::AccountScope> scope, CallerContext, nlohmann::json params) {
  auto ws = required_str(params, "workspaceId");
  if (!ws) co_return std::move(ws).error();
  auto conv = required_str(params, "convStreamId");
  if (!conv) co_return std::move(conv).error();
  auto transport = one_of(params, "transport", {"realtime", "file"});
  if (!transport) co_return std::move(transport).error();
  auto stage = one_of(params, "stage", {"record", "validate", "upload"});
  if (!stage) co_return std::move(stage).error();
  json props{{"surface", std::string(conversation_kind(*conv))},
             {"workspace_id", *ws},
             {"transport", *transport},
             {"stage", *stage}};
  if (auto d = whole_number(params, "durationMs")) props["duration_ms"] = *d;
  const json* reason = member(params, "reason");
  std::string event = "voice_input_cancelled";
  // A reason makes it a failure and has to be one of the listed ones. Without one, or with null,
  // it counts as cancelled, and only then is `waitMs` read.
  if (reason && !reason->is_null()) {
    auto r = one_of(params, "reason", {"permission_denied", "recorder_error", "interrupted", "too_short", "too_large"});
    if (!r) co_return std::move(r).error();
    props["reason"] = *r;
    event = "voice_input_failed";
  } else if (auto w = whole_number(params, "waitMs")) {
    props["wait_ms"] = *w;
  }
  record_event(*scope, event, std::move(props));
  co_return json{{"reported", true}};
}

}  // namespace desktop_core::speech
