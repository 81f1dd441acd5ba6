// Machines per hub: N WebSocket machines connect and say hello; the time until
// all are online and the memory each costs, against a bare Beast server that
// accepts the same N sockets and reads their hellos, in the same run. The hub
// prints a line per machine: run with --benchmark_out=FILE and stdout elsewhere.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "testing/support/support.h"
#include "tavik/hub/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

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
  static asio::awaitable<void> run(std::shared_ptr<websocket::stream<tcp::socket>> ws, uint16_t port, std::string target,
                                   std::string text, std::atomic<int>* failed) {
    try {
      co_await ws->next_layer().async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
      co_await ws->async_handshake("127.0.0.1", target, asio::use_awaitable);
      ws->text(true);
      co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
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
    long before = rss_kb();
    auto t0 = std::chrono::steady_clock::now();
    double secs = 0;
    if (hub) {
      corvane_testing::TempDir home{"bench-hub"};
      asio::io_context io{2};
      std::promise<std::pair<std::shared_ptr<tavik::hub::Hub>, uint16_t>> ready;
      tavik::hub::ServeOptions o;
      o.listen = "127.0.0.1:0";
      o.home = home.path();
      o.on_listening = [&](std::shared_ptr<tavik::hub::Hub> h, uint16_t p) { ready.set_value({h, p}); };
      asio::co_spawn(io, tavik::hub::serve(std::move(o)), asio::detached);
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
      auto [h, port] = ready.get_future().get();
      // An open page: every change of the list is pushed to it (coalesced).
      auto ui = std::make_shared<tavik::hub::TextQueue>(4096);
      if (page) h->ui_open(ui);
      t0 = std::chrono::steady_clock::now();
      Machines m;
      m.start(port, n, "/ws/machine?token=" + h->token() + "&machine_id=");
      while (h->machines_json().size() < static_cast<size_t>(n) && m.failed == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (ui->try_pop()) {
        }
      }
      if (page) state.counters["page_closed"] = ui->closed() ? 1 : 0;
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.counters["kb_per_machine"] = double(rss_kb() - before) / n;
      state.counters["failed"] = double(m.failed.load());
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
      m.stop();
      b.stop();
    }
    state.SetIterationTime(secs);
  }
}
BENCHMARK_CAPTURE(BM_MachinesOnline, bare_beast, false)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MachinesOnline, hub, true)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MachinesOnline, hub_with_page, true, true)->Arg(1000)->Arg(5000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
