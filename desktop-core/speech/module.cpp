/*
 * Tracks voice inputs from registration to removal and gives each bad ending one `SpeechFailure`
 * shape. Audio enters through `push_audio`, which charges it against the feed's limit and queues
 * it for the stream, until `request_finish` queues the empty chunk that marks the end. Cancels and
 * intake failures both go through `close_stream`, so whoever wakes on the token finds the cause
 * through `take_outcome`. A cancel that finds no recording waits in `pending_` until
 * `register_recording` picks it up.
 */
#include "desktop-core/speech/module.h"
#include "desktop-core/kernel/model/stream_id.h"

#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace desktop_core::speech {

namespace {

constexpr std::string_view kConnectionFailed = "the connection to the speech server failed";
constexpr std::string_view kUnexpectedAnswer = "the speech server gave an unexpected answer";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ---- failures ----

SpeechFailure SpeechFailure::cancelled() { return SpeechFailure{errors::speech_cancelled()}; }

// Matches the exact text, so an absent or unknown `why` gives a plain cancel with neither `reason`
// nor `user_cancelled`.
SpeechFailure SpeechFailure::cancelled_by(const std::optional<std::string>& why) {
  if (why && *why == "user") {
    SpeechFailure f = cancelled();
    f.user_cancelled = true;
    return f;
  }
  if (why && *why == "interrupted") {
    SpeechFailure f{Error::validation("speech_interrupted", "the microphone stopped")};
    f.reason = "interrupted";
    return f;
  }
  return cancelled();
}

SpeechFailure SpeechFailure::too_short() {
  SpeechFailure f{Error::validation("speech_too_short", "shorter than a second")};
  f.reason = "too_short";
  f.stage = "validate";
  return f;
}

SpeechFailure SpeechFailure::timeout() {
  return network("speech_timeout", "the speech server did not answer in time", "timeout");
}

SpeechFailure SpeechFailure::unexpected_answer(std::string code) {
  return network(std::move(code), std::string(kUnexpectedAnswer), "server");
}

// "speech_disabled" stays as it is, with reason "disabled"; a code without the "speech_" prefix
// becomes "speech_upstream_error", with reason "server". `server_code` gets the replaced code too.
SpeechFailure SpeechFailure::server_failure(std::string_view code) {
  std::string c = starts_with(code, "speech_") ? std::string(code) : std::string("speech_upstream_error");
  SpeechFailure f = network(c, "the speech server failed", std::string(reason_for_code(c)));
  f.server_code = std::move(c);
  return f;
}

SpeechFailure SpeechFailure::from_request_error(Error e) {
  SpeechFailure f{e};
  f.status = e.http_status;
  switch (e.category) {
    case ErrorCategory::kAuth:
      // `reason` stays empty here, so an auth failure is not reported.
      break;
    case ErrorCategory::kQuota:
      f.reason = "quota";
      break;
    case ErrorCategory::kRateLimit:
      f.reason = "busy";
      break;
    default:
      // These two codes count only in the network category; with another one they fall through to
      // `reason_for_code`, which answers "server".
      if (e.category == ErrorCategory::kNetwork && e.code == "request_timeout") f.reason = "timeout";
      else if (e.category == ErrorCategory::kNetwork && e.code == "desktop_offline") f.reason = "network";
      else f.reason = std::string(reason_for_code(e.code));
  }
  // Only a code that came in the server's answer is the server's own.
  bool from_server = e.http_status.has_value();
  // A quota failure keeps whatever code the server sent; the others keep theirs only with the
  // "speech_" prefix.
  if (from_server && (e.category == ErrorCategory::kQuota || starts_with(e.code, "speech_"))) f.server_code = e.code;
  return f;
}

SpeechFailure SpeechFailure::network(std::string code, std::string message, std::string reason,
                                     std::optional<uint16_t> status) {
  SpeechFailure f{Error::with_category(ErrorCategory::kNetwork, std::move(code), std::move(message), true)};
  f.error.http_status = status;
  f.status = status;
  f.reason = std::move(reason);
  return f;
}

std::string_view reason_for_code(std::string_view code) {
  if (code == "speech_disabled") return "disabled";
  if (code == "speech_no_speech") return "no_speech";
  if (code == "speech_rate_limited" || code == "speech_concurrency_limited") return "busy";
  if (code == "speech_audio_too_large") return "too_large";
  return "server";
}

// ---- feed and recording ----

void AudioFeed::lower_limit(uint64_t bytes) {
  // A failed exchange reloads `cur`, so the loop ends once this value is stored or another thread
  // has set one as low or lower.
  uint64_t cur = limit_bytes.load();
  while (bytes < cur && !limit_bytes.compare_exchange_weak(cur, bytes)) {
  }
}

NewFeed make_feed() {
  auto [tx, rx] = base::async::channel<std::string>();
  auto feed = std::make_shared<AudioFeed>();
  feed->audio = std::move(tx);
  return NewFeed{std::move(feed), std::move(rx)};
}

void request_finish(AudioFeed& feed, Instant now) {
  // The exchange lets one caller through. From then on `push_audio` drops new chunks, because it
  // tests the same flag.
  if (feed.finishing.exchange(true)) return;
  // Stamped before the marker is queued, so a stream that receives the marker already finds the
  // instant set.
  feed.finish_watch.set(now);
  (void)feed.audio.send(std::string());  // a closed queue: the stream has ended already
}

std::optional<SpeechFailure> Recording::take_outcome() {
  std::lock_guard lk(m_);
  std::optional<SpeechFailure> out = std::move(outcome_);
  // Moving from an optional leaves it engaged. Without the reset, `store_outcome` would keep
  // refusing and a second take would return a moved-from failure.
  outcome_.reset();
  return out;
}

bool Recording::store_outcome(SpeechFailure f) {
  std::lock_guard lk(m_);
  if (outcome_) return false;
  outcome_ = std::move(f);
  return true;
}

void close_stream(Recording& r, SpeechFailure f) {
  // The failure goes in before the token is cancelled; in the other order a woken waiter could
  // find the slot empty. A later close keeps the first failure while it is still in the slot.
  r.store_outcome(std::move(f));
  r.token.cancel();
}

uint64_t whole_ms(base::Clock::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// ---- the module ----

Result<std::shared_ptr<Recording>> SpeechModule::register_recording(const std::string& stream_id,
                                                                    const std::string& window_id,
                                                                    std::shared_ptr<AudioFeed> feed) {
  // Held from the duplicate check to the insertion. `cancel` takes the same lock, so it either
  // finds the recording or has already left its pending entry for the lookup below.
  std::lock_guard lk(recordings_m_);
  if (recordings_.count(stream_id))
    return Error::with_category(ErrorCategory::kConflict, "speech_stream_exists", "this recording already started",
                                false);
  auto r = std::make_shared<Recording>();
  r->window_id = window_id;
  r->started_at = clock_->now();
  r->feed = std::move(feed);
  {
    std::lock_guard pk(pending_m_);
    auto it = pending_.find(stream_id);
    if (it != pending_.end()) {
      // The recording is still registered and returned, with its token already cancelled, so the
      // caller has to end and remove it like any other.
      close_stream(*r, SpeechFailure::cancelled_by(it->second.why));
      pending_.erase(it);
    }
  }
  recordings_.emplace(stream_id, r);
  return r;
}

std::shared_ptr<Recording> SpeechModule::recording(std::string_view stream_id) const {
  std::lock_guard lk(recordings_m_);
  auto it = recordings_.find(stream_id);
  return it == recordings_.end() ? nullptr : it->second;
}

void SpeechModule::remove_recording(const std::string& stream_id) {
  // Locals are destroyed in reverse order, so declaring this before the guard is what unlocks the
  // mutex first.
  std::shared_ptr<Recording> dropped;  // released outside the lock
  std::lock_guard lk(recordings_m_);
  auto it = recordings_.find(stream_id);
  if (it == recordings_.end()) return;
  dropped = std::move(it->second);
  recordings_.erase(it);
}

void SpeechModule::cancel_window(const std::string& window_id) {
  std::lock_guard lk(recordings_m_);
  for (auto& [id, r] : recordings_)
    if (r->window_id == window_id) close_stream(*r, SpeechFailure::cancelled());
}

void SpeechModule::cancel(const std::string& stream_id, std::optional<std::string> why) {
  std::lock_guard lk(recordings_m_);
  auto it = recordings_.find(stream_id);
  if (it != recordings_.end()) {
    close_stream(*it->second, SpeechFailure::cancelled_by(why));
    return;
  }
  // The recordings lock is still held here, so the id cannot be registered before its pending
  // entry is stored.
  Instant now = clock_->now();
  std::lock_guard pk(pending_m_);
  for (auto p = pending_.begin(); p != pending_.end();) {
    // The cast drops fractions: an entry 59.9 s old counts as 59 and stays, one of 60 s goes.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - p->second.at).count() > 59) p = pending_.erase(p);
    else ++p;
  }
  // A repeated cancel for the same id replaces both the reason and the instant.
  pending_[stream_id] = PendingCancel{std::move(why), now};
}

size_t SpeechModule::pending_cancels() const {
  std::lock_guard pk(pending_m_);
  return pending_.size();
}

void SpeechModule::push_audio(std::string_view stream_id, std::string_view bytes) {
  std::shared_ptr<Recording> r = recording(stream_id);
  if (!r || !r->feed) return;
  AudioFeed& f = *r->feed;
  if (f.finishing.load()) return;
  uint64_t limit = f.limit_bytes.load();
  uint64_t accepted = f.accepted_bytes.load();
  uint64_t room = accepted >= limit ? 0 : limit - accepted;
  // Clearing the lowest bit keeps 16-bit samples whole: a 641-byte chunk gives 640. With 1,000
  // bytes of room left, a 3,001-byte chunk gives 1,000 and the rest is dropped.
  uint64_t take = std::min<uint64_t>(room, bytes.size()) & ~uint64_t(1);
  // An empty chunk must not reach the queue, where it would be read as the finish marker.
  if (take == 0) return;
  uint64_t after = f.accepted_bytes.fetch_add(take) + take;
  uint64_t sent = f.sent_bytes.load();
  // `sent` is read after `after` was computed and may have passed it; the test keeps the unsigned
  // subtraction from wrapping.
  uint64_t backlog = after > sent ? after - sent : 0;
  uint64_t peak = f.peak_backlog_bytes.load();
  while (backlog > peak && !f.peak_backlog_bytes.compare_exchange_weak(peak, backlog)) {
  }
  // Exactly 192,000 bytes still pass. Beyond that the recording is closed and this chunk is not
  // queued, though it is already counted as accepted.
  if (backlog > kBacklogLimitBytes) {
    close_stream(*r, SpeechFailure::network("speech_backlog_exceeded", std::string(kConnectionFailed), "network"));
    return;
  }
  (void)f.audio.send(std::string(bytes.substr(0, take)));
  // The limit is read again because `lower_limit` may have run meanwhile. Finishing after the send
  // puts the marker behind this last chunk.
  if (after >= f.limit_bytes.load()) request_finish(f, clock_->now());
}

std::optional<SpeechModule::StoredCapabilities> SpeechModule::capabilities(const std::string& workspace_id) const {
  std::lock_guard lk(capabilities_m_);
  auto it = capabilities_.find(workspace_id);
  if (it == capabilities_.end()) return std::nullopt;
  return it->second;
}

void SpeechModule::store_capabilities(const std::string& workspace_id, nlohmann::json value, Instant read_at) {
  std::lock_guard lk(capabilities_m_);
  capabilities_[workspace_id] = StoredCapabilities{std::move(value), read_at};
}

void SpeechModule::turn_off(const std::string& workspace_id, bool realtime, Instant now) {
  std::lock_guard lk(capabilities_m_);
  auto it = capabilities_.find(workspace_id);
  // Without stored capabilities there is nothing to switch off, and no entry is made.
  if (it == capabilities_.end()) return;
  nlohmann::json& v = it->second.value;
  // The server's value is written into only where it is an object (or null,
  // which becomes one); any other shape is kept as it is.
  if (!v.is_object() && !v.is_null()) return;
  if (realtime) {
    // Indexing adds a null member when "realtime" is absent, and the write below turns it into an
    // object. This branch leaves `read_at` alone.
    nlohmann::json& rt = v["realtime"];
    if (!rt.is_object() && !rt.is_null()) return;
    rt["enabled"] = false;
    return;
  }
  v["enabled"] = false;
  it->second.read_at = now;
}

// ---- parameters ----

Result<std::string> required_str(const nlohmann::json& params, std::string_view name) {
  if (params.is_object()) {
    auto it = params.find(name);
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return errors::missing_parameter(name);
}

Result<std::string> stream_id_param(const nlohmann::json& params) {
  auto id = required_str(params, "streamId");
  if (!id) return id;
  bool ok = id->size() <= 64;
  // Explicit ranges keep the test to ASCII whatever the locale; one bad character makes `ok` false
  // for good.
  for (char c : *id)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return Error::validation("invalid_stream_id", "`streamId` is not an id");
  return id;
}

std::optional<std::string> language_param(const nlohmann::json& params) {
  auto s = required_str(params, "language");
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<uint64_t> whole_number(const nlohmann::json& params, std::string_view name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  // Tested first because `is_number_integer` is also true for unsigned values, and one above the
  // `int64_t` maximum would not survive the signed read.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // 3.0 gives 3, while 3.5 gives none. The bound is 2^64, the first double that no longer fits,
    // and casting it would be undefined.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

std::string_view conversation_kind(std::string_view id) {
  auto parsed = StreamId::parse(id);
  std::string_view head = parsed ? parsed->kind : std::string_view();
  if (head == "thread") return "thread";
  if (head == "direct") return "dm";
  if (head == "group") return "group";
  // Also the answer for an id that does not parse, since `head` is then empty.
  return "agent";
}

}  // namespace desktop_core::speech
