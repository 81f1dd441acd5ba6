// Voice input end to end inside one core: the speech commands through the
// catalog against the fake API (HTTPS) and our realtime WebSocket fake, with
// real speech audio from espeak-ng turned into 16 kHz mono PCM by sox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "desktop-core/facade/core.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/net/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/speech/commands.h"
#include "desktop-core/speech/service.h"
#include "desktop-core/storage/account_store.h"
#include "platform/platform.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/connect_proxy/connect_proxy.h"
#include "testing/speech_fake/speech_fake.h"
#include "testing/support/support.h"

namespace desktop_core::speech {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane_testing::ConnectProxy;
using corvane_testing::SpeechFake;
using nlohmann::json;

// The realtime stream's proxy settings as a test sets them: fixed ones (by
// default none, whatever the machine's environment says), or the environment's.
struct ProxyKnob {
  std::mutex m;
  std::optional<net::http::ProxySettings> fixed = net::http::ProxySettings{};
  void set(std::optional<net::http::ProxySettings> s) {
    std::lock_guard lk(m);
    fixed = std::move(s);
  }
  net::http::ProxySettings read() {
    std::lock_guard lk(m);
    return fixed ? *fixed : net::http::proxy_from_environment();
  }
};

// Every log line, for the checks that a secret never reaches one.
using LogLines = desktop_fakes::LogLines;

// "hello world" spoken by espeak-ng, as the page sends it: 16 kHz mono signed 16-bit.
const std::string& spoken_pcm() {
  static const std::string pcm = [] {
    corvane_testing::TempDir dir("speech-pcm");
    auto wav = dir.path() / "say.wav";
    auto raw = dir.path() / "say.pcm";
    std::string say = "espeak-ng -w '" + wav.string() + "' 'hello world' >/dev/null 2>&1";
    std::string conv = "sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() +
                       "' >/dev/null 2>&1";
    if (std::system(say.c_str()) != 0 || std::system(conv.c_str()) != 0) return std::string();
    return corvane_testing::read_file(raw);
  }();
  return pcm;
}

class SpeechCore : public ::testing::Test, public desktop_fakes::IoRuntime {
 protected:
  SpeechCore() : SpeechCore(std::make_shared<base::SystemClock>()) {}
  explicit SpeechCore(std::shared_ptr<base::Clock> clock) : clock_(clock) {
    KernelDeps d;
    d.ex = io_.get_executor();
    d.clock = clock;
    d.pool = pool_;
    d.stores = std::make_shared<storage::SqliteStoreOpener>(pool_, d.clock);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    d.telemetry = telemetry_;
    net::http::ClientOptions co;
    co.extra_ca_file = api_.ca_file();
    auto services = std::make_shared<facade::Services>();
    services->requests = net::request::Env{std::make_shared<net::request::ClientSlot>(io_.get_executor(), co),
                                           std::make_shared<base::SystemClock>()};
    services->platform = std::make_shared<platform::MemoryPlatform>();
    d.requests = std::make_shared<net::request::NetRequestLayer>(*services->requests);
    net::http::ClientOptions uo = co;
    uo.https_only = true;
    env_ = SpeechEnv{*services->requests, uo, co.extra_ca_file, [k = proxy_knob_] { return k->read(); }};
    d.speech = std::make_shared<SpeechService>(env_);
    DesktopCoreOptions o;
    o.inMemory = true;
    core_ = run(facade::Core::start(o, std::nullopt, d, services));
    ShellIdentity id = desktop_fakes::test_identity(api_.origin());
    std::string token = api_.issue_token("tok_speech");
    EXPECT_TRUE(run(desktop_fakes::enter_with_stored_token(core_->shared(), id, token)).ok());
    scope_ = core_->shared()->current_scope();
    // The main window shows the group's conversation in space w1.
    EXPECT_TRUE(scope_->activate_workspace("main", "w1").ok());
    messages::window_views(*scope_).show("main", "group:g1", "w1");
  }
  ~SpeechCore() override {
    scope_.reset();
    run(core_->stop());
    stop();
  }

  static CallerContext main_window() { return CallerContext{"main", std::nullopt, std::nullopt, "trace-speech-1"}; }
  facade::CallOutcome call(const std::string& method, json params, MethodKind kind = MethodKind::kCommand) {
    return run(core_->run_call(main_window(), method, std::move(params), kind));
  }
  std::future<std::optional<facade::CallOutcome>> call_async(const std::string& method, json params) {
    return asio::co_spawn(io_, wrap(core_->run_call(main_window(), method, std::move(params), MethodKind::kCommand)),
                          asio::use_future);
  }
  static facade::CallOutcome settle(std::future<std::optional<facade::CallOutcome>>& f) {
    return std::move(*corvane_testing::get_within(f, 30s, "a speech command"));
  }
  static json start_params(const std::string& stream_id = "s1") {
    return json{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}, {"streamId", stream_id}};
  }
  bool registered(const std::string& stream_id) {
    return corvane_testing::eventually([&] { return module_of(*scope_)->recording(stream_id) != nullptr; }, 10s);
  }
  void push(const std::string& stream_id, std::string_view bytes) { core_->kernel()->push_audio(stream_id, bytes); }
  void serve_stream(const json& extra = json::object()) {
    std::string url = ws_.url();
    if (auto at = url.find("127.0.0.1"); at != std::string::npos) url.replace(at, 9, ws_host_);
    json stream = {{"url", url}, {"request_id", "srv-req-1"}};
    stream.update(extra);
    api_.control({{"op", "speech_set"}, {"stream", stream}});
  }
  std::string draft_text() {
    auto r = call("conv.getDraft", json{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}}, MethodKind::kQuery);
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !r->data.is_object() || !r->data["draft"].is_object()) return "";
    return r->data["draft"].value("text", "");
  }
  std::vector<json> events(const std::string& name) {
    std::lock_guard lk(telemetry_->m);
    std::vector<json> out;
    for (const auto& [n, p] : telemetry_->events)
      if (n == name) out.push_back(p);
    return out;
  }
  size_t requests_to(const std::string& path, const std::string& origin = "api") {
    return api_.requests_to(path, origin).size();
  }

  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<desktop_fakes::RecordingTelemetry> telemetry_ = std::make_shared<desktop_fakes::RecordingTelemetry>();
  std::shared_ptr<ProxyKnob> proxy_knob_ = std::make_shared<ProxyKnob>();
  std::string ws_host_ = "127.0.0.1";  // the stream's host in the address the API hands out
  corvane_testing::TempDir dir_{"speech-net"};
  corvane_testing::FakeApi api_{dir_.path()};
  SpeechFake ws_;
  SpeechEnv env_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<facade::Core> core_;
  std::shared_ptr<scope::AccountScope> scope_;
};

// ---- realtime ----

TEST_F(SpeechCore, PacedAudioIsStreamedByteForByteAndTheFinalTextLandsOnTheDraft) {
  const std::string& pcm = spoken_pcm();
  ASSERT_GT(pcm.size(), 32'000u) << "espeak-ng and sox made no audio";
  serve_stream();
  auto started = call_async("speech.start", start_params());
  ASSERT_TRUE(registered("s1"));
  for (size_t off = 0; off < pcm.size(); off += 3200) {
    push("s1", std::string_view(pcm).substr(off, 3200));
    std::this_thread::sleep_for(100ms);  // the page's pace: one chunk each 100 ms
  }
  auto fin = call("speech.finish", json{{"streamId", "s1"}});
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->data, (json{{"finishing", true}}));
  auto r = settle(started);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->data["draft"]["text"], "hello world");
  EXPECT_EQ(r->data["draft"]["quote"], nullptr);
  EXPECT_EQ(draft_text(), "hello world");

  ASSERT_TRUE(ws_.wait_ended(1, 5s));
  auto s = ws_.sessions().at(0);
  EXPECT_EQ(s.audio.size(), pcm.size());
  EXPECT_TRUE(s.audio == pcm) << "the frames do not join to the pushed audio";
  for (size_t f : s.frames) EXPECT_LE(f, 32'000u);
  EXPECT_EQ(s.finishes, 1);
  EXPECT_EQ(s.texts.back(), R"({"type":"finish"})");
  EXPECT_EQ(s.target, "/v1/stream");
  EXPECT_TRUE(module_of(*scope_)->recording("s1") == nullptr);

  auto done = events("voice_input_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["transport"], "realtime");
  EXPECT_EQ(done[0]["surface"], "group");
  EXPECT_EQ(done[0]["preconnect"], "cold");
  EXPECT_EQ(done[0]["request_id"], "srv-req-1");
  EXPECT_EQ(done[0]["duration_ms"], pcm.size() / 32);
  EXPECT_TRUE(done[0].contains("ready_ms"));
  EXPECT_TRUE(done[0].contains("wait_ms"));
  // The stream request carried the caller's trace id as its request id.
  auto tickets = api_.requests_to("/api/app/speech/streams");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0]["headers"].value("x-request-id", ""), "trace-speech-1");
  EXPECT_EQ(tickets[0]["body"], "{}");
}

TEST_F(SpeechCore, ALargePushIsCutInto32000BytePiecesAndTheTextJoinsTheStoredDraft) {
  ASSERT_TRUE(call("conv.saveDraft", json{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}, {"text", "draft so"}})
                  .ok());
  SpeechFake::Script twice;
  twice.second_ready = true;  // ignored
  ws_.set_script(twice);
  serve_stream(json{{"max_duration_ms", 30000}});
  auto started = call_async("speech.start", start_params());
  ASSERT_TRUE(registered("s1"));
  // The ticket's limit of 30 s lowers the recording's from 60 s.
  auto rec = module_of(*scope_)->recording("s1");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(corvane_testing::eventually([&] { return rec->feed->limit_bytes.load() == 960'000u; }, 10s));
  std::string audio(70'000, '\0');
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
  push("s1", audio);
  ASSERT_TRUE(call("speech.finish", json{{"streamId", "s1"}}).ok());
  auto r = settle(started);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->data["draft"]["text"], "draft so\nhello world");
  ASSERT_TRUE(ws_.wait_ended(1, 5s));
  auto s = ws_.sessions().at(0);
  EXPECT_EQ(s.frames, (std::vector<size_t>{32'000, 32'000, 6'000}));
  EXPECT_TRUE(s.audio == audio);
}

TEST_F(SpeechCore, ABurstPastTheBacklogEndsTheRecording) {
  SpeechFake::Script quiet;
  quiet.send_ready = false;  // nothing is sent before ready, so every byte stays in the backlog
  ws_.set_script(quiet);
  serve_stream();
  auto started = call_async("speech.start", start_params());
  ASSERT_TRUE(registered("s1"));
  std::string chunk(3200, 'x');
  for (int i = 0; i < 61; ++i) push("s1", chunk);
  auto r = settle(started);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "speech_backlog_exceeded");
  auto failed = events("voice_input_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"], "network");
  EXPECT_EQ(failed[0]["max_backlog_ms"], 192'000 / 32 + 100);
}

TEST_F(SpeechCore, ServerAnswersThatEndARunBadly) {
  struct Case {
    const char* what;
    SpeechFake::Script script;
    json stream;  // the ticket's answer; null: the fake's address
    std::string code;
    std::optional<std::string> reason;
    std::optional<uint16_t> status;
    bool finish = true;  // push a second of audio and finish
  };
  auto script = [](auto f) {
    SpeechFake::Script s;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"an error message with a speech code", script([](auto& s) { s.error_code = "speech_no_speech"; }), nullptr,
       "speech_no_speech", "no_speech", std::nullopt},
      {"an error message without a code", script([](auto& s) { s.error_without_code = true; }), nullptr,
       "speech_upstream_error", "server", std::nullopt},
      {"a final that is only white space", script([](auto& s) { s.final_text = "  \n "; }), nullptr,
       "speech_invalid_final", "server", std::nullopt},
      {"a final before the finish",
       script([](auto& s) { s.after_ready = R"({"type":"final","text":"too early"})"; }), nullptr,
       "speech_invalid_final", "server", std::nullopt, false},
      {"a message over 1 MiB", script([](auto& s) { s.oversize = true; }), nullptr, "speech_connection_closed",
       "network", std::nullopt},
      {"a text that is not JSON", script([](auto& s) { s.not_json = true; }), nullptr, "speech_invalid_message",
       "server", std::nullopt},
      {"a close instead of the final", script([](auto& s) { s.final_text.reset(); }), nullptr,
       "speech_connection_closed", "network", std::nullopt},
      {"an upgrade refused with 403", script([](auto& s) { s.reject_status = 403; }), nullptr,
       "speech_connect_failed", "server", 403, false},
      {"a wrong accept header", script([](auto& s) { s.wrong_accept = true; }), nullptr, "speech_connect_failed",
       "network", std::nullopt, false},
      {"an https address", SpeechFake::Script{}, json{{"url", "https://127.0.0.1:1/x"}}, "speech_connect_failed",
       "network", std::nullopt, false},
      {"no address", SpeechFake::Script{}, json{{"url", 5}}, "speech_invalid_stream", "server", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ws_.set_script(c.script);
    if (c.stream.is_null()) serve_stream();
    else api_.control({{"op", "speech_set"}, {"stream", c.stream}});
    std::string id = "run-" + std::to_string(++n);
    auto started = call_async("speech.start", start_params(id));
    if (c.finish) {
      ASSERT_TRUE(registered(id));
      push(id, std::string(40'000, 'x'));
      (void)call("speech.finish", json{{"streamId", id}});
    }
    auto r = settle(started);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().http_status, c.status);
    auto failed = events("voice_input_failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back()["reason"], *c.reason);
    if (c.status) EXPECT_EQ(failed.back()["status"], *c.status);
  }
  EXPECT_EQ(draft_text(), "");
}

TEST_F(SpeechCore, FinishAndCancelFollowTheRecordingsState) {
  // Unknown ids: not an error.
  auto fin = call("speech.finish", json{{"streamId", "nobody"}});
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->data, (json{{"finishing", false}}));
  auto can = call("speech.cancel", json{{"streamId", "early"}, {"why", "user"}});
  ASSERT_TRUE(can.ok());
  EXPECT_EQ(can->data, (json{{"cancelled", true}}));

  // The pending cancel ends the start at once, recorded as a user cancel.
  serve_stream();
  auto early = call_async("speech.start", start_params("early"));
  auto r = settle(early);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "speech_cancelled");
  auto cancelled = events("voice_input_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["stage"], "connect");
  EXPECT_FALSE(cancelled[0].contains("wait_ms"));

  // Under a second of audio: the finish answers true and the start fails as too short.
  auto started = call_async("speech.start", start_params("short"));
  ASSERT_TRUE(registered("short"));
  push("short", std::string(31'998, 'x'));
  auto f2 = call("speech.finish", json{{"streamId", "short"}});
  ASSERT_TRUE(f2.ok());
  EXPECT_EQ(f2->data, (json{{"finishing", true}}));
  auto r2 = settle(started);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().code, "speech_too_short");
  EXPECT_EQ(r2.error().message, "shorter than a second");
  auto failed = events("voice_input_failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back()["stage"], "validate");

  // A window closing ends its recording with no event.
  auto third = call_async("speech.start", start_params("closing"));
  ASSERT_TRUE(registered("closing"));
  size_t before = events("voice_input_failed").size() + events("voice_input_cancelled").size();
  core_->kernel()->window_closed("main");
  auto r3 = settle(third);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().code, "speech_cancelled");
  EXPECT_EQ(events("voice_input_failed").size() + events("voice_input_cancelled").size(), before);
}

TEST_F(SpeechCore, ARefusedTokenEndsTheRunningRecordings) {
  SpeechFake::Script quiet;
  quiet.final_text.reset();
  ws_.set_script(quiet);
  serve_stream();
  auto started = call_async("speech.start", start_params());
  ASSERT_TRUE(registered("s1"));
  ASSERT_TRUE(corvane_testing::eventually([&] { return ws_.sessions().size() == 1; }, 10s));
  api_.respond("GET", "/api/app/speech/capabilities",
               json{{"status", 401}, {"body", {{"error", {{"code", "unauthorized"}, {"message", "no"}}}}}});
  auto caps = call("speech.getCapabilities", json{{"workspaceId", "w2"}}, MethodKind::kQuery);
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->data, nullptr);
  auto r = settle(started);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "reauth_required");
  EXPECT_EQ(r.error().category, ErrorCategory::kAuth);
  EXPECT_TRUE(events("voice_input_failed").empty());
}

// The kernel's clock is virtual here: the stream's windows pass only when the test moves time.
class SpeechWindows : public SpeechCore {
 protected:
  SpeechWindows() : SpeechCore(std::make_shared<base::VirtualClock>()) {}
  base::VirtualClock& clock() { return static_cast<base::VirtualClock&>(*clock_); }
  // Moves time a second at a time until the call has ended; the virtual seconds it took.
  int seconds_until_done(std::future<std::optional<facade::CallOutcome>>& f, int most) {
    for (int s = 0; s <= most; ++s) {
      if (f.wait_for(300ms) == std::future_status::ready) return s;
      clock().advance(1s);
    }
    return -1;
  }
};

TEST_F(SpeechWindows, NoReadyWithinSixSecondsOfTheStartIsATimeout) {
  SpeechFake::Script quiet;
  quiet.send_ready = false;
  ws_.set_script(quiet);
  serve_stream();
  auto started = call_async("speech.start", start_params());
  ASSERT_TRUE(corvane_testing::eventually([&] { return ws_.sessions().size() == 1; }, 10s));
  EXPECT_EQ(seconds_until_done(started, 10), 6);
  auto r = settle(started);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "speech_timeout");
  EXPECT_EQ(r.error().message, "the speech server did not answer in time");
  auto failed = events("voice_input_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["stage"], "connect");
  EXPECT_EQ(failed[0]["reason"], "timeout");
}

TEST_F(SpeechWindows, TheFinalMustComeWithinFiveSecondsOfTheFinish) {
  struct Case {
    const char* what;
    bool ready;
  };
  const std::vector<Case> cases = {{"ready, then no final", true}, {"finished while still connecting", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpeechFake::Script s;
    s.send_ready = c.ready;
    s.silent_after_finish = true;
    ws_.set_script(s);
    serve_stream();
    std::string id = "window-" + std::to_string(++n);
    auto started = call_async("speech.start", start_params(id));
    ASSERT_TRUE(registered(id));
    ASSERT_TRUE(corvane_testing::eventually([&] { return ws_.sessions().size() == static_cast<size_t>(n); }, 10s));
    push(id, std::string(40'000, 'x'));
    if (c.ready)
      ASSERT_TRUE(corvane_testing::eventually(
          [&] { return ws_.sessions().back().audio.size() == 40'000 && ws_.sessions().back().finishes == 0; }, 10s));
    ASSERT_TRUE(call("speech.finish", json{{"streamId", id}}).ok());
    if (c.ready)
      ASSERT_TRUE(corvane_testing::eventually([&] { return ws_.sessions().back().finishes == 1; }, 10s));
    EXPECT_EQ(seconds_until_done(started, 10), 5);
    auto r = settle(started);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "speech_timeout");
    auto failed = events("voice_input_failed");
    ASSERT_EQ(failed.size(), static_cast<size_t>(n));
    EXPECT_EQ(failed.back()["stage"], c.ready ? "finish" : "connect");
    EXPECT_FALSE(failed.back().contains("wait_ms"));  // failures carry no wait
  }
}

TEST_F(SpeechWindows, AProxyThatNeverAnswersTheConnectIsATimeout) {
  ws_host_ = "speech.proxied.test";  // loopback would go direct
  ConnectProxy proxy;
  ConnectProxy::Script silent;
  silent.silent = true;
  proxy.set_script(silent);
  net::http::ProxySettings via;
  via.http_proxy = proxy.url();
  proxy_knob_->set(via);
  serve_stream();
  auto started = call_async("speech.start", start_params());
  ASSERT_TRUE(corvane_testing::eventually([&] { return proxy.connects().size() == 1; }, 10s));
  EXPECT_EQ(seconds_until_done(started, 10), 6);
  auto r = settle(started);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "speech_timeout");
  EXPECT_TRUE(ws_.sessions().empty());
}

// ---- through a proxy ----

// The realtime fake reachable through our CONNECT proxy under a name only the
// proxy knows (loopback itself never goes through a proxy), and every log line kept.
class SpeechProxy : public SpeechCore {
 protected:
  SpeechProxy() {
    install_logger(std::make_shared<CoreLogger>(LogLevel::kDebug, lines_));
    ws_host_ = kProxiedHost;
    proxy_.set_script(to_loopback({}));
  }
  static constexpr const char* kProxiedHost = "speech.proxied.test";
  static ConnectProxy::Script to_loopback(ConnectProxy::Script s) {
    s.any_host_to_loopback = true;
    return s;
  }
  ~SpeechProxy() override { install_logger(previous_); }

  static net::http::ProxySettings http_proxy(std::string url, std::string no_proxy = "") {
    net::http::ProxySettings s;
    s.http_proxy = std::move(url);
    s.no_proxy = std::move(no_proxy);
    return s;
  }
  // One short recording: the audio and the finish; with no audio, a start
  // whose connect is expected to fail.
  facade::CallOutcome record(const std::string& id, const std::string& audio) {
    auto started = call_async("speech.start", start_params(id));
    if (!audio.empty()) {
      EXPECT_TRUE(registered(id));
      push(id, audio);
      (void)call("speech.finish", json{{"streamId", id}});
    }
    return settle(started);
  }
  std::vector<std::string> lines_with(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : lines_->all())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string ws_target() const { return std::string(kProxiedHost) + ":" + std::to_string(ws_.port()); }

  std::shared_ptr<const CoreLogger> previous_ = logger();
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  ConnectProxy proxy_;
};

TEST_F(SpeechProxy, PacedAudioGoesByteForByteThroughTheTunnelWithTheProxysCredentials) {
  const std::string& pcm = spoken_pcm();
  ASSERT_GT(pcm.size(), 32'000u) << "espeak-ng and sox made no audio";
  ConnectProxy::Script demanding;
  demanding.credentials = "ada:s3cr@t";
  proxy_.set_script(to_loopback(demanding));
  proxy_knob_->set(http_proxy(proxy_.url_with("ada:s3cr%40t")));
  serve_stream();
  auto started = call_async("speech.start", start_params());
  ASSERT_TRUE(registered("s1"));
  for (size_t off = 0; off < pcm.size(); off += 3200) {
    push("s1", std::string_view(pcm).substr(off, 3200));
    std::this_thread::sleep_for(100ms);  // the page's pace
  }
  ASSERT_TRUE(call("speech.finish", json{{"streamId", "s1"}}).ok());
  auto r = settle(started);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(draft_text(), "hello world");

  ASSERT_TRUE(ws_.wait_ended(1, 5s));
  auto s = ws_.sessions().at(0);
  EXPECT_TRUE(s.audio == pcm) << "the frames do not join to the pushed audio";
  for (size_t f : s.frames) EXPECT_LE(f, 32'000u);
  EXPECT_EQ(s.finishes, 1);
  EXPECT_EQ(s.target, "/v1/stream");
  auto connects = proxy_.connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].target, ws_target());
  EXPECT_EQ(connects[0].authorization, "Basic " + base::base64::encode("ada:s3cr@t"));
  EXPECT_EQ(connects[0].status, 200);
  EXPECT_TRUE(lines_with("s3cr").empty());
}

TEST_F(SpeechProxy, TheProxyIsTakenForWsUnlessTheNoProxyListNamesTheHost) {
  struct Case {
    const char* what;
    std::optional<net::http::ProxySettings> settings;  // none: the environment's
    std::string host;
    bool tunnelled;
  };
  net::http::ProxySettings only_https;
  only_https.https_proxy = proxy_.url();
  // A listed host goes direct: with a name only the proxy knows, that shows
  // as a connect failure with no CONNECT made.
  const std::vector<Case> cases = {
      {"the http proxy", http_proxy(proxy_.url()), kProxiedHost, true},
      {"an https proxy alone, which is for wss", only_https, kProxiedHost, false},
      {"the host listed", http_proxy(proxy_.url(), kProxiedHost), kProxiedHost, false},
      {"the host's domain listed", http_proxy(proxy_.url(), "example.com, .proxied.test"), kProxiedHost, false},
      {"every host listed", http_proxy(proxy_.url(), "*"), kProxiedHost, false},
      {"another host listed", http_proxy(proxy_.url(), "127.0.0.2,localhost"), kProxiedHost, true},
      {"loopback, which no list needs to name", http_proxy(proxy_.url()), "127.0.0.1", false},
      {"http_proxy in the environment", std::nullopt, kProxiedHost, true},
  };
  corvane_testing::EnvScope env;
  for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "https_proxy", "all_proxy", "no_proxy"})
    env.unset(n);
  env.set("http_proxy", proxy_.url());
  std::string audio(40'000, '\0');
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 13);
  size_t sessions = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_knob_->set(c.settings);
    ws_host_ = c.host;
    serve_stream();
    size_t before = proxy_.connects().size();
    bool reaches = c.tunnelled || c.host != kProxiedHost;
    auto r = record("route-" + std::to_string(++n), reaches ? audio : "");
    auto connects = proxy_.connects();
    ASSERT_EQ(connects.size(), before + (c.tunnelled ? 1 : 0));
    if (!reaches) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, "speech_connect_failed");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(ws_.wait_ended(++sessions, 5s));
    EXPECT_TRUE(ws_.sessions().back().audio == audio);
    if (c.tunnelled) EXPECT_EQ(connects.back().target, ws_target());
  }
}

TEST_F(SpeechProxy, AProxyThatCannotBeUsedFailsTheConnectWithoutItsCredentials) {
  // A port nothing listens on: bound, then closed.
  std::string closed_port;
  {
    ConnectProxy gone;
    closed_port = std::to_string(gone.port());
  }
  struct Case {
    const char* what;
    ConnectProxy::Script script;
    std::string address;
    std::string text;  // the connect text in the warning
  };
  auto script = [](auto f) {
    ConnectProxy::Script s;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"refused with 403", script([](auto& s) { s.refuse_status = 403; }), proxy_.url_with("ada:s3cr%40t"),
       "CONNECT tunnel failed, response 403"},
      {"credentials demanded, none given", script([](auto& s) { s.credentials = "ada:s3cr@t"; }), proxy_.url(),
       "CONNECT tunnel failed, response 407"},
      {"the wrong credentials", script([](auto& s) { s.credentials = "ada:other"; }), proxy_.url_with("ada:s3cr%40t"),
       "CONNECT tunnel failed, response 407"},
      {"an answer head past the bound", script([](auto& s) { s.oversized_head = 20'000; }), proxy_.url(),
       "the proxy's answer is too large"},
      {"a hang-up instead of an answer", script([](auto& s) { s.hang_up = true; }), proxy_.url(),
       "the proxy gave no answer: end of stream"},
      {"bytes of its own behind the yes", script([](auto& s) { s.after_yes = "HTTP/1.1 101 Switching"; }),
       proxy_.url(), "the proxy sent data before the tunnel opened"},
      {"nobody listening", {}, "http://ada:s3cr%40t@127.0.0.1:" + closed_port,
       "cannot connect to the proxy: Connection refused"},
      {"an address that is not a URL", {}, "http://ada:s3cr%40t@[127.0.0.1", "the proxy address is not a URL"},
      {"a scheme we do not speak", {}, "socks5://ada:s3cr%40t@127.0.0.1:1080", "unsupported proxy scheme (socks5)"},
      {"a port out of range", {}, "http://ada:s3cr%40t@127.0.0.1:70000", "the proxy address has no valid port"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_.set_script(c.script);
    proxy_knob_->set(http_proxy(c.address));
    serve_stream();
    auto r = record("bad-" + std::to_string(++n), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "speech_connect_failed");
    EXPECT_EQ(r.error().message, "the connection to the speech server failed");
    EXPECT_EQ(r.error().http_status, std::nullopt);
    auto failed = events("voice_input_failed");
    ASSERT_EQ(failed.size(), static_cast<size_t>(n));
    EXPECT_EQ(failed.back()["reason"], "network");
    EXPECT_FALSE(failed.back().contains("status"));
    auto warned = lines_with("speech gateway: ");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.back(), "desktop_core::speech::stream: speech gateway: " + c.text);
  }
  EXPECT_TRUE(ws_.sessions().empty()) << "a failed proxy must not fall back to a direct connection";
  EXPECT_TRUE(lines_with("s3cr").empty());
}

TEST_F(SpeechProxy, WssSendsTheServerNameAndChecksTheCertificateInsideTheTunnel) {
  SpeechFake wss(SpeechFake::Tls{dir_.path() / "leaf.pem", dir_.path() / "leaf.key"});
  std::string port = std::to_string(wss.port());
  ConnectProxy::Script any;
  any.any_host_to_loopback = true;  // lets a name the certificate does not hold reach the fake
  proxy_.set_script(any);
  struct Case {
    const char* what;
    std::string url;
    bool proxied;
    std::string server_name;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"through the proxy", "wss://speech.proxied.test:" + port + "/v1/stream", true, "speech.proxied.test", true},
      {"direct", "wss://localhost:" + port + "/v1/stream", false, "localhost", true},
      {"a name the certificate does not hold", "wss://speech.example.test:" + port + "/v1/stream", true,
       "speech.example.test", false},
  };
  std::string audio(40'000, '\0');
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::http::ProxySettings via;
    if (c.proxied) via.https_proxy = proxy_.url_with("ada:s3cr%40t");
    via.http_proxy = "socks5://never.used";  // wss must not take the http proxy
    proxy_knob_->set(via);
    api_.control({{"op", "speech_set"}, {"stream", {{"url", c.url}}}});
    size_t before = proxy_.connects().size();
    auto r = record("wss-" + std::to_string(++n), c.verified ? audio : "");
    ASSERT_TRUE(wss.wait_ended(static_cast<size_t>(n), 5s));
    auto session = wss.sessions().back();
    EXPECT_EQ(session.server_name, c.server_name);
    auto connects = proxy_.connects();
    ASSERT_EQ(connects.size(), before + (c.proxied ? 1 : 0));
    if (c.proxied) EXPECT_EQ(connects.back().target, c.url.substr(6, c.url.find('/', 6) - 6));
    if (!c.verified) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, "speech_connect_failed");
      EXPECT_TRUE(session.audio.empty());
      auto warned = lines_with("speech gateway: ");
      ASSERT_FALSE(warned.empty());
      EXPECT_NE(warned.back().find("certificate verify failed"), std::string::npos) << warned.back();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(session.audio == audio);
    EXPECT_EQ(session.finishes, 1);
  }
  EXPECT_TRUE(lines_with("s3cr").empty());
}

// ---- recorded files ----

TEST_F(SpeechCore, ARecordedFileIsUploadedTranscribedAndPutOnTheDraft) {
  const std::string& audio = spoken_pcm();
  ASSERT_FALSE(audio.empty());
  api_.control({{"op", "speech_set"}, {"transcript", "  two words  "}});
  json p = start_params("file-1");
  p["mimeType"] = " audio/webm ;codecs=opus";
  p["data"] = base::base64::encode(audio);
  p["durationMs"] = 1500;
  p["language"] = "en";
  auto r = call("speech.transcribeFile", p);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->data["draft"]["text"], "two words");

  auto st = api_.control({{"op", "speech_state"}});
  ASSERT_EQ(st["slots"].size(), 1u);
  json slot = st["slots"][0];
  EXPECT_EQ(slot["mime_type"], "audio/webm");
  EXPECT_EQ(slot["size"], audio.size());
  ASSERT_EQ(st["transcriptions"].size(), 1u);
  json tr = st["transcriptions"][0];
  EXPECT_EQ(tr["client_request_id"], slot["client_request_id"]);
  EXPECT_EQ(tr["upload_id"], "sp_1");
  EXPECT_EQ(tr["language"], "en");
  EXPECT_EQ(slot["client_request_id"].get<std::string>().size(), 36u);

  // The PUT carried the audio and the slot's text headers, none of the account's.
  auto puts = api_.requests_to("/upload/sp_1", "storage");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["method"], "PUT");
  EXPECT_EQ(puts[0]["headers"].value("x-upload-token", ""), "t_sp_1");
  EXPECT_FALSE(puts[0]["headers"].contains("x-ignored"));
  EXPECT_FALSE(puts[0]["headers"].contains("authorization"));
  EXPECT_FALSE(puts[0]["headers"].contains("content-type"));
  auto state = api_.control({{"op", "state"}});
  EXPECT_EQ(state["uploads"]["sp_1"]["sha256"], base::crypto::sha256_hex(audio));

  auto done = events("voice_input_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["transport"], "file");
  EXPECT_EQ(done[0]["duration_ms"], 1500);
  EXPECT_FALSE(done[0].contains("preconnect"));
}

TEST_F(SpeechCore, FileParametersAreCheckedBeforeAnythingIsSent) {
  struct Case {
    json data;
    json duration;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"QQ", 1500, "invalid_audio_data", "invalid base64: length is not a multiple of 4"},
      {"QQ==\n", 1500, "invalid_audio_data", "invalid base64: length is not a multiple of 4"},
      {"QQ=\n", 1500, "invalid_audio_data", "invalid base64 character at offset 2"},
      {"QR==", 1500, "invalid_audio_data", "invalid base64: non-zero trailing bits"},
      {"Q===", 1500, "invalid_audio_data", "invalid base64 character at offset 1"},
      {"QQ=A", 1500, "invalid_audio_data", "invalid base64 character at offset 2"},
      {"QUJD RA=", 1500, "invalid_audio_data", "invalid base64 character at offset 4"},
      {"QUJD-A==", 1500, "invalid_audio_data", "invalid base64 character at offset 4"},
      {"", 1500, "missing_parameter", "missing `data`"},
      {7, 1500, "missing_parameter", "missing `data`"},
      {"QUJD", 999, "speech_too_short", "shorter than a second"},
      {"QUJD", -1000, "speech_too_short", "shorter than a second"},
      {"QUJD", 1000.5, "speech_too_short", "shorter than a second"},
      {"QUJD", nullptr, "speech_too_short", "shorter than a second"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump() + " " + c.duration.dump());
    json p = start_params("bad-" + std::to_string(++n));
    p["mimeType"] = "audio/webm";
    p["data"] = c.data;
    if (!c.duration.is_null()) p["durationMs"] = c.duration;
    auto r = call("speech.transcribeFile", p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(requests_to("/api/app/speech/uploads"), 0u);
  // Only the too-short ones were settled, and reported as such.
  auto failed = events("voice_input_failed");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0]["reason"], "too_short");
  EXPECT_EQ(failed[0]["stage"], "validate");
}

TEST_F(SpeechCore, UploadFailuresAndTheTargetsAPutMayReach) {
  struct Case {
    const char* what;
    json slot;  // the slot's answer; null: the fake's own
    json storage_answer;  // a scripted answer of the storage PUT; null: the fake's own
    std::string code;
    std::optional<std::string> reason;
    std::optional<uint16_t> status;
    std::string stage;
  };
  std::string plain = api_.storage_http_origin() + "/upload/plain";
  const std::vector<Case> cases = {
      {"a plain http storage address", json{{"upload_id", "u1"}, {"upload_url", plain}}, nullptr,
       "speech_upload_failed", "network", std::nullopt, "upload"},
      {"an ftp address", json{{"upload_id", "u1"}, {"upload_url", "ftp://127.0.0.1/x"}}, nullptr,
       "speech_upload_failed", "network", std::nullopt, "upload"},
      {"an address that does not parse", json{{"upload_id", "u1"}, {"upload_url", "::not a url"}}, nullptr,
       "speech_upload_failed", "network", std::nullopt, "upload"},
      {"a header value with a line break",
       json{{"upload_id", "u1"},
            {"upload_url", api_.storage_origin() + "/upload/u1"},
            {"headers", {{"x-a", "one\r\nx-b: two"}}}},
       nullptr, "speech_upload_failed", "network", std::nullopt, "upload"},
      {"an upload id that is a number", json{{"upload_id", 5}, {"upload_url", api_.storage_origin() + "/upload/5"}},
       nullptr, "speech_invalid_upload", "server", std::nullopt, "upload"},
      {"storage answering 403", nullptr, json{{"status", 403}}, "speech_upload_failed", "server", 403, "upload"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.slot.is_null()) api_.respond("POST", "/api/app/speech/uploads", json{{"status", 200}, {"body", c.slot}});
    if (!c.storage_answer.is_null()) api_.respond("PUT", "/upload/*", c.storage_answer, 1, "storage");
    json p = start_params("up-" + std::to_string(++n));
    p["mimeType"] = "audio/webm";
    p["data"] = base::base64::encode(std::string(2000, 'a'));
    p["durationMs"] = 1200;
    auto r = call("speech.transcribeFile", p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().http_status, c.status);
    auto failed = events("voice_input_failed");
    ASSERT_EQ(failed.size(), static_cast<size_t>(n));
    EXPECT_EQ(failed.back()["reason"], *c.reason);
    EXPECT_EQ(failed.back()["stage"], c.stage);
    EXPECT_EQ(failed.back()["transport"], "file");
  }
  EXPECT_EQ(requests_to("/upload/plain", "storage_http"), 0u);
  EXPECT_EQ(requests_to("/api/app/speech/transcriptions"), 0u);
}

TEST_F(SpeechCore, PlainHttpStorageOnLoopbackOnlyWithTheTestOption) {
  // The same core's port, rebuilt with the loopback allowance the tests use.
  net::http::ClientOptions uo = env_.upload_options;
  uo.allow_loopback_http = true;
  SpeechEnv loopback{env_.requests, uo, env_.extra_ca_file};
  api_.respond("POST", "/api/app/speech/uploads",
               json{{"status", 200},
                    {"body", {{"upload_id", "plain-1"}, {"upload_url", api_.storage_http_origin() + "/upload/plain-1"}}}});
  ports::ModuleCall mc;
  mc.scope = scope_;
  mc.context = main_window();
  mc.params = start_params("loop-1");
  mc.params["mimeType"] = "audio/webm";
  mc.params["data"] = base::base64::encode("abcdef");
  mc.params["durationMs"] = 1000;
  auto r = run(transcribe_file(loopback, mc));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(requests_to("/upload/plain-1", "storage_http"), 1u);
}

TEST_F(SpeechCore, TranscriptionAnswersThatAreRefused) {
  struct Case {
    const char* what;
    json answer;
    std::string code;
    std::optional<std::string> reason;
    std::optional<std::string> error_code;
  };
  const std::vector<Case> cases = {
      {"another request id", json{{"status", 200}, {"body", {{"client_request_id", "other"}, {"text", "hi"}}}},
       "speech_invalid_transcript", "server", std::nullopt},
      {"not JSON", json{{"status", 200}, {"text", "<html>"}}, "speech_invalid_transcript", "server", std::nullopt},
      {"no speech",
       json{{"status", 422}, {"body", {{"error", {{"code", "speech_no_speech"}, {"message", "silence"}}}}}},
       "speech_no_speech", "no_speech", "speech_no_speech"},
      {"out of credits",
       json{{"status", 402}, {"body", {{"error", {{"code", "credits_depleted"}, {"message", "no credits"}}}}}},
       "credits_depleted", "quota", "credits_depleted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api_.respond("POST", "/api/app/speech/transcriptions", c.answer);
    json p = start_params("tr-" + std::to_string(++n));
    p["mimeType"] = "audio/webm";
    p["data"] = base::base64::encode("abcdef");
    p["durationMs"] = 1000;
    auto r = call("speech.transcribeFile", p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    auto failed = events("voice_input_failed");
    ASSERT_EQ(failed.size(), static_cast<size_t>(n));
    EXPECT_EQ(failed.back()["reason"], *c.reason);
    EXPECT_EQ(failed.back()["stage"], "transcribe");
    if (c.error_code) EXPECT_EQ(failed.back()["error_code"], *c.error_code);
    else EXPECT_FALSE(failed.back().contains("error_code"));
  }
}

TEST_F(SpeechCore, ACancelDuringTheUploadEndsTheFileRecording) {
  api_.respond("PUT", "/upload/*", json{{"hang", true}}, 1, "storage");
  json p = start_params("hang-1");
  p["mimeType"] = "audio/webm";
  p["data"] = base::base64::encode("abcdef");
  p["durationMs"] = 2000;
  auto pending = call_async("speech.transcribeFile", p);
  ASSERT_TRUE(corvane_testing::eventually([&] { return requests_to("/upload/sp_1", "storage") == 1; }, 10s));
  ASSERT_TRUE(call("speech.cancel", json{{"streamId", "hang-1"}, {"why", "user"}}).ok());
  auto r = settle(pending);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "speech_cancelled");
  auto cancelled = events("voice_input_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["stage"], "upload");
  EXPECT_EQ(cancelled[0]["transport"], "file");
  EXPECT_TRUE(cancelled[0].contains("wait_ms"));
}

TEST_F(SpeechCore, ACancelThatCameFirstEndsTheFileBeforeAnythingIsSent) {
  json p = start_params("first");
  p["mimeType"] = "audio/webm";
  p["data"] = base::base64::encode("abcdef");
  p["durationMs"] = 1500;
  ASSERT_TRUE(call("speech.cancel", json{{"streamId", "first"}, {"why", "user"}}).ok());
  auto r = call("speech.transcribeFile", p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "speech_cancelled");
  // The length check comes before the wait.
  ASSERT_TRUE(call("speech.cancel", json{{"streamId", "short"}, {"why", "user"}}).ok());
  p["streamId"] = "short";
  p["durationMs"] = 500;
  auto s = call("speech.transcribeFile", p);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "speech_too_short");
  EXPECT_EQ(requests_to("/api/app/speech/uploads"), 0u);
  // The same for a realtime start: no stream is asked for.
  ASSERT_TRUE(call("speech.cancel", json{{"streamId", "rt-first"}}).ok());
  auto rt = call("speech.start", start_params("rt-first"));
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().code, "speech_cancelled");
  EXPECT_EQ(requests_to("/api/app/speech/streams"), 0u);

  // A second call with the id of a running one is refused; the first goes on.
  api_.respond("PUT", "/upload/*", json{{"hang", true}}, 1, "storage");
  p["streamId"] = "busy";
  p["durationMs"] = 1500;
  auto running = call_async("speech.transcribeFile", p);
  ASSERT_TRUE(corvane_testing::eventually([&] { return requests_to("/upload/sp_1", "storage") == 1; }, 10s));
  auto again = call("speech.transcribeFile", p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "speech_stream_exists");
  EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(call("speech.cancel", json{{"streamId", "busy"}}).ok());
  EXPECT_EQ(settle(running).error().code, "speech_cancelled");
  auto cancelled = events("voice_input_cancelled");
  EXPECT_EQ(cancelled.size(), 1u);  // the user's first; leaving without a why is not recorded
}

// ---- the draft and the reports ----

TEST_F(SpeechCore, TextIsAppendedToTheDraftOnlyWhereTheRecordingStarted) {
  struct Case {
    std::string stored;  // empty: no stored draft
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "  hello there \n", "hello there"},
      {"two words", "new words", "two words\nnew words"},
      {"ends with a break\n", "more", "ends with a break\nmore"},
      {"ends with a space ", "more", "ends with a space \nmore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + "|" + c.text);
    ASSERT_TRUE(
        call("conv.saveDraft", json{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}, {"text", c.stored}}).ok());
    auto r = run(append_to_draft(scope_, "main", "w1", "group:g1", c.text));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ((*r)["draft"]["text"], c.want);
    EXPECT_EQ((*r)["draft"]["workspace_id"], "w1");
    EXPECT_EQ((*r)["draft"]["entities"], json::array());
    EXPECT_EQ(draft_text(), c.want);
  }
  // Blank text on an empty draft removes the row: the value's draft is null.
  ASSERT_TRUE(call("conv.saveDraft", json{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}, {"text", ""}}).ok());
  auto blank = run(append_to_draft(scope_, "main", "w1", "group:g1", "   "));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ((*blank)["draft"], nullptr);

  // Another conversation shown, or another space: the text is dropped.
  ASSERT_TRUE(call("conv.saveDraft", json{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}, {"text", "kept"}}).ok());
  const std::vector<std::pair<std::string, std::string>> elsewhere = {{"w1", "group:g2"}, {"w2", "group:g1"}};
  for (const auto& [ws, conv] : elsewhere) {
    auto r = run(append_to_draft(scope_, "main", ws, conv, "lost"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "speech_scope_changed");
    EXPECT_EQ(r.error().message, "the recording's conversation is no longer shown");
    EXPECT_EQ(r.error().category, ErrorCategory::kConflict);
  }
  EXPECT_EQ(draft_text(), "kept");
}

TEST_F(SpeechCore, PageReportsAreCheckedAndRecorded) {
  struct Case {
    json params;
    std::string error;  // empty: reported
    std::string event;
    json want;  // the properties beyond surface, workspace_id, transport and stage
  };
  json base{{"workspaceId", "w1"}, {"convStreamId", "thread:g1:m1"}, {"transport", "file"}, {"stage", "record"}};
  auto with = [&](json extra) {
    json p = base;
    p.update(extra);
    return p;
  };
  const std::vector<Case> cases = {
      {with({{"waitMs", 1200}}), "", "voice_input_cancelled", {{"wait_ms", 1200}}},
      {with({{"reason", nullptr}, {"waitMs", 1200}}), "", "voice_input_cancelled", {{"wait_ms", 1200}}},
      {with({{"reason", "interrupted"}, {"durationMs", 1500}}), "", "voice_input_failed",
       {{"reason", "interrupted"}, {"duration_ms", 1500}}},
      {with({{"reason", "too_large"}, {"durationMs", 1500.5}}), "", "voice_input_failed", {{"reason", "too_large"}}},
      {with({{"durationMs", -3}}), "", "voice_input_cancelled", json::object()},
      {with({{"reason", "muted"}}), "`reason` is not one of permission_denied, recorder_error, interrupted, too_short, too_large", "", nullptr},
      {with({{"transport", "tape"}}), "`transport` is not one of realtime, file", "", nullptr},
      {with({{"stage", "finish"}}), "`stage` is not one of record, validate, upload", "", nullptr},
      {with({{"convStreamId", ""}}), "missing `convStreamId`", "", nullptr},
  };
  size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = call("speech.report", c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->data, (json{{"reported", true}}));
    ++recorded;
    auto got = events(c.event);
    ASSERT_FALSE(got.empty());
    json want{{"surface", "thread"}, {"workspace_id", "w1"}, {"transport", c.params["transport"]},
              {"stage", c.params["stage"]}};
    want.update(c.want);
    EXPECT_EQ(got.back(), want);
  }
  EXPECT_EQ(events("voice_input_cancelled").size() + events("voice_input_failed").size(), recorded);
}

// ---- capabilities ----

TEST_F(SpeechCore, ServerRefusalsSwitchCapabilitiesOffAndTellTheAccount) {
  auto bus = scope_->bus().subscribe();
  ASSERT_TRUE(call("speech.getCapabilities", json{{"workspaceId", "w1"}}, MethodKind::kQuery).ok());
  ASSERT_EQ(requests_to("/api/app/speech/capabilities"), 1u);

  // Realtime refused: realtime is switched off at once, then read again in the background.
  json next = json{{"enabled", true}, {"v", 2}};
  next["realtime"] = json{{"enabled", false}};
  api_.control({{"op", "speech_set"}, {"capabilities", next}});
  SpeechFake::Script off;
  off.error_code = "speech_disabled";
  ws_.set_script(off);
  serve_stream();
  auto started = call_async("speech.start", start_params("rt-off"));
  ASSERT_TRUE(registered("rt-off"));
  push("rt-off", std::string(40'000, 'x'));
  ASSERT_TRUE(call("speech.finish", json{{"streamId", "rt-off"}}).ok());
  auto r = settle(started);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "speech_disabled");
  auto failed = events("voice_input_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"], "disabled");
  EXPECT_EQ(failed[0]["error_code"], "speech_disabled");
  ASSERT_TRUE(corvane_testing::eventually([&] { return requests_to("/api/app/speech/capabilities") == 2; }, 10s));
  ASSERT_TRUE(corvane_testing::eventually(
      [&] { return module_of(*scope_)->capabilities("w1")->value.value("v", 0) == 2; }, 10s));

  // A file refused: the whole space is off, with no second read.
  api_.respond("POST", "/api/app/speech/transcriptions",
               json{{"status", 403}, {"body", {{"error", {{"code", "speech_disabled"}, {"message", "off"}}}}}});
  json p = start_params("file-off");
  p["mimeType"] = "audio/webm";
  p["data"] = base::base64::encode("abcdef");
  p["durationMs"] = 1000;
  auto f = call("speech.transcribeFile", p);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().code, "speech_disabled");
  EXPECT_EQ(module_of(*scope_)->capabilities("w1")->value["enabled"], false);
  auto caps = call("speech.getCapabilities", json{{"workspaceId", "w1"}}, MethodKind::kQuery);
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->data["enabled"], false);  // answered from the switched-off entry, its five minutes anew
  EXPECT_EQ(requests_to("/api/app/speech/capabilities"), 2u);

  // Out of credits: the account's tasks hear it.
  api_.respond("POST", "/api/app/speech/transcriptions",
               json{{"status", 402}, {"body", {{"error", {{"code", "credits_depleted"}, {"message", "none"}}}}}});
  p["streamId"] = "file-quota";
  ASSERT_FALSE(call("speech.transcribeFile", p).ok());
  bool refused = false;
  while (auto m = bus.try_recv()) {
    if (!m->value) continue;
    if (auto* e = std::get_if<bus::SpeechRefusedForCredits>(&(*m->value)->event)) refused = e->workspace_id == "w1";
  }
  EXPECT_TRUE(refused);
}

TEST_F(SpeechCore, CapabilitiesAreReadOnceWhileOnAndAgainAfterAFailedRead) {
  api_.control({{"op", "speech_set"}, {"capabilities", {{"enabled", true}, {"realtime", {{"enabled", false}}}}}});
  for (int i = 0; i < 3; ++i) {
    auto r = call("speech.getCapabilities", json{{"workspaceId", "w1"}}, MethodKind::kQuery);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->data, (json{{"enabled", true}, {"realtime", {{"enabled", false}}}}));
  }
  EXPECT_EQ(requests_to("/api/app/speech/capabilities"), 1u);

  api_.respond("GET", "/api/app/speech/capabilities", json{{"status", 404}}, 1);
  auto failed = call("speech.getCapabilities", json{{"workspaceId", "w9"}}, MethodKind::kQuery);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->data, nullptr);
  auto again = call("speech.getCapabilities", json{{"workspaceId", "w9"}}, MethodKind::kQuery);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->data["enabled"], true);

  auto empty = call("speech.getCapabilities", json{{"workspaceId", ""}}, MethodKind::kQuery);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, "missing_parameter");
  EXPECT_EQ(empty.error().message, "missing `workspaceId`");
}

TEST_F(SpeechCore, SwitchedOffCapabilitiesAreReadAgainAfterFiveMinutes) {
  // The module's clock is the kernel's; an entry older than 300 s is read again.
  const std::vector<std::pair<json, bool>> values = {
      {json{{"enabled", false}}, true}, {json{{"enabled", "true"}}, true}, {nullptr, true},
      {json::array(), true},             {json{{"enabled", true}}, false}};
  int n = 0;
  for (const auto& [value, reread] : values) {
    SCOPED_TRACE(value.dump());
    std::string ws = "old-" + std::to_string(++n);
    auto m = module_of(*scope_);
    m->store_capabilities(ws, value, m->clock()->now() - 299s);
    (void)call("speech.getCapabilities", json{{"workspaceId", ws}}, MethodKind::kQuery);
    m->store_capabilities(ws, value, m->clock()->now() - 300s);
    (void)call("speech.getCapabilities", json{{"workspaceId", ws}}, MethodKind::kQuery);
    size_t reads = 0;
    for (const auto& q : api_.requests_to("/api/app/speech/capabilities"))
      reads += q["headers"].value("x-workspace-id", "") == ws ? 1 : 0;
    EXPECT_EQ(reads, reread ? 1u : 0u);
  }
}

}  // namespace
}  // namespace desktop_core::speech
