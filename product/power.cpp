/*
 * Holds at most one system assertion after each cycle and matches it to the reason now wanted. A
 * cycle works out that reason from the setting, the power source and, when those do not decide,
 * the daemon's answers; bring_to then acts on it. Daemon trouble never reaches the cycle as an
 * error: call_daemon turns it into an empty result, which counts as no work. PowerThread gives the
 * monitor a loop and a thread of its own, so the monitor's fields need no lock, and ending that
 * loop is what destroys the monitor.
 */
#include "product/power.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/async/timeout.h"
#include "base/log.h"
#include "product/migrate.h"
#include "product/private_files.h"
#include "runner/client/client.h"

namespace product {

namespace fs = std::filesystem;
using json = nlohmann::json;
using boost::asio::awaitable;
using runner::client::Client;

namespace {

// Bounds one wait, not a whole call: a kept client that times out, then a connect and a fresh
// request, can take 2 + 2 + 2 = 6 seconds.
constexpr auto kCallBound = std::chrono::seconds(2);
constexpr auto kPeriod = std::chrono::seconds(2);
// Dividing two durations gives a plain number: 256 s / 2 s = 128 cycles.
constexpr int kMostPauseCycles = static_cast<int>(kMostRefusedPause / kPeriod);

// True for an integer above zero. A missing key, a non-object, a negative number, a fraction and
// the boolean true all give false.
bool positive(const json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  if (it == v.end()) return false;
  // Answered in-process, a count has not been through text: it may be a signed integer.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  return it->is_number_integer() && it->get<std::int64_t>() > 0;
}

// The client is taken by reference and must stay alive until the call ends; the method name is a
// copy in the coroutine's own frame.
awaitable<base::Result<json>> request_on(Client& c, std::string method) {
  co_return co_await c.request(std::move(method), json::object());
}

awaitable<base::Result<Client>> connect_to(DaemonAddress addr) {
  co_return co_await Client::connect(addr.port, addr.token);
}

}  // namespace

bool keep_awake_on_ac(const fs::path& dir) {
  auto v = read_json(dir / "power.json");
  // Read error, missing file and a value that is not an object all count as off.
  if (!v || !*v || !(*v)->is_object()) return false;
  auto it = (*v)->find("keep_awake_on_ac");
  return it != (*v)->end() && it->is_boolean() && it->get<bool>();
}

const char* assertion_name(KeepAwakeReason r) {
  return r == KeepAwakeReason::ActiveTasks ? "Corvane Host running active tasks"
                                           : "Corvane Host keeping this computer awake on AC power";
}

PowerMonitor::PowerMonitor(fs::path home, platform::services::PowerLayer& layer, std::shared_ptr<base::Clock> clock,
                           InProcessCall in_process)
    : home_(std::move(home)), layer_(layer), clock_(std::move(clock)), in_process_(std::move(in_process)) {}

// Calls through layer_, which is a reference: the layer must outlive the monitor.
PowerMonitor::~PowerMonitor() {
  if (held_) layer_.release_assertion(held_->second);
}

std::optional<KeepAwakeReason> PowerMonitor::held() const {
  if (!held_) return std::nullopt;
  return held_->first;
}

awaitable<std::optional<json>> PowerMonitor::call_daemon(std::string method) {
  if (in_process_) {
    auto [tx, rx] = base::async::oneshot<base::Result<json>>();
    // False falls through to the connection below, so the method is copied here, not moved. True
    // settles the call: a timeout or error afterwards gives nothing and no connection is tried.
    if (in_process_(home_, method, std::move(tx))) {
      client_.reset();
      auto r = co_await base::async::with_timeout(*clock_, kCallBound, rx.wait());
      if (r && *r && **r) co_return std::optional<json>(std::move(***r));
      co_return std::nullopt;
    }
  }
  // A failure on the kept client may only mean that the daemon has restarted, so it is dropped and
  // the same call is tried once more on a new connection.
  if (client_) {
    auto r = co_await base::async::with_timeout(*clock_, kCallBound, request_on(*client_, method));
    if (r && *r) co_return std::optional<json>(std::move(**r));
    client_.reset();
  }
  // Port 0 or out of range is no daemon.
  auto addr = daemon_address(home_);
  if (!addr) co_return std::nullopt;
  auto connected = co_await base::async::with_timeout(*clock_, kCallBound, connect_to(*addr));
  if (!connected || !*connected) co_return std::nullopt;
  ++connections_;
  auto fresh = std::make_unique<Client>(std::move(**connected));
  auto r = co_await base::async::with_timeout(*clock_, kCallBound, request_on(*fresh, method));
  if (!r || !*r) co_return std::nullopt;
  // Kept only after it has answered once; a connection whose first request fails is closed with
  // its owner, and the next call starts afresh.
  client_ = std::move(fresh);
  co_return std::optional<json>(std::move(**r));
}

// Asks in two steps, the cheap one first. A status of {"busy": 1, "executions": 0} leads on to the
// session list, where {"status": "idle", "queued": 2} is enough for true. A failed call gives
// false, so a lost daemon lets the computer sleep.
awaitable<bool> PowerMonitor::busy() {
  auto status = co_await call_daemon("daemon.status");
  if (!status || !positive(*status, "busy")) co_return false;
  if (positive(*status, "executions")) co_return true;
  auto sessions = co_await call_daemon("session.list");
  if (!sessions) co_return false;
  // More than one reply holds: the daemon said it is busy, and the list is too long to look through.
  if (sessions->is_object() && sessions->value("truncated", false)) co_return true;
  if (!sessions->is_array()) co_return false;
  for (const auto& s : *sessions) {
    if (!s.is_object()) continue;
    auto st = s.find("status");
    if (st != s.end() && st->is_string() && (*st == "starting" || *st == "running")) co_return true;
    if (positive(s, "queued")) co_return true;
  }
  co_return false;
}

void PowerMonitor::bring_to(std::optional<KeepAwakeReason> wanted) {
  if (!wanted) {
    if (held_) layer_.release_assertion(held_->second);
    held_.reset();
    // Wanting nothing also ends the back-off, so the next reason is tried at once.
    skip_ = 0;
    pause_ = 1;
    return;
  }
  if (held_ && held_->first == *wanted) return;
  // The pause holds for a change of reason too: the assertion already held stays in place under
  // its old reason until the new one is granted.
  if (skip_ > 0) {
    --skip_;
    return;
  }
  // The new one first, so a change of reason leaves no gap.
  auto id = layer_.create_assertion(assertion_name(*wanted));
  if (!id) {
    if (!refusal_told_)
      base::log::write("WARN", "power",
                       "the system refused to keep this computer awake (no logind or no system bus?); trying again "
                       "less and less often");
    refusal_told_ = true;
    // The current cycle counts as part of the pause, hence the minus one. With every try refused,
    // tries fall on cycles 0, 1, 3, 7, 15 and so on, until they are 128 cycles apart.
    skip_ = pause_ - 1;
    pause_ = std::min(pause_ * 2, kMostPauseCycles);
    return;
  }
  refusal_told_ = false;
  skip_ = 0;
  pause_ = 1;
  if (held_) layer_.release_assertion(held_->second);
  held_ = std::make_pair(*wanted, *id);
}

awaitable<void> PowerMonitor::cycle() {
  bool setting = keep_awake_on_ac(home_);
  bool ac = false;
  if (setting) ac = layer_.on_ac().value_or(true);  // unknown source counts as mains
  std::optional<KeepAwakeReason> wanted;
  if (setting && ac) {
    wanted = KeepAwakeReason::AcPower;
  } else {
    bool b = co_await busy();
    if (b) wanted = KeepAwakeReason::ActiveTasks;
  }
  bring_to(wanted);
}

awaitable<void> PowerMonitor::run() {
  auto next = clock_->now();
  for (;;) {
    co_await cycle();
    // Counts from the planned time, so the length of a cycle does not stretch the period. A cycle
    // due at 10 s and done at 10.5 s is followed by one at 12 s; done at 15 s, by one at 15 s and
    // then 17 s.
    next += kPeriod;
    auto now = clock_->now();
    if (next < now) next = now;  // late: the next tick at once, then the period again
    co_await clock_->sleep_until(next);
  }
}

// Shared by the owner, the thread and the handler that stop() posts, so it lasts as long as the
// last of them needs it.
struct PowerThread::State {
  boost::asio::io_context io{1};
  boost::asio::cancellation_signal cancel;
};

PowerThread::PowerThread(fs::path home, std::unique_ptr<platform::services::PowerLayer> layer,
                         std::shared_ptr<base::Clock> clock, InProcessCall in_process)
    : state_(std::make_shared<State>()) {
  // The monitor lives in the thread's frame; it is done with once the loop
  // ends, which cancelling it makes happen.
  thread_ = std::thread([state = state_, home = std::move(home), layer = std::move(layer), clock = std::move(clock),
                         in_process = std::move(in_process)]() mutable {
    // Linux keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), "corvane-host-po");
    // An exception leaving a thread's function would terminate the whole process. Here it ends
    // keep-awake alone, and unwinding destroys the monitor.
    try {
      PowerMonitor monitor(home, *layer, clock, std::move(in_process));
      // The daemon client's own tasks would keep the runtime going: it stops with the monitor.
      boost::asio::co_spawn(state->io, monitor.run(),
                            boost::asio::bind_cancellation_slot(state->cancel.slot(),
                                                                [io = &state->io](std::exception_ptr) { io->stop(); }));
      state->io.run();
    } catch (...) {
    }
  });
}

PowerThread::~PowerThread() { stop(); }

// Does nothing once the thread is joined, so the destructor may follow an explicit stop. The power
// thread must not call it, as a thread cannot join itself.
void PowerThread::stop() {
  if (!thread_.joinable()) return;
  // A cancellation signal is not thread-safe, so it is emitted on the loop's own thread.
  boost::asio::post(state_->io, [s = state_] { s->cancel.emit(boost::asio::cancellation_type::terminal); });
  thread_.join();
}

std::unique_ptr<PowerThread> spawn_power_thread(fs::path home, InProcessCall in_process) {
  // std::thread throws when the system cannot give it a thread; callers get a null pointer instead
  // and must test for it.
  try {
    return std::make_unique<PowerThread>(std::move(home), std::make_unique<platform::services::LinuxPowerLayer>(),
                                         base::Clock::system(), std::move(in_process));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace product
