#pragma once
// Voice input's shared state for one account scope: the recordings in
// progress (each with its cancellation and outcome slot, and for a realtime one
// the audio feed that `pushAudio` fills and the stream drains), the cancels
// that arrived before their recording, and the capabilities read per space.
// Also the one failure value every voice-input path ends with, and the
// parameter readers the speech commands share.
//
// Locks: the recordings lock before the pending-cancels lock; the capabilities
// lock alone. Each is held only for map work, never across a wait, and
// `close_stream` takes neither, so it may run under both.
//
// Thread safety: every member may be called from any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/async/cancel.h"
#include "base/async/channel.h"
#include "base/async/watch.h"
#include "base/clock.h"
#include "desktop-core/kernel/error.h"

namespace desktop_core::speech {

using Instant = base::Clock::TimePoint;

inline constexpr uint64_t kDefaultLimitBytes = 1'920'000;  // 60 s of 16 kHz mono 16-bit audio
inline constexpr uint64_t kBacklogLimitBytes = 192'000;    // 6 s accepted but not yet sent
inline constexpr uint64_t kBytesPerMs = 32;
inline constexpr uint64_t kMinFinishBytes = 32'000;  // one second

// How a voice input ended badly.
struct SpeechFailure {
  Error error;
  std::optional<std::string> server_code;  // reported as `error_code`
  std::optional<std::string> reason;       // none (and no user cancel): not reported
  std::optional<std::string> stage;
  std::optional<uint16_t> status;
  bool user_cancelled = false;

  static SpeechFailure cancelled();
  // "user": a user cancel; "interrupted": the microphone stopped; anything else: `cancelled`.
  static SpeechFailure cancelled_by(const std::optional<std::string>& why);
  static SpeechFailure too_short();
  static SpeechFailure timeout();
  static SpeechFailure unexpected_answer(std::string code);
  // The server's own code when it is a speech code, else "speech_upstream_error".
  static SpeechFailure server_failure(std::string_view code);
  static SpeechFailure from_request_error(Error e);
  // A failure of the connection or the intake: network, retryable.
  static SpeechFailure network(std::string code, std::string message, std::string reason,
                               std::optional<uint16_t> status = std::nullopt);
};

// The analytics reason of a server code (exact comparison).
std::string_view reason_for_code(std::string_view code);

// A recording's end: its final text or its failure.
using Outcome = std::variant<std::string, SpeechFailure>;

// The realtime part of a recording, shared by the intake and the stream. The
// receiving end of the audio queue belongs to the stream; an empty chunk asks
// it to send the finish.
struct AudioFeed {
  base::async::Sender<std::string> audio;
  base::async::Watch<std::optional<Instant>> finish_watch{std::nullopt};
  std::atomic<uint64_t> accepted_bytes{0};
  std::atomic<uint64_t> sent_bytes{0};
  std::atomic<uint64_t> peak_backlog_bytes{0};
  std::atomic<uint64_t> limit_bytes{kDefaultLimitBytes};
  std::atomic<bool> finishing{false};

  // The limit never rises.
  void lower_limit(uint64_t bytes);
};
struct NewFeed {
  std::shared_ptr<AudioFeed> feed;
  base::async::Receiver<std::string> audio;
};
NewFeed make_feed();

// Acts for the first caller only: stamps the finish watch, then queues the finish marker.
void request_finish(AudioFeed& feed, Instant now);

struct Recording {
  std::string window_id;
  Instant started_at;
  base::async::CancellationToken token;
  std::shared_ptr<AudioFeed> feed;  // none for a file recording

  // The stored failure, taken out.
  std::optional<SpeechFailure> take_outcome();
  // The first stored failure wins.
  bool store_outcome(SpeechFailure f);

 private:
  std::mutex m_;
  std::optional<SpeechFailure> outcome_;
};

// Stores the failure when the slot is empty, then cancels the token (every call).
void close_stream(Recording& r, SpeechFailure f);

// The measurements of one recording, for its analytics event.
struct RecordingReport {
  std::optional<uint64_t> ticket_ms;
  std::optional<uint64_t> ready_ms;
  std::optional<uint64_t> max_backlog_ms;
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> request_id;
  std::optional<Instant> finish_requested_at;
  std::string transport;  // "realtime" or "file"
  std::string stage;
};

// Whole milliseconds of a duration, rounded down (0 when negative).
uint64_t whole_ms(base::Clock::Duration d);

class SpeechModule {
 public:
  explicit SpeechModule(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  const std::shared_ptr<base::Clock>& clock() const { return clock_; }

  // ---- recordings ----
  // "speech_stream_exists" when the id is registered; a pending cancel for it
  // closes the new recording at once.
  Result<std::shared_ptr<Recording>> register_recording(const std::string& stream_id, const std::string& window_id,
                                                        std::shared_ptr<AudioFeed> feed);
  std::shared_ptr<Recording> recording(std::string_view stream_id) const;
  void remove_recording(const std::string& stream_id);
  // Closes the window's recordings with `cancelled`; they stay registered.
  void cancel_window(const std::string& window_id);
  // `speech.cancel`: closes the recording, or leaves a pending cancel (purging those a minute old).
  void cancel(const std::string& stream_id, std::optional<std::string> why);
  size_t pending_cancels() const;

  // The intake: never fails towards the caller, never waits.
  void push_audio(std::string_view stream_id, std::string_view bytes);

  // ---- capabilities ----
  struct StoredCapabilities {
    nlohmann::json value;
    Instant read_at;
  };
  std::optional<StoredCapabilities> capabilities(const std::string& workspace_id) const;
  void store_capabilities(const std::string& workspace_id, nlohmann::json value, Instant read_at);
  // The server said speech is off: realtime alone, or all of it (its read instant then reset).
  void turn_off(const std::string& workspace_id, bool realtime, Instant now);

 private:
  std::shared_ptr<base::Clock> clock_;

  mutable std::mutex recordings_m_;
  std::map<std::string, std::shared_ptr<Recording>, std::less<>> recordings_;
  struct PendingCancel {
    std::optional<std::string> why;
    Instant at;
  };
  mutable std::mutex pending_m_;
  std::map<std::string, PendingCancel> pending_;

  mutable std::mutex capabilities_m_;
  std::map<std::string, StoredCapabilities> capabilities_;
};

// ---- parameter readers ----
// A JSON string of at least one character, else "missing_parameter".
Result<std::string> required_str(const nlohmann::json& params, std::string_view name);
// `streamId`: required, then at most 64 ASCII letters, digits and '-'.
Result<std::string> stream_id_param(const nlohmann::json& params);
// `language` when it is a non-empty string.
std::optional<std::string> language_param(const nlohmann::json& params);
// A JSON number holding a non-negative whole number.
std::optional<uint64_t> whole_number(const nlohmann::json& params, std::string_view name);

// "thread", "dm", "group" or "agent" by the text before the stream id's first ':'.
std::string_view conversation_kind(std::string_view conv_stream_id);

}  // namespace desktop_core::speech
