// Machines per hub: N WebSocket machines connect and say hello; the time until
// all are online and the memory each costs, against a bare Beast server that
// accepts the same N sockets and reads their hellos, in the same run. The hub
// prints a line per machine: run with --benchmark_out=FILE and stdout elsewhere.
#include <fcntl.h>
#include <sched.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/quiet.h"
#include "bench/summary.h"
#include "runner/daemon/tests/standins.h"
#include "runner/client/client.h"
#include "runner/config/config.h"
#include "runner/daemon/daemon.h"
#include "testing/support/support.h"
#include "runner/hub/server.h"
#include "runner/hub_link/link.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Figures for the closing table, by name.
std::map<std::string, double> g_results;

long rss_kb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string hello(int i) {
  json agents = json::array();
  for (const char* id : {"claude", "codex", "gemini"})
    agents.push_back({{"id", id}, {"name", id}, {"available", true}, {"version", "1.0.0"}, {"features", {"steer", "models"}}});
  return json{{"type", "hello"},
              {"machine", {{"machine_id", "m" + std::to_string(i)}, {"hostname", "host-" + std::to_string(i)}, {"os", "linux"},
                           {"arch", "x64"}, {"version", "0.3.31"}, {"protocol", 1}, {"agents", agents},
                           {"tools", {"fs.read", "fs.write", "exec.run"}}, {"started_at", 1}}}}
      .dump();
}

// N clients on their own thread; each stays open until `stop`.
struct Machines {
  asio::io_context io;
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> socks;
  std::thread thread;
  std::atomic<int> failed{0};

  void start(uint16_t port, int n, const std::string& target_prefix) {
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(io);
      socks.push_back(ws);
      asio::co_spawn(io, run(ws, port, target_prefix + "m" + std::to_string(i), hello(i), &failed), asio::detached);
    }
    thread = std::thread([this] { io.run(); });
  }
  // Connections still saying hello, at most kOpening at once: a fleet coming
  // back after a hub restart, not one burst past the hub's cap on sockets that
  // have shown no credential yet (those it closes, as it should).
  static constexpr int kOpening = 256;
  int opening = 0;

  asio::awaitable<void> run(std::shared_ptr<websocket::stream<tcp::socket>> ws, uint16_t port, std::string target,
                            std::string text, std::atomic<int>* failed) {
    try {
      asio::steady_timer turn(io);
      while (opening >= kOpening) {
        turn.expires_after(std::chrono::milliseconds(1));
        co_await turn.async_wait(asio::use_awaitable);
      }
      ++opening;
      struct Opened {
        int& n;
        bool done = false;
        void operator()() {
          if (!done) --n;
          done = true;
        }
        ~Opened() { (*this)(); }
      } opened{opening};
      co_await ws->next_layer().async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
      co_await ws->async_handshake("127.0.0.1", target, asio::use_awaitable);
      ws->text(true);
      co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
      opened();
      beast::flat_buffer buf;
      for (;;) {
        co_await ws->async_read(buf, asio::use_awaitable);
        buf.clear();
      }
    } catch (...) {
      ++*failed;
    }
  }
  void stop() {
    io.stop();
    thread.join();
  }
};

// The baseline: accepts WebSockets and reads their frames, nothing else.
struct BareServer {
  asio::io_context io{2};
  tcp::acceptor acc{io, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<int> hellos{0};
  std::vector<std::thread> threads;
  void start() {
    asio::co_spawn(io, accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto s = co_await acc.async_accept(asio::make_strand(io), asio::use_awaitable);
      asio::co_spawn(s.get_executor(), session(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket s) {
    try {
      websocket::stream<beast::tcp_stream> ws(std::move(s));
      co_await ws.async_accept(asio::use_awaitable);
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
      ++hellos;
      for (;;) {
        buf.clear();
        co_await ws.async_read(buf, asio::use_awaitable);
      }
    } catch (...) {
    }
  }
  void stop() {
    io.stop();
    for (auto& t : threads) t.join();
  }
};

void BM_MachinesOnline(benchmark::State& state, bool hub, bool page = false) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Room freed by an earlier run would otherwise be reused unseen.
    ::malloc_trim(0);
    long before = rss_kb();
    auto t0 = std::chrono::steady_clock::now();
    double secs = 0;
    if (hub) {
      corvane_testing::TempDir home{"bench-hub"};
      asio::io_context io{1};
      std::promise<std::pair<std::shared_ptr<runner::hub::Hub>, uint16_t>> ready;
      runner::hub::ServeOptions o;
      o.listen = "127.0.0.1:0";
      o.home = home.path();
      o.on_listening = [&](std::shared_ptr<runner::hub::Hub> h, uint16_t p) { ready.set_value({h, p}); };
      asio::co_spawn(io, runner::hub::serve(std::move(o)), asio::detached);
      // One thread, as `corvane-host hub` runs it.
      std::vector<std::thread> threads;
      threads.emplace_back([&io] { io.run(); });
      auto [h, port] = ready.get_future().get();
      // An open page: every change of the list is pushed to it (coalesced).
      auto ui = std::make_shared<runner::hub::TextQueue>(4096);
      if (page) h->ui_open(ui);
      t0 = std::chrono::steady_clock::now();
      Machines m;
      m.start(port, n, "/ws/machine?token=" + h->token() + "&machine_id=");
      // A count: forming the list would copy every machine's record on each look.
      while (h->online_count() < static_cast<size_t>(n) && m.failed == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (ui->try_pop()) {
        }
      }
      if (page) state.counters["page_closed"] = ui->closed() ? 1 : 0;
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.counters["kb_per_machine"] = double(rss_kb() - before) / n;
      state.counters["failed"] = double(m.failed.load());
      if (!page) g_results["hub_kb_" + std::to_string(n)] = state.counters["kb_per_machine"];
      m.stop();
      io.stop();
      for (auto& t : threads) t.join();
    } else {
      BareServer b;
      b.start();
      t0 = std::chrono::steady_clock::now();
      Machines m;
      m.start(b.acc.local_endpoint().port(), n, "/ws?machine_id=");
      while (b.hellos < n && m.failed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.counters["kb_per_machine"] = double(rss_kb() - before) / n;
      state.counters["failed"] = double(m.failed.load());
      g_results["bare_kb_" + std::to_string(n)] = state.counters["kb_per_machine"];
      m.stop();
      b.stop();
    }
    state.SetIterationTime(secs);
  }
}
BENCHMARK_CAPTURE(BM_MachinesOnline, bare_beast, false)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MachinesOnline, hub, true)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MachinesOnline, hub_with_page, true, true)->Arg(1000)->Arg(5000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// session.list from the page's side: a WebSocket client on the hub's `/ws/ui`
// sends the request, the real `corvane-host hub` relays it to a real
// `corvane-host daemon` linked over WebSocket or HTTP long-poll, and the answer
// comes back the same way. The baseline, in the same run and in alternating
// blocks of calls, is the floor of a relayed call: `bare-relay`, a bare Beast process
// forwarding the same frames between the page's socket and one on the daemon's
// `/ws` (the same two crossings more, nothing else). The same call sent straight
// to the daemon's `/ws` by the same blocking client, and the client library's
// figure (its reader runs on a thread of its own, two wake-ups more per call),
// are reported beside it. Reports p50/p99 and the ratio to the relay.

namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 400;

// Timed calls per path; BENCH_HUB_REQUESTS sets fewer or more (two runs under
// callgrind at two counts give the instructions of one call without the start-up).
int requests() {
  const char* v = std::getenv("BENCH_HUB_REQUESTS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : kRequests;
}
constexpr int kBlock = 25;

// BENCH_HUB_SAMPLES=FILE appends every timed call to FILE, one line each:
// transport, path, round, call in its block, start (µs since the first timed
// call) and latency (µs). A slow run shows there whether it is slow throughout
// or in stretches, and on which path.
struct Samples {
  std::ofstream out;
  Clock::time_point t0{};
  Samples() {
    if (const char* f = std::getenv("BENCH_HUB_SAMPLES")) out.open(f, std::ios::app);
  }
  void add(const std::string& transport, const char* path, int round, int call, Clock::time_point start, double us) {
    if (!out.is_open()) return;
    if (t0 == Clock::time_point{}) t0 = start;
    out << transport << '\t' << path << '\t' << round << '\t' << call << '\t'
        << std::chrono::duration<double, std::micro>(start - t0).count() << '\t' << us << '\n';
  }
};

using bench::cpu_ns;
using bench::settle;

// Where the relayers run. This machine's virtual CPUs differ in speed from one
// moment to the next (the same loop takes 1.4-1.7x as long on a CPU whose host
// core is busy), and the scheduler keeps a mostly idle process on the CPU it
// last ran on: a hub that lands on a slow CPU stays slow for the whole run while
// the bare relay, on another, does not, and the ratio moves with the placement,
// not with the code. So the hub and the bare relay share one CPU (each runs only
// in its own blocks), and everything else of the run (the daemon, the page's
// client) keeps off it. BENCH_HUB_CPU=N picks that CPU, BENCH_HUB_CPU=none
// leaves placement to the scheduler; by default it is the quietest CPU.
struct Placement {
  cpu_set_t before{};
  bool placed = false;
  int relayer_cpu = -1;
  std::string error;
  cpu_set_t relayer{}, rest{};

  // Busy time (steal included) of each CPU over a tenth of a second.
  static std::map<int, long long> busy(const std::vector<int>& cpus) {
    auto read = [] {
      std::map<int, long long> m;
      std::ifstream f("/proc/stat");
      for (std::string line; std::getline(f, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream in(line.substr(3));
        int cpu = 0;
        long long user = 0, nice = 0, sys = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        in >> cpu >> user >> nice >> sys >> idle >> iowait >> irq >> softirq >> steal;
        m[cpu] = user + nice + sys + irq + softirq + steal;
      }
      return m;
    };
    auto a = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto b = read();
    std::map<int, long long> out;
    for (int c : cpus) out[c] = b[c] - a[c];
    return out;
  }

  Placement() {
    if (::sched_getaffinity(0, sizeof before, &before) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &before)) cpus.push_back(c);
    const char* v = std::getenv("BENCH_HUB_CPU");
    if ((v && std::string(v) == "none") || cpus.size() < 3) return;
    if (v && *v) {
      relayer_cpu = std::atoi(v);
      if (std::find(cpus.begin(), cpus.end(), relayer_cpu) == cpus.end()) {
        error = "BENCH_HUB_CPU names a CPU this process may not use";
        relayer_cpu = -1;
        return;
      }
    } else {
      auto b = busy(cpus);
      relayer_cpu = std::min_element(b.begin(), b.end(), [](auto& x, auto& y) { return x.second < y.second; })->first;
    }
    CPU_ZERO(&relayer);
    CPU_SET(relayer_cpu, &relayer);
    rest = before;
    CPU_CLR(relayer_cpu, &rest);
    // Children inherit it: the daemon starts off the relayers' CPU.
    placed = set(::getpid(), rest);
  }
  ~Placement() {
    if (placed) set(::getpid(), before);
  }
  // Every thread of `pid`; threads it starts later inherit their creator's set.
  static bool set(pid_t pid, const cpu_set_t& cpus) {
    bool ok = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
      ok = ::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof cpus, &cpus) == 0 && ok;
    return ok && !ec;
  }
  void relayer_of(pid_t pid) const {
    if (placed && !set(pid, relayer)) throw std::runtime_error("cannot place a relayer on its CPU");
  }
};

std::filesystem::path host_exe() {
  if (const char* b = std::getenv("CORVANE_BUILD_DIR")) return std::filesystem::path(b) / "corvane_host" / "corvane-host";
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "corvane_host" / "corvane-host";
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A child with its own home and stdout/stderr to /dev/null; killed and reaped on destruction.
struct Child {
  pid_t pid = -1;
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p)
      if (std::strncmp(*p, "TAVIK_", 6) != 0) env.emplace_back(*p);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
};

bool http_ok(std::uint16_t port, const std::string& target) {
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    return res.result() == http::status::ok;
  } catch (...) {
    return false;
  }
}

// A blocking WebSocket client, every read bounded by a receive time-out: the
// page's socket on the hub's `/ws/ui`, or the same client on the daemon's `/ws`.
struct UiSocket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buf;
  int next = 1;

  UiSocket(std::uint16_t port, const std::string& target) {
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    ws.next_layer().set_option(tcp::no_delay(true));
    timeval tv{5, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake("127.0.0.1", target);
    ws.text(true);
  }
  json read() {
    buf.clear();
    ws.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
  }
  // The first machine the hub lists as online.
  std::string wait_machine(Clock::duration limit) {
    auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
      json m = read();
      if (!m.is_object() || m.value("type", "") != "machines" || !m["machines"].is_array()) continue;
      for (const auto& x : m["machines"])
        if (x.value("online", false)) return x.value("machine_id", "");
    }
    throw std::runtime_error("no machine came online at the hub");
  }
  // `machine` empty: a request to the daemon itself.
  json request(const std::string& machine, const std::string& method) {
    std::string id = std::to_string(next++);
    json req{{"type", "request"}, {"id", id}, {"method", method}, {"params", json::object()}};
    if (!machine.empty()) req["machine_id"] = machine;
    ws.write(asio::buffer(req.dump()));
    for (;;) {
      json m = read();
      if (m.is_object() && m.value("type", "") == "response" && m.value("id", "") == id) return m;
    }
  }
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

void BM_SessionListRelay(benchmark::State& state, std::string transport) {
  auto exe = host_exe();
  if (!std::filesystem::exists(exe)) {
    state.SkipWithError("corvane-host not built");
    return;
  }
  char tmpl[] = "/tmp/bench-relay-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  std::filesystem::path hub_home = root / "hub", daemon_home = root / "daemon";
  std::filesystem::create_directories(hub_home);
  std::filesystem::create_directories(daemon_home);
  std::string token = "bench-hub-token-0123456789abcdef";
  std::string err;
  std::vector<double> client_us, direct_us, hub_us, relay_us;
  double hub_cpu_us = 0, relay_cpu_us = 0, daemon_hub_cpu_us = 0, daemon_relay_cpu_us = 0;
  Placement place;
  if (!place.error.empty()) {
    std::filesystem::remove_all(root);
    state.SkipWithError(place.error.c_str());
    return;
  }
  {
    std::uint16_t hub_port = free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(hub_port);
    Child hub({exe.string(), "hub", "--listen", "127.0.0.1:" + std::to_string(hub_port), "--release-url", ""},
              {"TAVIK_HOME=" + hub_home.string(), "TAVIK_HUB_TOKEN=" + token});
    try {
      auto t0 = Clock::now();
      while (!http_ok(hub_port, "/") && Clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      place.relayer_of(hub.pid);
      std::ofstream(daemon_home / "config.json")
          << json{{"port", 0}, {"hubs", json::array({json{{"url", url}, {"token", token}, {"transport", transport}}})}}
                 .dump();
      Child daemon({exe.string(), "daemon"}, {"TAVIK_HOME=" + daemon_home.string(), "TAVIK_NO_LOGIN_SHELL=1"});
      try {
        json info;
        t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::seconds(10)) {
          info = json::parse(read_file(daemon_home / "daemon.json"), nullptr, false);
          if (info.is_object() && info.contains("port") && http_ok(info["port"].get<std::uint16_t>(), "/health")) break;
          info = json();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (info.is_null()) throw std::runtime_error("daemon did not start");
        UiSocket ui(hub_port, "/ws/ui?token=" + token);
        std::string machine = ui.wait_machine(std::chrono::seconds(15));

        // The client's reader keeps its context busy: run it on a thread of its own.
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::thread io_thread([&io] { io.run(); });
        std::optional<runner::client::Client> client;
        auto port = info["port"].get<std::uint16_t>();
        auto tok = info["token"].get<std::string>();
        auto done = [&] {
          work.reset();
          io.stop();
          if (io_thread.joinable()) io_thread.join();
          client.reset();
        };
        struct Finally {
          std::function<void()> f;
          ~Finally() { f(); }
        } finally{done};
        auto connected = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
          auto c = co_await runner::client::Client::connect(port, tok);
          if (c) client.emplace(std::move(c).value());
          co_return static_cast<bool>(c);
        }, asio::use_future);
        if (connected.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !connected.get())
          throw std::runtime_error("cannot connect to the daemon");
        auto direct = [&]() -> bool {
          auto f = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
            auto r = co_await client->request("session.list", json::object());
            co_return r.ok();
          }, asio::use_future);
          return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready && f.get();
        };
        // The same blocking client as the page's, on the daemon's own `/ws`: the
        // baseline that differs from the relayed call by the hub alone. The client
        // library hands each call to its reader thread and back, two more wake-ups.
        std::string daemon_target = "/ws?token=" + runner::client::urlencode(tok);
        UiSocket raw(port, daemon_target);
        std::uint16_t relay_port = free_port();
        Child relay_child({(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bare-relay").string(),
                           std::to_string(relay_port), std::to_string(port), daemon_target},
                          {});
        std::optional<UiSocket> relay;
        for (t0 = Clock::now(); !relay;) {
          try {
            relay.emplace(relay_port, "/");
          } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::connection_refused || Clock::now() - t0 > std::chrono::seconds(10)) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        place.relayer_of(relay_child.pid);
        // Warm every path up before measuring.
        for (int i = 0; i < 20; ++i) {
          direct();
          raw.request("", "session.list");
          ui.request(machine, "session.list");
          relay->request(machine, "session.list");
        }
        // Each path is timed in blocks of its own calls, begun only once every
        // process of the run has gone quiet: a call timed right after another
        // path's would share the machine with that path's leftover work (the
        // hub's writers and timers, the daemon's next poll), and the floor would
        // move with the hub. The order of the blocks turns each round, so drift
        // over the run falls on every path alike.
        std::vector<pid_t> pids{hub.pid, daemon.pid, relay_child.pid};
        // The CPU per call of the relaying process itself, the hub's on its own
        // calls and the bare relay's on its own, and the daemon's on each: where a
        // relayed call's time goes, beside its latency.
        struct Path {
          const char* name;
          std::function<void()> call;
          std::vector<double>* us;
          pid_t relayer = -1;
          std::uint64_t cpu_ns = 0, daemon_ns = 0, calls = 0;
        };
        auto checked = [](const json& m, const char* what) {
          if (m.contains("error") && !m["error"].is_null()) throw std::runtime_error(what + (": " + m.dump()));
        };
        std::vector<Path> paths{
            {"hub", [&] { checked(ui.request(machine, "session.list"), "relayed"); }, &hub_us, hub.pid},
            {"relay", [&] { checked(relay->request(machine, "session.list"), "bare relay"); }, &relay_us, relay_child.pid},
            {"direct", [&] { checked(raw.request("", "session.list"), "direct"); }, &direct_us},
            {"client", [&] {
               if (!direct()) throw std::runtime_error("direct session.list failed");
             }, &client_us},
        };
        Samples samples;
        for (auto _ : state) {
          for (int round = 0, rounds = std::max(1, requests() / kBlock); round < rounds; ++round) {
            for (std::size_t k = 0; k < paths.size(); ++k) {
              Path& p = paths[(k + static_cast<std::size_t>(round)) % paths.size()];
              settle(pids);
              // The first call after a pause pays for waking every thread on the way.
              p.call();
              std::uint64_t cpu0 = p.relayer > 0 ? cpu_ns(p.relayer) : 0, daemon0 = cpu_ns(daemon.pid);
              for (int i = 0; i < kBlock; ++i) {
                auto a = Clock::now();
                p.call();
                p.us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
                samples.add(transport, p.name, round, i, a, p.us->back());
              }
              if (p.relayer > 0) {
                p.cpu_ns += cpu_ns(p.relayer) - cpu0;
                p.daemon_ns += cpu_ns(daemon.pid) - daemon0;
                p.calls += kBlock;
              }
            }
          }
        }
        auto per_call_us = [](const Path& p, std::uint64_t ns) { return p.calls ? double(ns) / 1000.0 / double(p.calls) : 0.0; };
        hub_cpu_us = per_call_us(paths[0], paths[0].cpu_ns);
        relay_cpu_us = per_call_us(paths[1], paths[1].cpu_ns);
        daemon_hub_cpu_us = per_call_us(paths[0], paths[0].daemon_ns);
        daemon_relay_cpu_us = per_call_us(paths[1], paths[1].daemon_ns);
      } catch (const std::exception& e) {
        err = e.what();
      }
    } catch (const std::exception& e) {
      err = e.what();
    }
  }
  std::filesystem::remove_all(root);
  if (!err.empty() || hub_us.empty()) {
    state.SkipWithError(err.empty() ? "no samples" : err.c_str());
    return;
  }
  double d50 = pct(direct_us, 0.5), d99 = pct(direct_us, 0.99), h50 = pct(hub_us, 0.5), h99 = pct(hub_us, 0.99);
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  state.counters["hub_p50_us"] = h50;
  state.counters["hub_p99_us"] = h99;
  double r50 = pct(relay_us, 0.5), r99 = pct(relay_us, 0.99);
  state.counters["relay_p50_us"] = r50;
  state.counters["relay_p99_us"] = r99;
  state.counters["client_lib_p50_us"] = pct(client_us, 0.5);
  state.counters["hub_cpu_us_per_call"] = hub_cpu_us;
  state.counters["relay_cpu_us_per_call"] = relay_cpu_us;
  state.counters["daemon_cpu_us_per_hub_call"] = daemon_hub_cpu_us;
  state.counters["daemon_cpu_us_per_relay_call"] = daemon_relay_cpu_us;
  state.counters["relayer_cpu"] = place.relayer_cpu;
  state.counters["ratio_p50"] = h50 / r50;
  state.counters["ratio_p99"] = h99 / r99;
  g_results["relay_" + transport + "_hub_p50"] = h50;
  g_results["relay_" + transport + "_direct_p50"] = d50;
  g_results["relay_" + transport + "_floor_p50"] = r50;
  g_results["relay_" + transport + "_client_p50"] = pct(client_us, 0.5);
}
BENCHMARK_CAPTURE(BM_SessionListRelay, ws, std::string("ws"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SessionListRelay, http, std::string("http"))->Iterations(1)->Unit(benchmark::kMillisecond);

// Fan-out of session events: an in-process daemon linked over WebSocket to a
// stand-in hub that only counts what arrives, against a local connection on the
// daemon's `/ws` subscribed to a session of its own. The two sessions' frames
// have the same size; the hub may see only the first, the local reader follows
// only the second, so each pass measures one path. The publisher stays less
// than half the feed's ring ahead of its reader, so nothing is dropped.

constexpr long kEvents = 100000;

// Sessions that are nothing but their event feed; only "s-hub01" is the hub's.
class FeedOnlySessions final : public runner::daemon::SessionsPort {
 public:
  void load() override {}
  void persist() override {}
  asio::awaitable<void> shutdown_all() override { co_return; }
  asio::awaitable<json> gc(bool) override { co_return json{{"removed", json::array()}, {"suspended", json::array()}}; }
  std::shared_ptr<runner::daemon::EventFeed> feed() override { return feed_; }
  std::optional<std::string> resolve(const std::string& ref) override { return ref; }
  base::Result<std::string> resolve_for(const std::string& ref, const runner::daemon::Origin&) override {
    if (ref == "s-hub01") return ref;
    return base::make_error("no session `{}`", ref);
  }
  Counts counts(const runner::daemon::Origin&) override { return {}; }
  asio::awaitable<base::Result<json>> call(const std::string&, const json&, const std::string&,
                                          const runner::daemon::Origin&, runner::daemon::AfterReply&) override {
    co_return json::array();
  }
  void publish(const std::string& session, long seq) {
    feed_->publish(runner::daemon::FeedItem::make(
        session, R"({"type":"event","session_id":")" + session + R"(","seq":)" + std::to_string(seq) +
                     R"(,"ts":1766150000000,"event":{"kind":"text_delta","text":"a line of streamed model output "}})"));
  }

 private:
  std::shared_ptr<runner::daemon::EventFeed> feed_ = std::make_shared<runner::daemon::EventFeed>();
};

bool has_delta(const beast::flat_buffer& b) {
  auto d = b.cdata();
  return std::string_view(static_cast<const char*>(d.data()), d.size()).find("\"text_delta\"") != std::string_view::npos;
}

// The stand-in hub: accepts the machine's WebSocket and counts its event frames.
struct CountingHub {
  asio::io_context io{1};
  tcp::acceptor acc{io, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<long> deltas{0};
  std::atomic<bool> hello{false};
  std::thread thread;
  void start() {
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto s = co_await acc.async_accept(asio::use_awaitable);
      asio::co_spawn(io, session(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket s) {
    try {
      websocket::stream<beast::tcp_stream> ws(std::move(s));
      co_await ws.async_accept(asio::use_awaitable);
      beast::flat_buffer buf;
      for (;;) {
        buf.clear();
        co_await ws.async_read(buf, asio::use_awaitable);
        if (has_delta(buf))
          deltas.fetch_add(1, std::memory_order_relaxed);
        else
          hello = true;
      }
    } catch (...) {
    }
  }
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// A local connection on the daemon's `/ws`, subscribed to one session, counting its events.
struct LocalReader {
  asio::io_context io{1};
  websocket::stream<tcp::socket> ws{io};
  std::atomic<long> deltas{0};
  std::atomic<bool> subscribed{false};
  std::thread thread;
  void start(std::uint16_t port, const std::string& token, const std::string& session) {
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    ws.handshake("127.0.0.1", "/ws?token=" + runner::client::urlencode(token));
    ws.text(true);
    ws.write(asio::buffer(json{{"type", "request"}, {"id", "1"}, {"method", "subscribe"},
                               {"params", {{"session_id", session}}}}
                              .dump()));
    asio::co_spawn(io, read(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  asio::awaitable<void> read() {
    try {
      beast::flat_buffer buf;
      for (;;) {
        buf.clear();
        co_await ws.async_read(buf, asio::use_awaitable);
        if (has_delta(buf))
          deltas.fetch_add(1, std::memory_order_relaxed);
        else
          subscribed = true;
      }
    } catch (...) {
    }
  }
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// Publishes `n` events of `session`, never more than `window` ahead of `seen`;
// the seconds until the last one has arrived, or a negative value on a stall.
double pump(FeedOnlySessions& s, const std::string& session, long n, const std::atomic<long>& seen, long window) {
  long base = seen.load();
  auto t0 = Clock::now();
  auto last_progress = t0;
  long last_seen = base;
  for (long i = 0; i < n || seen.load() - base < n;) {
    long got = seen.load() - base;
    if (got != last_seen) {
      last_seen = got;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > std::chrono::seconds(10)) {
      return -1;
    }
    if (i < n && i - got < window)
      s.publish(session, ++i);
    else
      std::this_thread::yield();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_EventFanout(benchmark::State& state) {
  char tmpl[] = "/tmp/bench-fanout-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  std::filesystem::path home = root / "home";
  std::filesystem::create_directories(home);
  std::string err;
  double link_s = 0, local_s = 0;
  {
    corvane_testing::EnvScope env;
    env.set("TAVIK_HOME", home.c_str());
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      env.unset(v);
    CountingHub hub;
    hub.start();
    auto sessions = std::make_shared<FeedOnlySessions>();
    runner::config::Config cfg;
    cfg.port = 0;
    cfg.machine_id = "m-bench";
    auto link = runner::config::HubLink::make("http://127.0.0.1:" + std::to_string(hub.acc.local_endpoint().port()));
    link.token = "tok";
    link.transport = "ws";
    cfg.hubs.push_back(link);
    asio::io_context io{3};
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    std::promise<void> stopped;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      runner::daemon::RunOptions opts;
      opts.sessions = sessions;
      opts.machine = runner::daemon::make_absent_machine();
      opts.links = runner::hub_link::supervise;
      opts.port = 0;
      (void)co_await runner::daemon::run(cfg, opts);
      stopped.set_value();
    }, asio::detached);
    LocalReader local;
    try {
      json info;
      auto t0 = Clock::now();
      while (Clock::now() - t0 < std::chrono::seconds(10)) {
        info = json::parse(read_file(home / "daemon.json"), nullptr, false);
        if (info.is_object() && info.contains("port") && http_ok(info["port"].get<std::uint16_t>(), "/health")) break;
        info = json();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (info.is_null()) throw std::runtime_error("daemon did not start");
      local.start(info["port"].get<std::uint16_t>(), info["token"].get<std::string>(), "s-loc01");
      // The link subscribes right after its hello: probe until an event gets through.
      t0 = Clock::now();
      while (hub.deltas == 0 || !local.subscribed) {
        if (Clock::now() - t0 > std::chrono::seconds(15)) throw std::runtime_error("no link or no subscription");
        if (hub.hello) sessions->publish("s-hub01", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      long window = static_cast<long>(sessions->feed()->capacity() / 2);
      for (auto _ : state) {
        local_s = pump(*sessions, "s-loc01", kEvents, local.deltas, window);
        link_s = pump(*sessions, "s-hub01", kEvents, hub.deltas, window);
        if (local_s < 0 || link_s < 0) throw std::runtime_error("events stopped arriving");
      }
    } catch (const std::exception& e) {
      err = e.what();
    }
    local.stop();
    auto down = asio::co_spawn(io, []() -> asio::awaitable<bool> {
      auto c = co_await runner::client::Client::connect_from_home();
      if (c) (void)co_await c->request("daemon.shutdown", json::object());
      co_return true;
    }(), asio::use_future);
    down.wait_for(std::chrono::seconds(10));
    stopped.get_future().wait_for(std::chrono::seconds(10));
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    hub.stop();
  }
  std::filesystem::remove_all(root);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  state.counters["link_events_per_s"] = double(kEvents) / link_s;
  state.counters["local_events_per_s"] = double(kEvents) / local_s;
  state.counters["link_over_local"] = local_s / link_s;
  g_results["fanout_link"] = double(kEvents) / link_s;
  g_results["fanout_local"] = double(kEvents) / local_s;
}
BENCHMARK(BM_EventFanout)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto has = [](const std::string& k) { return g_results.count(k) > 0; };
  if (has("fanout_link") && has("fanout_local")) {
    double ratio = g_results["fanout_link"] / g_results["fanout_local"];
    bench::summary_row("event fan-out through a hub link", bench::fmt_num(g_results["fanout_link"], 0, "events/s"),
                       bench::fmt_num(g_results["fanout_local"], 0, "events/s local /ws"), bench::fmt_num(ratio, 2, "x"),
                       ">= 0.8x", ratio >= 0.8);
  }
  for (auto [transport, name, goal] : {std::tuple{"ws", "WebSocket", 1.2}, std::tuple{"http", "HTTP long-poll", 2.0}}) {
    std::string k = std::string("relay_") + transport;
    if (!has(k + "_hub_p50") || !has(k + "_floor_p50")) continue;
    double h = g_results[k + "_hub_p50"], r = g_results[k + "_floor_p50"], ratio = h / r;
    double d = g_results[k + "_direct_p50"];
    bench::summary_row(std::string("session.list through the hub, ") + name + " p50", bench::fmt_num(h, 0, "us"),
                       bench::fmt_num(r, 0, "us bare Beast relay (straight to the daemon ") + bench::fmt_num(d, 0, "us") +
                           ", " + bench::fmt_num(h / d, 2, "x") + ")",
                       bench::fmt_num(ratio, 2, "x"), "<= " + bench::fmt_num(goal, 1, "x"), ratio <= goal);
  }
  if (has("hub_kb_5000") && has("bare_kb_5000")) {
    double h = g_results["hub_kb_5000"], b = g_results["bare_kb_5000"], ratio = h / b;
    bench::summary_row("hub memory per online machine, 5,000 machines", bench::fmt_num(h, 1, "KB"),
                       bench::fmt_num(b, 1, "KB bare Beast server"), bench::fmt_num(ratio, 2, "x"), "<= 1.5x",
                       ratio <= 1.5);
  }
  return 0;
}
