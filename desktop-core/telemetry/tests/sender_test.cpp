// The batch sender against the fake's analytics endpoint, over TLS.
#include "desktop-core/telemetry/sender.h"

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "desktop-core/kernel/log.h"
#include "desktop-core/telemetry/service.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::telemetry::posthog {
namespace {

using telemetry::TelemetryService;

namespace asio = boost::asio;
using corvane_testing::FakeApi;
using corvane_testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

class Lines final : public LogSink {
 public:
  void append(LogLevel level, std::string_view target, std::string_view text, bool) override {
    std::lock_guard lk(m_);
    if (target == "desktop_core::telemetry::posthog")
      lines_.push_back(std::string(level_word(level)) + " " + std::string(text));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(m_);
    return std::exchange(lines_, {});
  }

 private:
  static const char* level_word(LogLevel l) {
    return l == LogLevel::kWarn ? "warn" : l == LogLevel::kInfo ? "info" : l == LogLevel::kDebug ? "debug" : "?";
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

class SenderTest : public ::testing::Test, protected desktop_fakes::IoRuntime {
 protected:
  SenderTest() {
    install_logger(std::make_shared<const CoreLogger>(LogLevel::kDebug, lines_));
    net::http::ClientOptions o;
    o.extra_ca_file = api_.ca_file();
    client_ = net::http::Client::make(io_.get_executor(), o);
    config_.host = api_.origin().substr(std::string("https://").size());
    config_.api_key = "phc_test_project";
    analytics_->enable("production", [] {
      ClientContext c;
      c.version = "1.0.0";
      c.channel = "website";
      return c;
    });
  }
  ~SenderTest() override { stop(); }

  void pass() { pass_with(config_); }
  void pass_with(const SenderConfig& config) {
    auto op = [](std::shared_ptr<Analytics> a, std::shared_ptr<net::http::Client> c,
                 SenderConfig cfg) -> asio::awaitable<void> {
      co_await send_batch(*a, *c, cfg, *base::Clock::system());
    };
    corvane_testing::get_within(asio::co_spawn(io_, op(analytics_, client_, config), asio::use_future), 30s);
  }
  void capture(int n) {
    for (int k = 0; k < n; ++k) ASSERT_FALSE(analytics_->capture("message_sent", {{"n", k}}));
  }
  std::vector<std::string> uuids() {
    std::vector<std::string> out;
    for (const auto& r : analytics_->queue_copy()) out.push_back(r["uuid"]);
    return out;
  }
  json batches() { return api_.control({{"op", "analytics_batches"}})["batches"]; }

  TempDir dir_;
  FakeApi api_{dir_.path()};
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<net::http::Client> client_;
  std::shared_ptr<Analytics> analytics_ = std::make_shared<Analytics>();
  SenderConfig config_;
};

TEST_F(SenderTest, SendsEverythingInBatchesOfAHundred) {
  capture(250);
  auto sent = uuids();
  pass();
  EXPECT_EQ(analytics_->queued(), 0u);
  json b = batches();
  ASSERT_EQ(b.size(), 3u);
  std::vector<std::string> got;
  for (const auto& one : b) {
    EXPECT_TRUE(one["sorted"].get<bool>());
    EXPECT_EQ(one["api_key"], config_.api_key);
    EXPECT_EQ(one["content_type"], "application/json");
    for (const auto& u : one["uuids"]) got.push_back(u);
  }
  EXPECT_EQ(b[0]["uuids"].size(), 100u);
  EXPECT_EQ(b[1]["uuids"].size(), 100u);
  EXPECT_EQ(b[2]["uuids"].size(), 50u);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(lines_->take(), (std::vector<std::string>{"debug analytics: sent 100 events", "debug analytics: sent 100 events",
                                                      "debug analytics: sent 50 events"}));
}

TEST_F(SenderTest, RefusedBatchIsDroppedAndThePassGoesOn) {
  capture(250);
  api_.respond("POST", "/batch/", {{"status", 400}, {"body", json::object()}}, 1);
  pass();
  EXPECT_EQ(analytics_->queued(), 0u);
  EXPECT_EQ(batches().size(), 2u);
  auto l = lines_->take();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "warn analytics: PostHog refused 100 events with 400");
}

TEST_F(SenderTest, RateLimitedBatchComesBackWithItsUuids) {
  capture(250);
  auto before = uuids();
  api_.respond("POST", "/batch/", {{"status", 429}, {"body", json::object()}}, 1);
  pass();
  EXPECT_EQ(uuids(), before);  // back at the front, same records, and the pass ended
  EXPECT_EQ(batches().size(), 0u);
  EXPECT_EQ(lines_->take(), std::vector<std::string>{"info analytics: PostHog answered 429; retrying later"});
  pass();
  json b = batches();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["uuids"].get<std::vector<std::string>>(), std::vector<std::string>(before.begin(), before.begin() + 100));
}

TEST_F(SenderTest, UnreachableServiceKeepsTheRecordsAndHidesTheAddress) {
  capture(5);
  config_.host = "127.0.0.1:1";
  pass();
  EXPECT_EQ(analytics_->queued(), 5u);
  auto l = lines_->take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("info analytics: not sent (", 0), 0u) << l[0];
  EXPECT_EQ(l[0].find("127.0.0.1:1/batch"), std::string::npos) << l[0];
}

// A receiver slower than the flush's limit: the flush ends at about 2 s (the
// limit is the behaviour; the receiver would take 10 s) and the batch it had in
// flight is still queued afterwards.
TEST_F(SenderTest, SlowReceiverFlushEndsInTimeAndKeepsItsBatch) {
  capture(30);
  auto before = uuids();
  api_.respond("POST", "/batch/", {{"delay_ms", 10000}}, 1);
  auto t0 = std::chrono::steady_clock::now();
  flush_analytics(analytics_, client_, config_, io_.get_executor(), *base::Clock::system());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6000ms);
  EXPECT_EQ(uuids(), before);
  auto l = lines_->take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("info analytics: not sent (", 0), 0u) << l[0];
}

// Nothing to send, analytics off, or no destination configured: no request
// reaches the receiver and the queue is left as it was.
TEST_F(SenderTest, FlushWithNothingToSendOrNowhereToSendMakesNoRequest) {
  auto off = std::make_shared<Analytics>();
  auto empty = std::make_shared<Analytics>();
  empty->enable("production", [] { return ClientContext{}; });
  flush_analytics(off, client_, config_, io_.get_executor(), *base::Clock::system());
  flush_analytics(empty, client_, config_, io_.get_executor(), *base::Clock::system());
  capture(3);
  auto before = uuids();
  for (SenderConfig nowhere : {SenderConfig{}, SenderConfig{config_.host, ""}, SenderConfig{"", config_.api_key}}) {
    flush_analytics(analytics_, client_, nowhere, io_.get_executor(), *base::Clock::system());
    pass_with(nowhere);
  }
  EXPECT_EQ(batches().size(), 0u);
  EXPECT_EQ(uuids(), before);
  pass();  // the receiver was there all along
  EXPECT_EQ(batches().size(), 1u);
}

// The service switches analytics on only with a destination: without one,
// captured events are not queued at all.
TEST_F(SenderTest, ServiceWithoutDestinationQueuesNothing) {
  for (bool configured : {false, true}) {
    TelemetryService service(io_.get_executor(), client_, std::make_shared<base::SystemClock>(),
                             configured ? config_ : SenderConfig{});
    service.enable("production", [] { return ClientContext{}; });
    for (int k = 0; k < 2 * static_cast<int>(kQueueLimit); ++k) service.capture("message_sent", {{"n", k}});
    EXPECT_EQ(service.analytics()->enabled(), configured);
    EXPECT_EQ(service.analytics()->queued(), configured ? kQueueLimit : 0u);
  }
}

// A pass abandoned mid-request (a cancelled flush, a shutdown) puts its batch back.
TEST_F(SenderTest, CancelledPassKeepsItsBatch) {
  capture(10);
  auto before = uuids();
  api_.respond("POST", "/batch/", {{"delay_ms", 3000}}, 1);
  asio::cancellation_signal cancel;
  auto op = [](std::shared_ptr<Analytics> a, std::shared_ptr<net::http::Client> c,
               SenderConfig cfg) -> asio::awaitable<void> {
    co_await send_batch(*a, *c, cfg, *base::Clock::system());
  };
  auto done = asio::co_spawn(io_, op(analytics_, client_, config_),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (analytics_->queued() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(analytics_->queued(), 0u);  // the batch is in flight
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(uuids(), before);
}

// The background task: a pass 30 s after the start and after each pass; none after shutdown.
TEST_F(SenderTest, LoopSendsEveryPeriodAndStopsWithItsToken) {
  base::VirtualClock clock;
  base::async::CancellationToken token;
  capture(3);
  auto loop = asio::co_spawn(io_, send_loop(analytics_, client_, config_, token, clock), asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  EXPECT_EQ(batches().size(), 0u);
  clock.advance(30s);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (batches().size() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(batches().size(), 1u);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  capture(2);
  token.cancel();
  EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(analytics_->queued(), 2u);  // no final pass
}

TEST_F(SenderTest, IdentifyIsSentOnce) {
  capture(1);
  analytics_->set_user_id("u1");
  capture(1);
  analytics_->set_user_id("u2");
  capture(1);
  pass();
  json b = batches();
  ASSERT_EQ(b.size(), 1u);
  auto events = b[0]["events"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(events.begin(), events.end(), "$identify"), 1);
  EXPECT_EQ(events.size(), 4u);
}

}  // namespace
}  // namespace desktop_core::telemetry::posthog
