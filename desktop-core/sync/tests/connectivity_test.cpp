// The reconnect supervisor in virtual time: the jittered back-off, its reset
// after a connection, attempts dropped by a change of connectivity, and the
// connection report.
#include "desktop-core/sync/connectivity.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop-core/kernel/ports/services.h"
#include "testing/support/support.h"

namespace desktop_core::sync::connectivity {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = AttemptOutcome;

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() : work_(asio::make_work_guard(io_)) {
    runner_ = std::thread([this] { io_.run(); });
  }
  ~Supervisor() override {
    cancel_.cancel();
    if (done_.valid()) done_.wait_for(5s);
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // Each attempt takes the next scripted outcome (a null one waits until dropped); Stop when none is left.
  void start(std::deque<std::optional<Outcome>> script) {
    script_ = std::move(script);
    Attempt attempt = [this]() -> asio::awaitable<Outcome> {
      std::optional<Outcome> next = Outcome::kStop;
      {
        std::lock_guard lk(m_);
        starts_.push_back(clock_.now());
        if (!script_.empty()) {
          next = script_.front();
          script_.pop_front();
        }
      }
      if (next) co_return *next;
      struct Dropped {
        Supervisor* t;
        ~Dropped() { t->drops_.fetch_add(1); }
      } guard{this};
      co_await cancel_.cancelled();  // never, in these tests: only a drop ends it
      co_return Outcome::kStop;
    };
    auto run = supervise(state_->subscribe(), clock_, std::move(attempt));
    done_ = asio::co_spawn(io_, std::move(run), asio::use_future);
  }
  size_t starts() {
    std::lock_guard lk(m_);
    return starts_.size();
  }
  // Moves time in 50 ms steps until the next attempt starts; the time it waited.
  std::chrono::milliseconds wait_next(std::chrono::seconds limit = 40s) {
    size_t before = starts();
    auto from = clock_.now();
    while (clock_.now() - from < limit) {
      EXPECT_TRUE(clock_.wait_for_sleepers(1, 5s));
      clock_.advance(50ms);
      if (corvane_testing::eventually([&] { return starts() > before || clock_.sleepers() == 1; }, 5s) &&
          starts() > before)
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - from);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  }
  void report(bool online, bool awake, bool new_generation) {
    state_->modify([&](ConnectivityState& c) {
      c.online = online;
      c.awake = awake;
      if (new_generation) ++c.epoch;
      return true;
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  base::VirtualClock clock_;
  std::optional<base::async::Watch<ConnectivityState>> state_{std::in_place};
  base::async::CancellationToken cancel_;
  std::mutex m_;
  std::deque<std::optional<Outcome>> script_;
  std::vector<base::Clock::TimePoint> starts_;
  std::atomic<int> drops_{0};
  std::future<void> done_;
};

void expect_in(std::chrono::milliseconds got, std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
  // Measured in 50 ms steps: at most one step late.
  EXPECT_GE(got, lo);
  EXPECT_LE(got, hi + 50ms);
}

TEST_F(Supervisor, FailuresBackOffDoublingToThirtySecondsAndAConnectionResetsIt) {
  using O = std::optional<Outcome>;
  start({O(Outcome::kRetryLater), O(Outcome::kRetryLater), O(Outcome::kRetryLater), O(Outcome::kRetryLater),
         O(Outcome::kRetryLater), O(Outcome::kRetryLater), O(Outcome::kRetryLater), O(Outcome::kReconnect),
         O(Outcome::kRetryLater)});
  ASSERT_TRUE(corvane_testing::eventually([&] { return starts() == 1; }));
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> want = {
      {500ms, 1000ms}, {1s, 2s}, {2s, 4s}, {4s, 8s}, {8s, 16s}, {15s, 30s}, {15s, 30s},
      {500ms, 1000ms},  // after the connection that ended
      {1s, 2s},         // and doubles again from there
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    expect_in(wait_next(), want[i].first, want[i].second);
  }
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);  // the script ran out: Stop
}

TEST_F(Supervisor, OfflineDropsTheAttemptAndOnlineStartsTheNextAtOnce) {
  start({std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(corvane_testing::eventually([&] { return starts() == 1; }));
  report(false, true, true);  // a network report: offline
  ASSERT_TRUE(corvane_testing::eventually([&] { return drops_ == 1; }));
  clock_.advance(120s);
  EXPECT_EQ(starts(), 1u);  // nothing while offline
  report(true, true, true);
  ASSERT_TRUE(corvane_testing::eventually([&] { return starts() == 2; }));

  // Sleep drops it without a new generation; the wake (new generation) brings the next one.
  report(true, false, false);
  ASSERT_TRUE(corvane_testing::eventually([&] { return drops_ == 2; }));
  clock_.advance(60s);
  EXPECT_EQ(starts(), 2u);
  report(true, true, true);
  ASSERT_TRUE(corvane_testing::eventually([&] { return starts() == 3; }));

  // A network report while connected and online still reconnects at once.
  report(true, true, true);
  ASSERT_TRUE(corvane_testing::eventually([&] { return drops_ == 3 && starts() == 4; }));
}

TEST_F(Supervisor, AReportDuringTheWaitCutsItShortAndTheCellsEndStopsIt) {
  using O = std::optional<Outcome>;
  start({O(Outcome::kRetryLater), O(Outcome::kRetryLater), O(Outcome::kRetryLater), std::nullopt});
  ASSERT_TRUE(corvane_testing::eventually([&] { return starts() == 1; }));
  wait_next();
  wait_next();  // three failures: the next wait is 2-4 s
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5s));
  report(true, true, true);
  ASSERT_TRUE(corvane_testing::eventually([&] { return starts() == 4; }));  // no timer needed
  state_.reset();  // the kernel is gone
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(drops_, 1);
}

class Captured final : public ports::Telemetry {
 public:
  void set_user(const std::string&) override {}
  void capture(const std::string& event, nlohmann::json props) override { events.emplace_back(event, props); }
  void forget_window(const std::string&) override {}
  void enable(const std::string&, std::function<ClientContext()>) override {}
  asio::awaitable<void> send_loop(base::async::CancellationToken) override { co_return; }
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST(ConnectReport, PropertiesAndTheHealthRecord) {
  Captured t;
  StreamHealth h;
  const auto t0 = base::Clock::TimePoint{} + 100s;
  h.failed_attempts = 3;
  sync::report_connected(h, &t, "hints", 12, std::nullopt, t0);
  h.failed_attempts = 2;
  sync::report_connected(h, &t, "turn", 7, std::string("ws_1"), t0 + 5s + 1500us);
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[0].first, "realtime_connected");
  EXPECT_EQ(t.events[0].second.dump(), R"({"connect_ms":12,"failed_attempts":3,"gap_ms":0,"stream":"hints"})");
  EXPECT_EQ(t.events[1].second.dump(),
            R"({"connect_ms":7,"failed_attempts":2,"gap_ms":5001,"stream":"turn","workspace_id":"ws_1"})");
  EXPECT_EQ(h.failed_attempts, 0u);
  EXPECT_EQ(h.last_activity, t0 + 5s + 1500us);
  sync::report_connected(h, nullptr, "hints", 1, std::nullopt, t0 + 6s);  // no analytics: still resets
  EXPECT_EQ(h.last_activity, t0 + 6s);

  for (int i = 0; i < 2000; ++i) {
    auto d = sync::jittered_delay(8s);
    ASSERT_GE(d, 4s);
    ASSERT_LT(d, 8s);
  }
}

}  // namespace
}  // namespace desktop_core::sync::connectivity
