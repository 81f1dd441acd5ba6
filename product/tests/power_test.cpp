// The keep-awake cycle against the in-memory power layer and a scripted daemon.
#include "product/power.h"

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "product/private_files.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace product;
using platform::services::MemoryPowerLayer;

// Answers daemon.status and session.list from `status` and `sessions`; counts
// connections and requests. Writes its own daemon.json.
class FakeDaemon {
 public:
  explicit FakeDaemon(const fs::path& home) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port = acceptor_.local_endpoint().port();
    EXPECT_TRUE(write_private(home / "daemon.json", json{{"pid", 1}, {"port", port}, {"token", "tok"}}));
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeDaemon() { stop(); }
  void stop() {
    if (stopped_.exchange(true)) return;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    acceptor_.close(ec);
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto* s : open_) s->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  void set(json status, json sessions = json::array()) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = std::move(status);
    sessions_ = std::move(sessions);
  }
  std::vector<std::string> methods() {
    std::lock_guard<std::mutex> l(mu_);
    return methods_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    methods_.clear();
  }
  std::atomic<int> connections{0};
  std::uint16_t port = 0;

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      ++connections;
      conns_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(tcp::socket s) {
    websocket::stream<tcp::socket> ws(std::move(s));
    try {
      ws.accept();
      {
        std::lock_guard<std::mutex> l(mu_);
        open_.push_back(&ws);
      }
      for (;;) {
        beast::flat_buffer b;
        ws.read(b);
        json req = json::parse(beast::buffers_to_string(b.data()));
        json result;
        {
          std::lock_guard<std::mutex> l(mu_);
          methods_.push_back(req["method"]);
          result = req["method"] == "daemon.status" ? status_ : sessions_;
        }
        ws.text(true);
        ws.write(asio::buffer(json{{"type", "response"}, {"id", req["id"]}, {"result", result}}.dump()));
      }
    } catch (...) {
    }
    std::lock_guard<std::mutex> l(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), &ws), open_.end());
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<websocket::stream<tcp::socket>*> open_;
  json status_ = json{{"busy", 0}, {"executions", 0}}, sessions_ = json::array();
  std::vector<std::string> methods_;
};

class Power : public ::testing::Test {
 protected:
  void cycle() { cycle_of(monitor); }
  void cycle_of(PowerMonitor& m) {
    // The client's tasks stay on the runtime between cycles: run until this cycle is done.
    auto f = asio::co_spawn(io, m.cycle(), asio::use_future);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the cycle did not finish";
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    f.get();
  }
  void setting(const std::string& text) { dir.write("power.json", text); }

  corvane_testing::TempDir dir;
  MemoryPowerLayer layer;
  asio::io_context io;  // outlives the monitor's client
  PowerMonitor monitor{dir.path(), layer};
};

TEST(PowerSetting, OnlyTheBooleanTrueCounts) {
  corvane_testing::TempDir d;
  EXPECT_FALSE(keep_awake_on_ac(d.path()));
  struct Case { const char* text; bool on; };
  for (const auto& c : {Case{R"({"keep_awake_on_ac": true, "x": 1})", true}, Case{R"({"keep_awake_on_ac": "true"})", false},
                        Case{R"({"keep_awake_on_ac": 1})", false}, Case{R"({})", false}, Case{"{", false},
                        Case{"[true]", false}}) {
    d.write("power.json", c.text);
    EXPECT_EQ(keep_awake_on_ac(d.path()), c.on) << c.text;
  }
}

TEST_F(Power, BusyIdleAcBatteryOverOneConnection) {
  FakeDaemon daemon(dir.path());
  // Idle: nothing held; session.list is not asked when busy is 0.
  cycle();
  EXPECT_FALSE(monitor.held());
  EXPECT_EQ(daemon.methods(), std::vector<std::string>{"daemon.status"});
  EXPECT_EQ(layer.queries, 0);  // setting off: the source is not looked at

  // Busy with a running execution: held, without session.list.
  daemon.clear();
  daemon.set(json{{"busy", 1}, {"executions", 1}});
  cycle();
  EXPECT_EQ(monitor.held(), KeepAwakeReason::ActiveTasks);
  EXPECT_EQ(daemon.methods(), std::vector<std::string>{"daemon.status"});

  // Busy counts waiting sessions, which alone keep nothing awake.
  daemon.set(json{{"busy", 2}, {"executions", 0}},
             json::array({{{"status", "waiting"}, {"queued", 0}}, {{"status", "waiting"}}}));
  cycle();
  EXPECT_FALSE(monitor.held());
  daemon.set(json{{"busy", 1}, {"executions", 0}}, json::array({{{"status", "idle"}, {"queued", 2}}}));
  cycle();
  EXPECT_EQ(monitor.held(), KeepAwakeReason::ActiveTasks);

  // On mains with the setting on: swapped, the new assertion made first.
  setting(R"({"keep_awake_on_ac": true})");
  layer.ac = true;
  daemon.clear();
  cycle();
  EXPECT_EQ(monitor.held(), KeepAwakeReason::AcPower);
  EXPECT_TRUE(daemon.methods().empty());  // the daemon is not asked on mains
  // On battery: as with the setting off (still busy).
  layer.ac = false;
  cycle();
  EXPECT_EQ(monitor.held(), KeepAwakeReason::ActiveTasks);
  // No source information counts as mains.
  layer.ac = std::nullopt;
  cycle();
  EXPECT_EQ(monitor.held(), KeepAwakeReason::AcPower);
  setting("{}");
  daemon.set(json{{"busy", 0}});
  cycle();
  EXPECT_FALSE(monitor.held());
  EXPECT_EQ(layer.log, (std::vector<std::string>{
                           "create 1 Corvane Host running active tasks", "release 1",
                           "create 2 Corvane Host running active tasks",
                           "create 3 Corvane Host keeping this computer awake on AC power", "release 2",
                           "create 4 Corvane Host running active tasks", "release 3",
                           "create 5 Corvane Host keeping this computer awake on AC power", "release 4", "release 5"}));
  EXPECT_EQ(daemon.connections, 1);
  EXPECT_EQ(monitor.connections(), 1);
}

TEST_F(Power, DaemonRestartedOnANewPortIsFoundWithinOneCycle) {
  auto first = std::make_unique<FakeDaemon>(dir.path());
  first->set(json{{"busy", 1}, {"executions", 1}});
  cycle();
  EXPECT_EQ(monitor.held(), KeepAwakeReason::ActiveTasks);
  first->stop();
  FakeDaemon second(dir.path());
  second.set(json{{"busy", 1}, {"executions", 1}});
  cycle();
  EXPECT_EQ(monitor.held(), KeepAwakeReason::ActiveTasks);
  EXPECT_EQ(second.connections, 1);
  // The daemon goes and leaves a file without a usable port: released.
  second.stop();
  ASSERT_TRUE(write_private(dir.path() / "daemon.json", json{{"port", 0}, {"token", "tok"}}));
  cycle();
  EXPECT_FALSE(monitor.held());
}

// The daemon of the monitor's own process is asked directly, answering on a
// thread of its own as the daemon's runtime would: no connection is opened
// although a daemon.json names a listening daemon. Once this process serves no
// daemon there, the socket is used again.
TEST_F(Power, TheDaemonOfThisProcessIsAskedWithoutAConnection) {
  FakeDaemon daemon(dir.path());  // answers "not busy" over its socket
  struct DaemonThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~DaemonThread() {
      work.reset();
      thread.join();
    }
  } daemon_rt;
  auto& daemon_io = daemon_rt.io;
  std::mutex mu;
  std::vector<std::string> asked;
  std::atomic<bool> served{true};
  std::atomic<bool> answer{true};
  auto call = [&](const fs::path& home, std::string method,
                  base::async::OneshotSender<base::Result<json>> reply) {
    if (!served || home != dir.path()) return false;
    {
      std::lock_guard l(mu);
      asked.push_back(method);
    }
    asio::post(daemon_io, [&answer, reply = std::make_shared<decltype(reply)>(std::move(reply))] {
      // Dropped unanswered, the reply ends the wait with nothing.
      if (answer) reply->send(json{{"busy", 1}, {"executions", 1}});
    });
    return true;
  };
  PowerMonitor direct(dir.path(), layer, base::Clock::system(), call);
  cycle_of(direct);
  EXPECT_EQ(direct.held(), KeepAwakeReason::ActiveTasks);
  answer = false;
  cycle_of(direct);
  EXPECT_FALSE(direct.held());
  EXPECT_EQ(asked, (std::vector<std::string>{"daemon.status", "daemon.status"}));
  EXPECT_EQ(daemon.connections, 0);
  EXPECT_EQ(direct.connections(), 0);
  EXPECT_TRUE(daemon.methods().empty());

  served = false;
  daemon.set(json{{"busy", 1}, {"executions", 1}});
  cycle_of(direct);
  EXPECT_EQ(direct.held(), KeepAwakeReason::ActiveTasks);
  EXPECT_EQ(daemon.methods(), std::vector<std::string>{"daemon.status"});
  EXPECT_EQ(direct.connections(), 1);
}

TEST_F(Power, RefusedAssertionKeepsTheOldOne) {
  FakeDaemon daemon(dir.path());
  daemon.set(json{{"busy", 1}, {"executions", 1}});
  cycle();
  setting(R"({"keep_awake_on_ac": true})");
  layer.ac = true;
  layer.refuse = true;
  cycle();
  EXPECT_EQ(monitor.held(), KeepAwakeReason::ActiveTasks);
  layer.refuse = false;
  cycle();
  EXPECT_EQ(monitor.held(), KeepAwakeReason::AcPower);
}

// Without logind every try starts a child that is refused at once: while busy the
// tries come less and less often, doubling up to the longest pause, and the log
// says it once. Idle ends the pause; so does an assertion held.
TEST_F(Power, ARefusedAssertionIsTriedLessAndLessOften) {
  bool busy = true;
  auto call = [&](const fs::path&, std::string, base::async::OneshotSender<base::Result<json>> reply) {
    reply.send(json{{"busy", busy ? 1 : 0}, {"executions", busy ? 1 : 0}});
    return true;
  };
  PowerMonitor m(dir.path(), layer, base::Clock::system(), call);
  layer.refuse = true;
  const int most = static_cast<int>(kMostRefusedPause / std::chrono::seconds(2));  // in cycles
  ASSERT_EQ(most, 128);
  ::testing::internal::CaptureStderr();
  std::vector<int> tried;
  for (int c = 1; c <= 3 * most + 1; ++c) {
    int before = layer.creates;
    cycle_of(m);
    if (layer.creates != before) tried.push_back(c);
  }
  EXPECT_EQ(tried, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256, 384}));
  EXPECT_FALSE(m.held());
  // Idle: the next busy cycle tries at once.
  busy = false;
  cycle_of(m);
  busy = true;
  int before = layer.creates;
  cycle_of(m);
  EXPECT_EQ(layer.creates, before + 1);
  cycle_of(m);
  EXPECT_EQ(layer.creates, before + 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("refused to keep this computer awake", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // Held once the system allows it, after the pause under way.
  layer.refuse = false;
  for (int c = 0; c < 3 && !m.held(); ++c) cycle_of(m);
  EXPECT_EQ(m.held(), KeepAwakeReason::ActiveTasks);
  // A refusal after that starts from the shortest pause again.
  busy = false;
  cycle_of(m);
  busy = true;
  layer.refuse = true;
  before = layer.creates;
  cycle_of(m);
  cycle_of(m);
  EXPECT_EQ(layer.creates, before + 2);
}

// A layer the test keeps, shared with the power thread under a lock.
class SharedLayer final : public platform::services::PowerLayer {
 public:
  explicit SharedLayer(std::shared_ptr<std::pair<std::mutex, MemoryPowerLayer>> s) : s_(std::move(s)) {}
  std::optional<bool> on_ac() override {
    std::lock_guard l(s_->first);
    return s_->second.on_ac();
  }
  std::optional<std::uint32_t> create_assertion(const std::string& name) override {
    std::lock_guard l(s_->first);
    return s_->second.create_assertion(name);
  }
  void release_assertion(std::uint32_t id) override {
    std::lock_guard l(s_->first);
    s_->second.release_assertion(id);
  }

 private:
  std::shared_ptr<std::pair<std::mutex, MemoryPowerLayer>> s_;
};

bool power_thread_runs() {
  for (const auto& t : fs::directory_iterator("/proc/self/task"))
    if (corvane_testing::try_read_file(t.path() / "comm").value_or("") == "corvane-host-po\n") return true;
  return false;
}

// The power thread is owned: stopping it ends the monitor even while a cycle
// waits on the daemon, lets go of the held assertion and joins the thread, so
// nothing of it runs on into the process's exit.
TEST_F(Power, TheThreadStopsMidCycleLettingGoOfItsAssertion) {
  auto shared = std::make_shared<std::pair<std::mutex, MemoryPowerLayer>>();
  shared->second.ac = true;
  setting(R"({"keep_awake_on_ac": true})");
  auto clock = std::make_shared<base::VirtualClock>();
  std::mutex mu;
  std::vector<std::shared_ptr<base::async::OneshotSender<base::Result<json>>>> unanswered;
  auto call = [&](const fs::path&, std::string, base::async::OneshotSender<base::Result<json>> reply) {
    std::lock_guard l(mu);
    unanswered.push_back(std::make_shared<decltype(reply)>(std::move(reply)));
    return true;
  };
  auto thread = std::make_unique<PowerThread>(dir.path(), std::make_unique<SharedLayer>(shared), clock, call);
  auto held = [&] {
    std::lock_guard l(shared->first);
    return shared->second.held.size();
  };
  ASSERT_TRUE(corvane_testing::eventually([&] { return held() == 1; })) << "no assertion on AC power";
  EXPECT_TRUE(power_thread_runs());
  // Off AC the next cycle asks the daemon, which never answers: the cycle waits on
  // its bound, which the virtual clock never lets pass.
  {
    std::lock_guard l(shared->first);
    shared->second.ac = false;
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(20)));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(corvane_testing::eventually([&] {
    std::lock_guard l(mu);
    return !unanswered.empty();
  })) << "the cycle did not ask the daemon";

  auto stopped = std::async(std::launch::async, [&] { thread->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "stop did not end the thread";
  EXPECT_FALSE(power_thread_runs());
  EXPECT_EQ(held(), 0u) << "the assertion outlived the monitor";
  std::lock_guard l(shared->first);
  EXPECT_EQ(shared->second.log.back(), "release 1");
  thread.reset();  // a second stop is nothing
}

}  // namespace
