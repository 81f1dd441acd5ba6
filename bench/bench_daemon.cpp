// The daemon's loopback server against bare Beast servers measured in the same run:
//   - `ping` round trips with 1, 16 and 64 connections vs a Beast WebSocket echo
//     server (goal: p50 within 1.3x);
//   - fan-out of 100,000 events to 16 subscribed connections vs a naive Beast server
//     that writes one frame per message per client (goal: at least 6x its rate),
//     every event checked for loss and order;
//   - live event latency: a scripted agent stamps text deltas with the monotonic
//     clock; a subscribed client's receipt through `corvane-host daemon` against the
//     same lines sent by `live-forwarder`, a bare one-thread forwarder from the
//     agent's pipe to the same client (goal: within 1.3x of it at p50 and p99,
//     at 500 and 2,000 events/s), the straight pipe reported beside it;
//   - cold start of `corvane-host daemon` to `/health` answering (goal <= 10 ms),
//     and its resident memory at idle (goal <= 8 MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "runner/daemon/tests/standins.h"
#include "base/clock.h"
#include "bench/proc_status.h"
#include "bench/quiet.h"
#include "bench/summary.h"
#include "runner/config/config.h"
#include "runner/daemon/daemon.h"
#include "runner/daemon/dispatch.h"
#include "runner/daemon/frames.h"
#include "runner/protocol/wire.h"
#include "runner/daemon/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::map<std::string, double> g_results;

// One runtime with `n` threads.
struct Runtime {
  explicit Runtime(int n) : work(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() { stop(); }
  // Stops and joins the threads; a server made on this runtime may then be
  // destroyed with no handler of it still running.
  void stop() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

// ---- the daemon's server with the real dispatcher ---------------------------

struct DaemonServer {
  explicit DaemonServer(asio::any_io_executor ex) {
    daemon = std::make_shared<runner::daemon::Daemon>(ex, base::Clock::system());
    daemon->name = "bench";
    daemon->manager = runner::daemon::make_empty_sessions();
    daemon->machine = runner::daemon::make_absent_machine();
    daemon->set_cfg(runner::config::Config{});
    runner::daemon::ServerHooks hooks;
    hooks.token = "t";
    hooks.version = "0.3.31";
    hooks.feed = feed;
    auto d = daemon;
    hooks.handle = [d](std::string method, json params) -> asio::awaitable<runner::daemon::Reply> {
      runner::daemon::AfterReply after;
      auto r = co_await runner::daemon::handle_request(d, method, std::move(params), runner::daemon::Origin::local(),
                                                      after);
      runner::daemon::Reply out;
      if (r) out.result = std::move(*r);
      else out.error = r.error().chain();
      co_return out;
    };
    hooks.handle_now = [d](const std::string& method, const json& params) -> std::optional<runner::daemon::Reply> {
      auto r = runner::daemon::dispatch_now(*d, method, params, runner::daemon::Origin::local());
      if (!r) return std::nullopt;
      runner::daemon::Reply out;
      if (*r) out.result = std::move(**r);
      else out.error = r->error().chain();
      return out;
    };
    hooks.resolve = [](const std::string&) { return std::optional<std::string>(); };
    auto l = runner::daemon::Listener::bind(ex, 0);
    port = l->port();
    server = std::make_unique<runner::daemon::LocalServer>(ex, std::move(*l), std::move(hooks));
    asio::co_spawn(ex, server->serve(), asio::detached);
  }
  ~DaemonServer() { server->stop(); }
  std::shared_ptr<runner::daemon::EventFeed> feed = std::make_shared<runner::daemon::EventFeed>();
  std::shared_ptr<runner::daemon::Daemon> daemon;
  std::unique_ptr<runner::daemon::LocalServer> server;
  std::uint16_t port = 0;
};

// ---- bare Beast servers -----------------------------------------------------

// Echo: one session per connection, read a message, write it back.
struct EchoServer {
  explicit EchoServer(asio::any_io_executor ex) : acceptor(ex, {asio::ip::address_v4::loopback(), 0}) {
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ex, accept(), asio::detached);
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
      if (ec) co_return;
      asio::co_spawn(s.get_executor(), session(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> session(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(s));
    auto [aec] = co_await ws.async_accept(use_tuple);
    if (aec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, use_tuple);
      if (ec) co_return;
      ws.text(ws.got_text());
      auto [wec, wn] = co_await ws.async_write(buf.data(), use_tuple);
      if (wec) co_return;
      buf.consume(buf.size());
    }
  }
  void stop() {
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// Naive fan-out: every subscriber gets one async_write per message.
struct NaiveFanout {
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    std::deque<std::shared_ptr<const std::string>> q;
    bool writing = false;
    void push(std::shared_ptr<const std::string> m) {
      q.push_back(std::move(m));
      if (!writing) write_next();
    }
    void write_next() {
      if (q.empty()) {
        writing = false;
        return;
      }
      writing = true;
      ws.text(true);
      auto self = shared_from_this();
      ws.async_write(asio::buffer(*q.front()), [self](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        self->q.pop_front();
        self->write_next();
      });
    }
  };
  explicit NaiveFanout(asio::any_io_executor ex) : ex(ex), acceptor(ex, {asio::ip::address_v4::loopback(), 0}) {
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ex, accept(), asio::detached);
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      auto c = std::make_shared<Conn>(std::move(s));
      auto [aec] = co_await c->ws.async_accept(use_tuple);
      if (aec) continue;
      conns.push_back(c);
      ++accepted;
    }
  }
  void publish(std::shared_ptr<const std::string> m) {
    asio::post(ex, [this, m] {
      for (auto& c : conns) c->push(m);
    });
  }
  void stop() {
    asio::post(ex, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      for (auto& c : conns) beast::get_lowest_layer(c->ws).close(ec);
      conns.clear();
    });
  }
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<Conn>> conns;
  std::atomic<int> accepted{0};
  std::uint16_t port = 0;
};

// ---- clients ----------------------------------------------------------------

asio::awaitable<std::unique_ptr<websocket::stream<tcp::socket>>> ws_connect(std::uint16_t port, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(ex);
  co_await ws->next_layer().async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  ws->next_layer().set_option(tcp::no_delay(true));
  co_await ws->async_handshake("127.0.0.1", target, asio::use_awaitable);
  co_return ws;
}

// p50 of `per_conn` round trips on each of `conns` connections, in microseconds.
double ping_p50(std::uint16_t port, const std::string& target, int conns, int per_conn) {
  Runtime rt(4);
  std::mutex mu;
  std::vector<double> samples;
  std::atomic<int> done{0};
  const std::string msg = R"({"type":"request","id":"1","method":"ping","params":{}})";
  for (int c = 0; c < conns; ++c) {
    asio::co_spawn(asio::make_strand(rt.io), [&, port, target]() -> asio::awaitable<void> {
      auto ws = co_await ws_connect(port, target);
      std::vector<double> mine;
      beast::flat_buffer buf;
      for (int i = 0; i < per_conn + 20; ++i) {
        auto t0 = Clock::now();
        ws->text(true);
        co_await ws->async_write(asio::buffer(msg), asio::use_awaitable);
        co_await ws->async_read(buf, asio::use_awaitable);
        buf.consume(buf.size());
        if (i >= 20) mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      {
        std::lock_guard lock(mu);
        samples.insert(samples.end(), mine.begin(), mine.end());
      }
      ++done;
      boost::system::error_code ec;
      ws->next_layer().close(ec);
    }, asio::detached);
  }
  while (done < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void BM_Ping(benchmark::State& state, bool ours) {
  int conns = static_cast<int>(state.range(0));
  int per_conn = std::max(200, 4000 / conns);
  double p50 = 0;
  for (auto _ : state) {
    Runtime server_rt(4);
    if (ours) {
      DaemonServer s(server_rt.io.get_executor());
      p50 = ping_p50(s.port, "/ws?token=t", conns, per_conn);
      server_rt.stop();
    } else {
      EchoServer s(server_rt.io.get_executor());
      p50 = ping_p50(s.port, "/", conns, per_conn);
      server_rt.stop();
    }
  }
  state.counters["p50_us"] = p50;
  g_results[std::string(ours ? "ping_daemon_" : "ping_echo_") + std::to_string(conns)] = p50;
}
BENCHMARK_CAPTURE(BM_Ping, echo, false)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ping, daemon, true)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- fan-out ----------------------------------------------------------------

constexpr int kEvents = 100000;
constexpr int kSubscribers = 16;
constexpr int kWindow = 8192;  // the publisher stays this far ahead of the slowest reader

runner::protocol::EventEnvelope envelope(int seq) {
  runner::protocol::EventEnvelope env;
  env.session_id = "0123456789ab";
  env.seq = static_cast<std::uint64_t>(seq);
  env.ts = 1700000000000;
  env.event = runner::protocol::AgentEvent::TextDelta{"some streamed agent output of a typical size", std::nullopt};
  return env;
}

struct Readers {
  std::array<std::atomic<int>, kSubscribers> got{};
  std::atomic<bool> fault{false};
  int slowest() const {
    int m = kEvents;
    for (auto& g : got) m = std::min(m, g.load(std::memory_order_relaxed));
    return m;
  }
};

// The next whole frame a server sent (unmasked, unfragmented) at the start of
// `in`: its payload and its length on the wire, or a length of 0 while it is
// still incomplete.
std::pair<std::string_view, std::size_t> server_frame(std::string_view in) {
  if (in.size() < 2) return {{}, 0};
  std::size_t len = static_cast<unsigned char>(in[1]) & 0x7F, at = 2;
  if (len == 126) {
    if (in.size() < 4) return {{}, 0};
    len = (std::size_t(static_cast<unsigned char>(in[2])) << 8) | static_cast<unsigned char>(in[3]);
    at = 4;
  } else if (len == 127) {
    if (in.size() < 10) return {{}, 0};
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
    at = 10;
  }
  if (in.size() - at < len) return {{}, 0};
  return {in.substr(at, len), at + len};
}

// Connects the subscribers and reads every event, checking order by `seq`.
// Past the handshake the readers take the socket's bytes in big reads and split
// the frames themselves: a client reading one message per wake-up would be the
// slowest party of the run, and the rate would measure it rather than the server.
void start_readers(Runtime& rt, std::uint16_t port, const std::string& target, bool subscribe, Readers& r,
                   std::atomic<int>& ready) {
  for (int c = 0; c < kSubscribers; ++c) {
    asio::co_spawn(asio::make_strand(rt.io), [&, c, port, target, subscribe]() -> asio::awaitable<void> {
      auto ws = co_await ws_connect(port, target);
      beast::flat_buffer buf;
      if (subscribe) {
        std::string sub = R"({"type":"request","id":"s","method":"subscribe","params":{"all":true}})";
        ws->text(true);
        co_await ws->async_write(asio::buffer(sub), asio::use_awaitable);
        co_await ws->async_read(buf, asio::use_awaitable);
        buf.consume(buf.size());
      }
      ++ready;
      auto& sock = ws->next_layer();
      std::string in;
      std::size_t used = 0;
      std::vector<char> chunk(256 * 1024);
      int i = 1;
      while (i <= kEvents) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
          r.fault = true;
          co_return;
        }
        in.erase(0, used);
        used = 0;
        in.append(chunk.data(), n);
        for (;;) {
          auto [text, size] = server_frame(std::string_view(in).substr(used));
          if (size == 0) break;
          used += size;
          auto at = text.find("\"seq\":");
          if (at == std::string_view::npos || std::atoi(text.data() + at + 6) != i) r.fault = true;
          r.got[c].store(i, std::memory_order_relaxed);
          if (++i > kEvents) break;
        }
      }
      boost::system::error_code ec;
      sock.close(ec);
    }, asio::detached);
  }
}

void BM_Fanout(benchmark::State& state, bool ours) {
  double rate = 0;
  bool fault = false;
  for (auto _ : state) {
    Runtime server_rt(1);  // the server on one thread, as the baseline
    Runtime client_rt(4);
    Readers readers;
    std::atomic<int> ready{0};
    std::unique_ptr<DaemonServer> daemon;
    std::unique_ptr<NaiveFanout> naive;
    if (ours) {
      daemon = std::make_unique<DaemonServer>(server_rt.io.get_executor());
      start_readers(client_rt, daemon->port, "/ws?token=t", true, readers, ready);
    } else {
      naive = std::make_unique<NaiveFanout>(server_rt.io.get_executor());
      start_readers(client_rt, naive->port, "/", false, readers, ready);
    }
    while (ready < kSubscribers || (naive && naive->accepted < kSubscribers))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = Clock::now();
    for (int i = 1; i <= kEvents; ++i) {
      while (i - readers.slowest() > kWindow && !readers.fault) std::this_thread::yield();
      if (ours) {
        // Serialised once; every connection sends the same text.
        daemon->feed->publish(runner::daemon::feed_item(envelope(i)));
      } else {
        naive->publish(std::make_shared<const std::string>(
            runner::protocol::serialize_wire_msg(runner::protocol::WireMsg(envelope(i)))));
      }
    }
    while (readers.slowest() < kEvents && !readers.fault) std::this_thread::yield();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rate = double(kEvents) * kSubscribers / secs;
    fault = readers.fault;
    if (naive) naive->stop();
    client_rt.stop();
    server_rt.stop();
  }
  state.counters["msgs_per_s"] = rate;
  if (fault) state.SkipWithError("events lost or reordered");
  g_results[ours ? "fanout_daemon" : "fanout_naive"] = fault ? 0 : rate;
}
BENCHMARK_CAPTURE(BM_Fanout, naive, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Fanout, daemon, true)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- cold start -------------------------------------------------------------

std::filesystem::path host_exe() {
  if (const char* b = std::getenv("CORVANE_BUILD_DIR")) return std::filesystem::path(b) / "corvane_host" / "corvane-host";
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "corvane_host" / "corvane-host";
}

bool health_ok(std::uint16_t port) {
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    http::request<http::empty_body> req{http::verb::get, "/health", 11};
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    return res.result() == http::status::ok;
  } catch (...) {
    return false;
  }
}

// A `corvane-host daemon` on a fresh home, waited for until it answers /health.
// `env` replaces every TAVIK_ variable and the crash-report DSN of ours. The home
// is as any start after the first finds it (the machine's id already in its
// configuration), or, with `first_start`, as the very first start finds it,
// which writes the id and syncs the file before it can listen.
struct StartedDaemon {
  pid_t pid = -1;
  std::filesystem::path home;
  bool up = false;
  double ms = 0;  // from the spawn to the first good /health

  StartedDaemon(const std::filesystem::path& exe, std::vector<std::string> env, bool first_start = false) {
    char tmpl[] = "/tmp/bench-daemon-XXXXXX";
    home = ::mkdtemp(tmpl);
    std::ofstream(home / "config.json") << (first_start ? R"({"port": 0})"
                                                        : R"({"port": 0, "machine_id": "5d0c6f1e-7a8b-4c2d-9e3f-0a1b2c3d4e5f"})");
    env.push_back("TAVIK_HOME=" + home.string());
    std::vector<char*> envp;
    for (char** p = environ; *p; ++p)
      if (std::strncmp(*p, "TAVIK_", 6) != 0 && std::strncmp(*p, "CORVANE_CRASH_DSN=", 18) != 0) envp.push_back(*p);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe_s = exe.string(), arg = "daemon";
    char* argv[] = {exe_s.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    while (Clock::now() - t0 < std::chrono::seconds(5) && !up) {
      std::ifstream in(home / "daemon.json");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      auto v = json::parse(text, nullptr, false);
      if (!v.is_discarded() && v.contains("port")) up = health_ok(v["port"].get<std::uint16_t>());
      if (!up) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  ~StartedDaemon() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(home);
  }
};

void BM_ColdStart(benchmark::State& state) {
  auto exe = host_exe();
  if (!std::filesystem::exists(exe)) {
    state.SkipWithError("corvane-host not built");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    // With a crash-report DSN (a loopback receiver nobody runs: nothing is sent at
    // a clean start) against the same start with an empty one.
    StartedDaemon d(exe,
                    {state.range(0) == 1 ? "CORVANE_CRASH_DSN=http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1"
                                         : "CORVANE_CRASH_DSN="},
                    state.range(0) == 2);
    ms.push_back(d.ms);
    if (!d.up) state.SkipWithError("daemon did not answer /health");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  const char* key[] = {"cold_start_ms", "cold_start_dsn_ms", "cold_start_first_ms"};
  g_results[key[state.range(0)]] = ms[ms.size() / 2];
}
// 0: an ordinary start; 1: the same with a crash-report DSN; 2: the first start of a home.
BENCHMARK(BM_ColdStart)->Arg(0)->Arg(1)->Arg(2)->ArgName("kind")->Iterations(7)->Unit(benchmark::kMillisecond);

// ---- idle memory ------------------------------------------------------------

using bench::status_field;

// The daemon with no session, three seconds after it answered /health: past
// the first call of the host's power monitor (it asks the daemon of its own
// process every two seconds), so the figure is the idle state a daemon
// stays in, not the moment before that code first runs. Resident memory and
// threads, the median of the runs. The resident total splits into
// the process's own anonymous pages and mapped file pages (code and read-only
// data, shared with every process that maps the same files; how many of those
// one touch maps depends on the page cache's folio sizes, so the total swings
// from run to run with the anonymous part steady).
void BM_IdleMemory(benchmark::State& state) {
  auto exe = host_exe();
  if (!std::filesystem::exists(exe)) {
    state.SkipWithError("corvane-host not built");
    return;
  }
  std::vector<double> rss, anon, file, threads;
  for (auto _ : state) {
    StartedDaemon d(exe, {});
    // Idle: whatever start-up left behind has settled.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rss.push_back(double(status_field(d.pid, "VmRSS:")) / 1024.0);
    anon.push_back(double(status_field(d.pid, "RssAnon:")) / 1024.0);
    file.push_back(double(status_field(d.pid, "RssFile:")) / 1024.0);
    threads.push_back(double(status_field(d.pid, "Threads:")));
    if (!d.up) {
      // No figure, so the summary has no row to call met.
      state.SkipWithError("daemon did not answer /health");
      return;
    }
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["rss_MiB"] = g_results["idle_rss_mib"] = median(rss);
  state.counters["anon_MiB"] = g_results["idle_anon_mib"] = median(anon);
  state.counters["file_MiB"] = g_results["idle_file_mib"] = median(file);
  state.counters["threads"] = g_results["idle_threads"] = median(threads);
}
BENCHMARK(BM_IdleMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- live event latency ------------------------------------------------------

long long mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::filesystem::path latency_agent() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "latency-agent";
}

// The stamp a latency-agent text delta carries ("text":"t<ns>"), or -1.
long long stamp_in(std::string_view line) {
  auto at = line.find("\"text\":\"t");
  if (at == std::string_view::npos) return -1;
  return std::atoll(line.data() + at + 9);
}

struct Percentiles {
  double p50 = 0, p99 = 0;
  std::size_t n = 0;
};

Percentiles percentiles(std::vector<double> v, std::size_t warmup) {
  Percentiles p;
  if (v.size() <= warmup) return p;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(warmup));
  std::sort(v.begin(), v.end());
  p.n = v.size();
  p.p50 = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return p;
}

std::vector<char*> env_without_tavik(std::vector<std::string>& extra) {
  std::vector<char*> envp;
  for (char** p = environ; *p; ++p)
    if (std::strncmp(*p, "TAVIK_", 6) != 0) envp.push_back(*p);
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

// The daemon's and the forwarder's command lines, each behind the words of
// BENCH_LIVE_WRAP if set (e.g. "valgrind --tool=callgrind", looked up on
// PATH): both paths run
// under the same tool, to count their instructions at two BENCH_LIVE_ROUNDS.
std::vector<std::string> live_command(std::vector<std::string> args) {
  std::vector<std::string> out;
  if (const char* w = std::getenv("BENCH_LIVE_WRAP")) {
    std::istringstream words(w);
    for (std::string word; words >> word;) out.push_back(word);
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// `args` as the null-ended list posix_spawn takes; valid while `args` is.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits up to ten seconds for `pid` to end by itself, then kills it.
void reap(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The first deltas of a block are not counted on any path: they pay for waking
// every process on the way after the quiet point.
constexpr std::size_t kBlockSkip = 5;

// One path of the live events, kept running between its timed blocks: `block()`
// asks its agent for one turn of deltas and returns their latencies in
// microseconds, in the order they came.
struct LivePath {
  explicit LivePath(const char* w) : who(w) {}
  virtual ~LivePath() = default;
  virtual std::vector<double> block() = 0;
  const char* who;
  std::vector<long long> arrived;  // CLOCK_MONOTONIC ns each delta of the last block came
  pid_t pid = -1;  // the process the path starts, its agent below it
  std::vector<double> pool;
  std::uint64_t cpu = 0, counted = 0;  // CPU time of `pid` and the deltas it served
};

// The agent's lines read straight from its pipe.
struct PipePath : LivePath {
  PipePath(int events, int rate) : LivePath("the pipe") {
    int in[2], outp[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (::pipe2(outp, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe2 failed");
    }
    std::string exe = latency_agent().string(), ev = std::to_string(events), rt = std::to_string(rate);
    std::string a1 = "--events", a2 = "--rate";
    char* argv[] = {exe.data(), a1.data(), ev.data(), a2.data(), rt.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // as the daemon starts its agent
    std::vector<std::string> none;
    auto envp = env_without_tavik(none);
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(outp[1]);
    to = in[1];
    from = outp[0];
    if (rc != 0) pid = -1;
  }
  ~PipePath() override {
    ::close(to);
    ::close(from);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::vector<double> block() override {
    std::vector<double> out;
    arrived.clear();
    const std::string user = R"({"type":"user","message":{"role":"user","content":"go"}})" "\n";
    if (pid <= 0 || ::write(to, user.data(), user.size()) != static_cast<ssize_t>(user.size()))
      throw std::runtime_error("the pipe's agent is gone");
    char chunk[65536];
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (bool done = false; !done;) {
      if (Clock::now() > deadline) throw std::runtime_error("the pipe's agent did not end its turn");
      pollfd pfd{from, POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) continue;
      ssize_t n = ::read(from, chunk, sizeof chunk);
      long long now = mono_ns();
      if (n <= 0) throw std::runtime_error("the pipe's agent ended");
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0, nl;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        std::string_view line(buf.data() + start, nl - start);
        if (long long st = stamp_in(line); st > 0) {
          out.push_back(double(now - st) / 1000.0);
          arrived.push_back(now);
        }
        if (line.find("\"type\":\"result\"") != std::string_view::npos) done = true;
        start = nl + 1;
      }
      buf.erase(0, start);
    }
    return out;
  }
  int to = -1, from = -1;
  std::string buf;
};

// The measuring client of the forwarder and of the daemon alike: one blocking
// WebSocket connection on 127.0.0.1, every read with a deadline.
struct LiveClient {
  LiveClient(std::uint16_t port, const std::string& target) {
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    // Not inherited by a path started later, which would hold this connection open.
    ::fcntl(ws.next_layer().native_handle(), F_SETFD, FD_CLOEXEC);
    ws.next_layer().set_option(tcp::no_delay(true));
    timeval tv{30, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake("127.0.0.1", target);
  }
  ~LiveClient() {
    boost::system::error_code ec;
    ws.next_layer().close(ec);
  }
  // Sends `request` and takes every stamped frame until one holding `last`;
  // the first response frame goes into `response`. An error response throws.
  // `arrived` gets the time each stamped frame came.
  std::vector<double> turn(const std::string& request, std::string_view last, std::vector<long long>& arrived,
                           std::string* response = nullptr) {
    std::vector<double> out;
    arrived.clear();
    ws.text(true);
    ws.write(asio::buffer(request));
    for (;;) {
      ws.read(b);
      long long now = mono_ns();
      std::string_view text(static_cast<const char*>(b.cdata().data()), b.size());
      if (text.find("\"type\":\"response\"") != std::string_view::npos) {
        if (text.find("\"error\"") != std::string_view::npos) throw std::runtime_error(std::string(text));
        if (response && response->empty()) *response = text;
      }
      if (long long st = stamp_in(text); st > 0) {
        out.push_back(double(now - st) / 1000.0);
        arrived.push_back(now);
      }
      bool ended = text.find(last) != std::string_view::npos;
      b.consume(b.size());
      if (ended) return out;
    }
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer b;
};

// The floor of the path: `live-forwarder` runs the agent and sends its lines
// unchanged to the same client, one process on one thread, a turn for each
// message of the client.
struct ForwarderPath : LivePath {
  ForwarderPath(int events, int rate) : LivePath("the bare forwarder") {
    std::uint16_t port;
    {
      asio::io_context io;
      tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
      port = a.local_endpoint().port();
    }
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::vector<std::string> args = live_command({(dir / "live-forwarder").string(), std::to_string(port),
                                                  latency_agent().string(), "--events", std::to_string(events),
                                                  "--rate", std::to_string(rate)});
    auto argv = argv_of(args);
    std::vector<std::string> none;
    auto envp = env_without_tavik(none);
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid = -1;
      throw std::runtime_error("cannot start live-forwarder");
    }
    // Retried until it listens.
    for (auto t0 = Clock::now(); !client;) {
      try {
        client.emplace(port, "/");
      } catch (const boost::system::system_error& e) {
        client.reset();
        if (e.code() != asio::error::connection_refused || Clock::now() - t0 > std::chrono::seconds(10)) {
          stop();
          throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  ~ForwarderPath() override { stop(); }
  // It ends by itself when its client closes.
  void stop() {
    client.reset();
    if (pid > 0) reap(pid);
    pid = -1;
  }
  std::vector<double> block() override { return client->turn("go", R"("type":"result")", arrived); }
  std::optional<LiveClient> client;
};

// The same agent run by `corvane-host daemon` in one session: the first block is
// a `session.turn` (the client subscribed by it), every later one a
// `session.prompt`; the client takes each `text_delta` frame.
struct DaemonPath : LivePath {
  DaemonPath(const std::filesystem::path& host, int events, int rate) : LivePath("the daemon") {
    char tmpl[] = "/tmp/bench-live-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::path home = root / "home", wrapper = root / "claude";
    work = root / "work";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(work);
    std::ofstream(home / "config.json") << R"({"port": 0})";
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" << latency_agent().string() << "' --events " << events
                           << " --rate " << rate << " \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    std::vector<std::string> extra = {"TAVIK_HOME=" + home.string(), "TAVIK_CLAUDE_BIN=" + wrapper.string(),
                                      "TAVIK_NO_LOGIN_SHELL=1"};
    auto envp = env_without_tavik(extra);
    auto args = live_command({host.string(), "daemon"});
    auto argv = argv_of(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    try {
      json info;
      for (auto t0 = Clock::now(); pid > 0 && Clock::now() - t0 < std::chrono::seconds(60);) {
        std::ifstream in(home / "daemon.json");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        info = json::parse(text, nullptr, false);
        if (!info.is_discarded() && info.contains("port") && health_ok(info["port"].get<std::uint16_t>())) break;
        info = json();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (info.is_null()) throw std::runtime_error("daemon did not start");
      client.emplace(info["port"].get<std::uint16_t>(), "/ws?token=" + info["token"].get<std::string>());
    } catch (...) {
      stop();
      throw;
    }
  }
  ~DaemonPath() override { stop(); }
  void stop() {
    client.reset();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      reap(pid);
      pid = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::vector<double> block() override {
    json req = {{"type", "request"}, {"id", std::to_string(++requests)}};
    if (session.empty()) {
      req["method"] = "session.turn";
      req["params"] = {{"agent", "claude"}, {"cwd", work.string()}, {"access", "full"}, {"text", "go"}};
    } else {
      req["method"] = "session.prompt";
      req["params"] = {{"session_id", session}, {"text", "go"}};
    }
    std::string response;
    auto out = client->turn(req.dump(), R"("kind":"turn_ended")", arrived, &response);
    if (session.empty()) {
      auto r = json::parse(response, nullptr, false);
      if (r.is_discarded() || !r.contains("result") || !r["result"].contains("session_id"))
        throw std::runtime_error("session.turn answered " + response);
      session = r["result"]["session_id"].get<std::string>();
    }
    return out;
  }
  std::filesystem::path root, work;
  std::optional<LiveClient> client;
  std::string session;
  int requests = 0;
};

// Rounds of blocks per path: BENCH_LIVE_ROUNDS sets fewer or more (two runs at
// two counts give the cost of one event without the start-up).
int live_rounds(int rate) {
  const char* v = std::getenv("BENCH_LIVE_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : rate >= 2000 ? 20 : 24;
}

// Arg 0: events per second. The straight pipe, the bare forwarder (the floor of
// the path) and the daemon each keep their agent running and are timed in
// alternating blocks of one turn each (a quarter of a second: this machine's
// virtual CPUs change speed about every half second), every
// block begun at a quiet point, the order turning each round; each path's
// samples are pooled over its blocks. So the daemon and its floor are compared
// over the same stretch of the machine's time, not in runs of their own.
void BM_LiveEvents(benchmark::State& state) {
  auto host = host_exe();
  if (!std::filesystem::exists(host) || !std::filesystem::exists(latency_agent())) {
    state.SkipWithError("corvane-host or latency-agent not built");
    return;
  }
  int rate = static_cast<int>(state.range(0));
  std::size_t events = static_cast<std::size_t>(std::max(125, rate / 4));
  int rounds = live_rounds(rate);
  std::string err;
  std::vector<std::unique_ptr<LivePath>> paths;
  try {
    paths.push_back(std::make_unique<PipePath>(static_cast<int>(events), rate));
    paths.push_back(std::make_unique<ForwarderPath>(static_cast<int>(events), rate));
    paths.push_back(std::make_unique<DaemonPath>(host, static_cast<int>(events), rate));
    auto take = [&](LivePath& p) {
      auto v = p.block();
      if (v.size() != events)
        throw std::runtime_error(std::string(p.who) + " lost events: " + std::to_string(v.size()) + " of " +
                                 std::to_string(events));
      return v;
    };
    // Each path's first turn starts its agent (and the daemon's session): not timed.
    for (auto& p : paths) take(*p);
    // What earlier benchmarks wrote is put on the disk now, once: its writeback
    // would otherwise land inside whichever blocks run while the kernel flushes,
    // and only the daemon's path writes (its history) behind it.
    ::sync();
    std::vector<pid_t> pids;
    for (auto& p : paths) {
      auto tree = bench::process_tree(p->pid);
      pids.insert(pids.end(), tree.begin(), tree.end());
    }
    // BENCH_LIVE_SAMPLES=FILE appends every delta of the timed blocks to FILE, one
    // line each: rate, path, round, delta in its block, latency (µs), the
    // CLOCK_MONOTONIC time it came (ns), to line it up with what the processes did.
    std::ofstream samples;
    if (const char* f = std::getenv("BENCH_LIVE_SAMPLES")) samples.open(f, std::ios::app);
    for (auto _ : state) {
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
          LivePath& p = *paths[(k + static_cast<std::size_t>(round)) % paths.size()];
          bench::settle(pids);
          std::uint64_t cpu0 = bench::cpu_ns(p.pid);
          auto v = take(p);
          p.cpu += bench::cpu_ns(p.pid) - cpu0;
          p.counted += events;
          p.pool.insert(p.pool.end(), v.begin() + kBlockSkip, v.end());
          if (samples.is_open())
            for (std::size_t i = 0; i < v.size(); ++i)
              samples << rate << '\t' << p.who << '\t' << round << '\t' << i << '\t' << v[i] << '\t' << p.arrived[i]
                      << '\n';
        }
      }
    }
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  auto pp = percentiles(paths[0]->pool, 0), fp = percentiles(paths[1]->pool, 0), dp = percentiles(paths[2]->pool, 0);
  auto cpu_us = [](const LivePath& p) { return p.counted ? double(p.cpu) / 1000.0 / double(p.counted) : 0.0; };
  state.counters["pipe_p50_us"] = pp.p50;
  state.counters["pipe_p99_us"] = pp.p99;
  state.counters["forwarder_p50_us"] = fp.p50;
  state.counters["forwarder_p99_us"] = fp.p99;
  state.counters["daemon_p50_us"] = dp.p50;
  state.counters["daemon_p99_us"] = dp.p99;
  state.counters["samples_per_path"] = static_cast<double>(dp.n);
  state.counters["forwarder_cpu_us_per_event"] = cpu_us(*paths[1]);
  state.counters["daemon_cpu_us_per_event"] = cpu_us(*paths[2]);
  std::string k = "live_" + std::to_string(rate);
  g_results[k + "_pipe_p50"] = pp.p50;
  g_results[k + "_pipe_p99"] = pp.p99;
  g_results[k + "_floor_p50"] = fp.p50;
  g_results[k + "_floor_p99"] = fp.p99;
  g_results[k + "_daemon_p50"] = dp.p50;
  g_results[k + "_daemon_p99"] = dp.p99;
}
BENCHMARK(BM_LiveEvents)->Arg(500)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto has = [](const char* k) { return g_results.count(k) > 0; };
  for (int n : {1, 16, 64}) {
    std::string e = "ping_echo_" + std::to_string(n), d = "ping_daemon_" + std::to_string(n);
    if (has(e.c_str()) && has(d.c_str()) && n == 16)
      bench::summary_row("ping p50, 16 connections", bench::fmt_num(g_results[d], 1, "us"),
                         bench::fmt_num(g_results[e], 1, "us bare echo"),
                         bench::fmt_num(g_results[d] / g_results[e], 2, "x"), "<= 1.3x",
                         g_results[d] / g_results[e] <= 1.3);
    if (has(e.c_str()) && has(d.c_str()))
      std::printf("ping p50, %2d connection(s): daemon %.1f us, bare echo %.1f us, ratio %.2fx (goal <= 1.3x)\n", n,
                  g_results[d], g_results[e], g_results[d] / g_results[e]);
  }
  if (has("fanout_daemon") && has("fanout_naive")) {
    double ratio = g_results["fanout_daemon"] / std::max(1.0, g_results["fanout_naive"]);
    std::printf("fan-out %d events x %d connections: daemon %.0f msg/s, naive %.0f msg/s, ratio %.2fx (goal >= 6x)\n",
                kEvents, kSubscribers, g_results["fanout_daemon"], g_results["fanout_naive"], ratio);
    bench::summary_row("event fan-out 100k x 16 local clients", bench::fmt_num(g_results["fanout_daemon"], 0, "msg/s"),
                       bench::fmt_num(g_results["fanout_naive"], 0, "msg/s naive Beast"), bench::fmt_num(ratio, 2, "x"),
                       ">= 6x", ratio >= 6);
  }
  for (int rate : {500, 2000}) {
    std::string k = "live_" + std::to_string(rate);
    if (!has((k + "_daemon_p50").c_str())) continue;
    double p50 = g_results[k + "_daemon_p50"], p99 = g_results[k + "_daemon_p99"];
    double b50 = g_results[k + "_pipe_p50"], b99 = g_results[k + "_pipe_p99"];
    double f50 = g_results[k + "_floor_p50"], f99 = g_results[k + "_floor_p99"];
    double r50 = p50 / f50, r99 = p99 / f99;
    std::printf("live events at %d/s, agent write to client receipt: daemon p50 %.0f us p99 %.0f us, bare forwarder "
                "p50 %.0f us p99 %.0f us, straight pipe p50 %.0f us p99 %.0f us; daemon to forwarder p50 %.2fx p99 "
                "%.2fx (goal <= 1.3x)\n",
                rate, p50, p99, f50, f99, b50, b99, r50, r99);
    bench::summary_row("live events at " + std::to_string(rate) + "/s, agent to client",
                       "p50 " + bench::fmt_num(p50, 0) + " us, p99 " + bench::fmt_num(p99, 0) + " us",
                       "bare forwarder p50 " + bench::fmt_num(f50, 0) + " us, p99 " + bench::fmt_num(f99, 0) +
                           " us (pipe " + bench::fmt_num(b50, 0) + " / " + bench::fmt_num(b99, 0) + " us)",
                       "p50 " + bench::fmt_num(r50, 2, "x") + ", p99 " + bench::fmt_num(r99, 2, "x"),
                       "<= 1.3x p50 and p99", r50 <= 1.3 && r99 <= 1.3);
  }
  if (has("cold_start_first_ms"))
    std::printf("cold start to /health, the first start of a home (it writes the machine id): %.1f ms median\n",
                g_results["cold_start_first_ms"]);
  if (has("cold_start_ms")) {
    std::printf("cold start to /health: %.1f ms median (goal <= 10 ms)\n", g_results["cold_start_ms"]);
    bench::summary_row("cold start to /health", bench::fmt_num(g_results["cold_start_ms"], 1, "ms"), "-", "-",
                       "<= 10 ms", g_results["cold_start_ms"] <= 10);
  }
  if (has("idle_rss_mib")) {
    std::printf("daemon idle, no session: %.1f MiB resident (%.1f MiB anonymous, %.1f MiB file pages), %.0f threads "
                "(goal <= 8 MB)\n",
                g_results["idle_rss_mib"], g_results["idle_anon_mib"], g_results["idle_file_mib"],
                g_results["idle_threads"]);
    bench::summary_row("daemon resident memory, idle",
                       bench::fmt_num(g_results["idle_rss_mib"], 1, "MiB") + ", " +
                           bench::fmt_num(g_results["idle_threads"], 0, "threads"),
                       "-", "-", "<= 8 MB", g_results["idle_rss_mib"] * 1.048576 <= 8);
  }
  if (has("cold_start_ms") && has("cold_start_dsn_ms"))
    std::printf("cold start with a crash-report DSN: %.1f ms, ratio %.2fx to an empty DSN (goal <= 1.1x)\n",
                g_results["cold_start_dsn_ms"], g_results["cold_start_dsn_ms"] / g_results["cold_start_ms"]);
  return 0;
}
