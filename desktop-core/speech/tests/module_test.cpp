// The speech module's state on its own: failures and their analytics fields,
// the parameter readers, the recordings registry and the audio intake.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "desktop-core/speech/module.h"

namespace desktop_core::speech {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct FailureCase {
  const char* what;
  SpeechFailure failure;
  std::string code;
  std::string message;
  ErrorCategory category;
  bool retryable;
  std::optional<std::string> reason;
  std::optional<std::string> server_code;
};

Error server_error(ErrorCategory cat, std::string code, uint16_t status) {
  Error e = Error::with_category(cat, std::move(code), "refused", cat == ErrorCategory::kRateLimit);
  e.http_status = status;
  return e;
}

TEST(SpeechFailureTest, ConstructorsGiveTheirCodesAndReasons) {
  const std::vector<FailureCase> cases = {
      {"cancelled", SpeechFailure::cancelled(), "speech_cancelled", "the recording was cancelled",
       ErrorCategory::kValidation, false, std::nullopt, std::nullopt},
      {"user cancel", SpeechFailure::cancelled_by("user"), "speech_cancelled", "the recording was cancelled",
       ErrorCategory::kValidation, false, std::nullopt, std::nullopt},
      {"interrupted", SpeechFailure::cancelled_by("interrupted"), "speech_interrupted", "the microphone stopped",
       ErrorCategory::kValidation, false, "interrupted", std::nullopt},
      {"other why", SpeechFailure::cancelled_by("bored"), "speech_cancelled", "the recording was cancelled",
       ErrorCategory::kValidation, false, std::nullopt, std::nullopt},
      {"too short", SpeechFailure::too_short(), "speech_too_short", "shorter than a second",
       ErrorCategory::kValidation, false, "too_short", std::nullopt},
      {"timeout", SpeechFailure::timeout(), "speech_timeout", "the speech server did not answer in time",
       ErrorCategory::kNetwork, true, "timeout", std::nullopt},
      {"unexpected", SpeechFailure::unexpected_answer("speech_invalid_upload"), "speech_invalid_upload",
       "the speech server gave an unexpected answer", ErrorCategory::kNetwork, true, "server", std::nullopt},
      {"server: not a speech code", SpeechFailure::server_failure("invalid"), "speech_upstream_error",
       "the speech server failed", ErrorCategory::kNetwork, true, "server", "speech_upstream_error"},
      {"server: too large", SpeechFailure::server_failure("speech_audio_too_large"), "speech_audio_too_large",
       "the speech server failed", ErrorCategory::kNetwork, true, "too_large", "speech_audio_too_large"},
      {"server: empty code", SpeechFailure::server_failure(""), "speech_upstream_error", "the speech server failed",
       ErrorCategory::kNetwork, true, "server", "speech_upstream_error"},
      {"429", SpeechFailure::from_request_error(server_error(ErrorCategory::kRateLimit, "rate_limited", 429)),
       "rate_limited", "refused", ErrorCategory::kRateLimit, true, "busy", std::nullopt},
      {"offline",
       SpeechFailure::from_request_error(
           Error::with_category(ErrorCategory::kNetwork, "desktop_offline", "offline", true)),
       "desktop_offline", "offline", ErrorCategory::kNetwork, true, "network", std::nullopt},
      {"request timeout",
       SpeechFailure::from_request_error(
           Error::with_category(ErrorCategory::kNetwork, "request_timeout", "slow", true)),
       "request_timeout", "slow", ErrorCategory::kNetwork, true, "timeout", std::nullopt},
      {"auth", SpeechFailure::from_request_error(server_error(ErrorCategory::kAuth, "unauthorized", 401)),
       "unauthorized", "refused", ErrorCategory::kAuth, false, std::nullopt, std::nullopt},
      {"quota from the server",
       SpeechFailure::from_request_error(server_error(ErrorCategory::kQuota, "credits_depleted", 402)),
       "credits_depleted", "refused", ErrorCategory::kQuota, false, "quota", "credits_depleted"},
      {"speech code from the server",
       SpeechFailure::from_request_error(server_error(ErrorCategory::kValidation, "speech_no_speech", 422)),
       "speech_no_speech", "refused", ErrorCategory::kValidation, false, "no_speech", "speech_no_speech"},
      {"speech code made here",
       SpeechFailure::from_request_error(Error::validation("speech_disabled", "off")), "speech_disabled", "off",
       ErrorCategory::kValidation, false, "disabled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.failure.error.code, c.code);
    EXPECT_EQ(c.failure.error.message, c.message);
    EXPECT_EQ(c.failure.error.category, c.category);
    EXPECT_EQ(c.failure.error.retryable, c.retryable);
    EXPECT_EQ(c.failure.reason, c.reason);
    EXPECT_EQ(c.failure.server_code, c.server_code);
  }
  EXPECT_TRUE(SpeechFailure::cancelled_by("user").user_cancelled);
  EXPECT_EQ(SpeechFailure::too_short().stage, "validate");
  EXPECT_EQ(SpeechFailure::from_request_error(server_error(ErrorCategory::kValidation, "x", 403)).status, 403);
}

TEST(SpeechParamsTest, ReadersAcceptOnlyWhatTheySay) {
  struct Case {
    json params;
    std::string error_code;  // empty: accepted
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"streamId", std::string(64, 'a')}}, "", ""},
      {{{"streamId", "rec-1-A"}}, "", ""},
      {{{"streamId", std::string(65, 'a')}}, "invalid_stream_id", "`streamId` is not an id"},
      {{{"streamId", "rec_1"}}, "invalid_stream_id", "`streamId` is not an id"},
      {{{"streamId", "rec 1"}}, "invalid_stream_id", "`streamId` is not an id"},
      {{{"streamId", "é"}}, "invalid_stream_id", "`streamId` is not an id"},
      {{{"streamId", ""}}, "missing_parameter", "missing `streamId`"},
      {{{"streamId", 7}}, "missing_parameter", "missing `streamId`"},
      {json::object(), "missing_parameter", "missing `streamId`"},
      {json::array(), "missing_parameter", "missing `streamId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = stream_id_param(c.params);
    if (c.error_code.empty()) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.error_code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().category, ErrorCategory::kValidation);
  }

  const std::vector<std::pair<json, std::optional<uint64_t>>> numbers = {
      {999, 999}, {1000, 1000}, {0, 0}, {1500.0, 1500}, {-3, std::nullopt}, {1500.5, std::nullopt},
      {"1500", std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt}};
  for (const auto& [v, want] : numbers) EXPECT_EQ(whole_number(json{{"n", v}}, "n"), want) << v.dump();

  EXPECT_EQ(language_param(json{{"language", "de"}}), "de");
  EXPECT_EQ(language_param(json{{"language", ""}}), std::nullopt);
  EXPECT_EQ(language_param(json{{"language", 3}}), std::nullopt);
}

TEST(SpeechParamsTest, ConversationKindReadsThePrefixExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"thread:g1:m1", "thread"}, {"direct:u2", "dm"}, {"group:g1", "group"}, {"session:s1", "agent"},
      {"Thread:g1:m1", "agent"},  {"", "agent"},        {"other:x", "agent"},
      {"thread", "agent"}};  // no colon: no stream id, as every reader of one refuses it
  for (const auto& [id, kind] : cases) EXPECT_EQ(conversation_kind(id), kind) << id;
}

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::VirtualClock> clock_ = std::make_shared<base::VirtualClock>();
  SpeechModule m_{clock_};

  // A registered realtime recording and the stream's end of its queue.
  std::pair<std::shared_ptr<Recording>, base::async::Receiver<std::string>> realtime(const std::string& id,
                                                                                      const std::string& window = "w") {
    NewFeed f = make_feed();
    auto r = m_.register_recording(id, window, f.feed);
    EXPECT_TRUE(r.ok());
    return {r.ok() ? *r : nullptr, std::move(f.audio)};
  }
  static std::vector<size_t> queued(base::async::Receiver<std::string>& rx) {
    std::vector<size_t> sizes;
    while (auto c = rx.try_recv()) sizes.push_back(c->size());
    return sizes;
  }
};

TEST_F(RegistryTest, IntakeTakesWholeSamplesWithinTheLimit) {
  auto [rec, rx] = realtime("s1");
  m_.push_audio("s1", std::string(3, 'x'));
  m_.push_audio("s1", std::string(1, 'x'));
  EXPECT_EQ(queued(rx), (std::vector<size_t>{2}));
  EXPECT_EQ(rec->feed->accepted_bytes.load(), 2u);

  // Near the limit: the push is cut to the room left and the recording finishes by itself.
  rec->feed->accepted_bytes = 1'919'000;
  rec->feed->sent_bytes = 1'919'000;
  m_.push_audio("s1", std::string(4000, 'x'));
  EXPECT_EQ(queued(rx), (std::vector<size_t>{1000, 0}));  // the audio, then the finish marker
  EXPECT_TRUE(rec->feed->finishing.load());
  EXPECT_TRUE(rec->feed->finish_watch.get().has_value());
  m_.push_audio("s1", std::string(100, 'x'));  // finishing: dropped
  EXPECT_TRUE(queued(rx).empty());

  // Unknown ids and file recordings drop the bytes.
  m_.push_audio("nobody", "abcd");
  ASSERT_TRUE(m_.register_recording("file", "w", nullptr).ok());
  m_.push_audio("file", "abcd");
}

TEST_F(RegistryTest, ALimitLoweredBelowTheAcceptedAudioTakesNothingAndDoesNotFinish) {
  auto [rec, rx] = realtime("s1");
  m_.push_audio("s1", std::string(40'000, 'x'));
  rec->feed->sent_bytes = 40'000;
  rec->feed->lower_limit(30'000);
  rec->feed->lower_limit(50'000);  // never rises
  EXPECT_EQ(rec->feed->limit_bytes.load(), 30'000u);
  m_.push_audio("s1", std::string(3200, 'x'));
  EXPECT_EQ(queued(rx), (std::vector<size_t>{40'000}));
  EXPECT_FALSE(rec->feed->finishing.load());
}

TEST_F(RegistryTest, BacklogPastSixSecondsClosesTheRecording) {
  auto [rec, rx] = realtime("s1");
  for (int i = 0; i < 60; ++i) m_.push_audio("s1", std::string(3200, 'x'));  // 192,000 bytes, none sent
  EXPECT_FALSE(rec->token.is_cancelled());
  m_.push_audio("s1", "ab");
  EXPECT_TRUE(rec->token.is_cancelled());
  EXPECT_EQ(rec->feed->accepted_bytes.load(), 192'002u);  // counted, not queued
  EXPECT_EQ(queued(rx).size(), 60u);
  auto f = rec->take_outcome();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error.code, "speech_backlog_exceeded");
  EXPECT_EQ(f->error.message, "the connection to the speech server failed");
  EXPECT_EQ(f->reason, "network");
  EXPECT_TRUE(f->error.retryable);
  EXPECT_EQ(rec->feed->peak_backlog_bytes.load(), 192'002u);
}

TEST_F(RegistryTest, RegistrationRefusesADuplicateAndTakesAPendingCancel) {
  auto [first, rx] = realtime("s1");
  auto again = m_.register_recording("s1", "w", nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "speech_stream_exists");
  EXPECT_EQ(again.error().message, "this recording already started");
  EXPECT_EQ(again.error().category, ErrorCategory::kConflict);
  EXPECT_FALSE(first->token.is_cancelled());

  m_.cancel("early", "user");  // before its start
  EXPECT_EQ(m_.pending_cancels(), 1u);
  auto late = m_.register_recording("early", "w", nullptr);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE((*late)->token.is_cancelled());
  auto f = (*late)->take_outcome();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->user_cancelled);
  EXPECT_EQ(m_.pending_cancels(), 0u);
}

TEST_F(RegistryTest, PendingCancelsArePurgedOnlyByALaterCancel) {
  m_.cancel("old", "interrupted");
  clock_->advance(70s);
  // Seventy seconds old and never purged: it still cancels the start.
  auto r = m_.register_recording("old", "w", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->take_outcome()->error.code, "speech_interrupted");

  m_.cancel("a", std::nullopt);
  clock_->advance(59s);
  m_.cancel("b", std::nullopt);  // "a" is 59 s old: kept
  EXPECT_EQ(m_.pending_cancels(), 2u);
  clock_->advance(1s);
  m_.cancel("c", std::nullopt);  // "a" is 60 s old: purged
  EXPECT_EQ(m_.pending_cancels(), 2u);
}

TEST_F(RegistryTest, ClosingKeepsTheFirstFailureAndAWindowEndsOnlyItsOwn) {
  auto [rec, rx] = realtime("s1", "w1");
  auto [other, rx2] = realtime("s2", "w2");
  close_stream(*rec, SpeechFailure::too_short());
  close_stream(*rec, SpeechFailure::cancelled_by("interrupted"));
  EXPECT_EQ(rec->take_outcome()->error.code, "speech_too_short");

  m_.cancel_window("w2");
  EXPECT_TRUE(other->token.is_cancelled());
  EXPECT_EQ(other->take_outcome()->error.code, "speech_cancelled");
  EXPECT_TRUE(m_.recording("s2"));  // the command removes it when it ends

  request_finish(*other->feed, clock_->now());
  request_finish(*other->feed, clock_->now());
  EXPECT_EQ(queued(rx2), (std::vector<size_t>{0}));  // one finish marker
}

TEST_F(RegistryTest, TurningSpeechOffWritesOnlyObjects) {
  m_.store_capabilities("w1", json{{"enabled", true}, {"realtime", {{"enabled", true}}}}, clock_->now());
  m_.store_capabilities("w2", json{{"enabled", true}}, clock_->now());
  m_.store_capabilities("w3", json::array({1}), clock_->now());
  auto read_at = clock_->now();
  clock_->advance(10s);
  m_.turn_off("w1", true, clock_->now());
  EXPECT_EQ(m_.capabilities("w1")->value, (json{{"enabled", true}, {"realtime", {{"enabled", false}}}}));
  EXPECT_EQ(m_.capabilities("w1")->read_at, read_at);
  m_.turn_off("w2", false, clock_->now());
  EXPECT_EQ(m_.capabilities("w2")->value, (json{{"enabled", false}}));
  EXPECT_EQ(m_.capabilities("w2")->read_at, clock_->now());
  m_.turn_off("w3", false, clock_->now());
  EXPECT_EQ(m_.capabilities("w3")->value, json::array({1}));
  m_.turn_off("none", true, clock_->now());
  EXPECT_FALSE(m_.capabilities("none"));
}

}  // namespace
}  // namespace desktop_core::speech
