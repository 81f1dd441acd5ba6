// The real `corvane-host daemon` on a home of 1,000, 10,000 and 100,000 stored
// sessions (suspended, no history): resident memory once it serves (and per
// session), the time `session.list` takes to answer a page of 1,000, its
// unpaged call and a walk over every page, and the time from SIGTERM to its exit. Each
// against the 1,000-session figure of the same run: how each grows with the
// count (goal: at most in proportion, 100x for 100x the sessions, within the
// daemon's stop bound whatever the count).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "bench/proc_status.h"
#include "bench/spawn_daemon.h"
#include "bench/summary.h"
#include "runner/client/client.h"
#include "runner/config/session_meta.h"


namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::map<std::string, double> g_results;

fs::path host_exe() {
  if (const char* b = std::getenv("CORVANE_BUILD_DIR")) return fs::path(b) / "corvane_host" / "corvane-host";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "corvane_host" / "corvane-host";
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// `count` suspended sessions, as a daemon that ran them stores them.
void write_sessions(const fs::path& file, int count) {
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  runner::config::SessionsText text;
  for (int i = 0; i < count; ++i) {
    runner::config::SessionMeta m;
    m.id = base::crypto::uuid_v4();
    m.agent = "claude";
    m.cwd = "/tmp/bench-project-" + std::to_string(i % 50);
    m.status = "suspended";
    m.created_at = now - 3'600'000;
    m.last_active_at = now - 60'000;
    m.turns = 3;
    m.history = false;
    m.last_seq = 40;
    (void)text.add(m, m.last_seq);
  }
  std::ofstream(file) << std::move(text).take();
}

struct Figures {
  // list_ms: a page of 1,000; whole_ms: the unpaged call; walk_ms: every record, page after page.
  double rss_mib = 0, start_ms = 0, list_ms = 0, whole_ms = 0, walk_ms = 0, stop_ms = 0;
  bool ok = false;
};

// Every record through the pages of `session.list` (a daemon that does not
// page answers with all of them at once); the count, or -1.
asio::awaitable<long> walk_list(runner::client::Client& c) {
  long n = 0;
  std::optional<std::string> cursor;
  for (;;) {
    nlohmann::json p = {{"limit", 10'000}};
    if (cursor) p["cursor"] = *cursor;
    auto r = co_await c.request("session.list", p);
    if (!r) co_return -1;
    if (r->is_array()) co_return static_cast<long>(r->size());
    n += static_cast<long>((*r)["sessions"].size());
    if ((*r)["next"].is_null()) co_return n;
    cursor = (*r)["next"].get<std::string>();
  }
}

// The three `session.list` figures; false when a reply was missing or short.
asio::awaitable<bool> measure_list(std::uint16_t port, std::string token, int count, Figures& f) {
  auto c = co_await runner::client::Client::connect(port, token);
  if (!c) co_return false;
  nlohmann::json page_params = {{"limit", 1'000}};
  nlohmann::json none = nlohmann::json::object();
  auto t = Clock::now();
  auto page = co_await c->request("session.list", page_params);
  f.list_ms = ms_since(t);
  t = Clock::now();
  auto whole = co_await c->request("session.list", none);
  f.whole_ms = ms_since(t);
  t = Clock::now();
  long walked = co_await walk_list(*c);
  f.walk_ms = ms_since(t);
  co_return page && whole && whole->is_array() && walked == count;
}

Figures run_daemon(int count) {
  Figures f;
  char tmpl[] = "/tmp/bench-stop-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  std::ofstream(home / "config.json") << R"({"port": 0, "machine_id": "5d0c6f1e-7a8b-4c2d-9e3f-0a1b2c3d4e5f"})";
  write_sessions(home / "sessions.json", count);
  auto t0 = Clock::now();
  pid_t pid = bench::spawn_quiet_daemon(host_exe().string(), {"TAVIK_HOME=" + home.string(), "TAVIK_NO_LOGIN_SHELL=1"});
  nlohmann::json discovery;
  while (ms_since(t0) < 120'000) {
    std::ifstream in(home / "daemon.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    discovery = nlohmann::json::parse(text, nullptr, false);
    if (!discovery.is_discarded() && discovery.contains("port")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  f.start_ms = ms_since(t0);
  if (!discovery.is_discarded() && discovery.contains("port")) {
    asio::io_context io;
    auto listed = asio::co_spawn(io, measure_list(discovery["port"].get<std::uint16_t>(),
                                                 discovery["token"].get<std::string>(), count, f),
                                 asio::use_future);
    io.run();
    if (!listed.get()) f.list_ms = -1;
    f.rss_mib = double(bench::status_field(pid, "VmRSS:")) / 1024.0;
    auto t1 = Clock::now();
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    f.stop_ms = ms_since(t1);
    f.ok = f.list_ms >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(home);
  return f;
}

void BM_StopWithSessions(benchmark::State& state) {
  if (!fs::exists(host_exe())) {
    state.SkipWithError("corvane-host not built");
    return;
  }
  int count = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) f = run_daemon(count);
  if (!f.ok) {
    state.SkipWithError("the daemon did not list its sessions or stop cleanly");
    return;
  }
  std::string k = std::to_string(count);
  state.counters["rss_MiB"] = g_results["rss_" + k] = f.rss_mib;
  state.counters["start_ms"] = g_results["start_" + k] = f.start_ms;
  state.counters["list_ms"] = g_results["list_" + k] = f.list_ms;
  state.counters["whole_ms"] = g_results["whole_" + k] = f.whole_ms;
  state.counters["walk_ms"] = g_results["walk_" + k] = f.walk_ms;
  state.counters["stop_ms"] = g_results["stop_" + k] = f.stop_ms;
}
BENCHMARK(BM_StopWithSessions)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto has = [](const std::string& k) { return g_results.count(k) > 0; };
  if (!has("stop_1000")) return 0;
  for (int n : {10'000, 100'000}) {
    std::string k = std::to_string(n);
    if (!has("stop_" + k)) continue;
    double scale = n / 1000.0;
    double stop = g_results["stop_" + k], stop0 = g_results["stop_1000"];
    double rss = g_results["rss_" + k], rss0 = g_results["rss_1000"];
    double list = g_results["list_" + k], list0 = g_results["list_1000"];
    double per_session = (rss - rss0) * 1024.0 * 1024.0 / (n - 1000);
    std::printf("%d sessions: stop %.0f ms (%.1fx of 1,000's %.0f ms), resident %.0f MiB (%.1fx of %.0f MiB, "
                "%.0f bytes a session), session.list page %.1f ms (%.1fx of %.1f ms), unpaged %.0f ms, all pages "
                "%.0f ms, start %.0f ms; %.0fx the sessions\n",
                n, stop, stop / stop0, stop0, rss, rss / rss0, rss0, per_session, list, list / std::max(list0, 0.1),
                list0, g_results["whole_" + k], g_results["walk_" + k], g_results["start_" + k], scale);
    // Within the stop bound (10 s) whatever the count, growing no faster than the count.
    bool stop_met = stop <= 10'000 && stop / std::max(stop0, 1.0) <= scale;
    bench::summary_row("daemon stop, " + k + " sessions", bench::fmt_num(stop, 0, "ms"),
                       bench::fmt_num(stop0, 0, "ms at 1,000"), bench::fmt_num(stop / std::max(stop0, 1.0), 1, "x"),
                       "<= 10 s and <= " + bench::fmt_num(scale, 0, "x"), stop_met);
    bench::summary_row("daemon resident memory, " + k + " sessions", bench::fmt_num(rss, 0, "MiB"),
                       bench::fmt_num(rss0, 0, "MiB at 1,000"), bench::fmt_num(rss / rss0, 1, "x"),
                       "<= " + bench::fmt_num(scale, 0, "x"), rss / rss0 <= scale);
    // A stored session costs about what its record costs (some 450 bytes in the file).
    bench::summary_row("daemon memory per stored session, " + k + " sessions", bench::fmt_num(per_session, 0, "B"),
                       "", "", "< 2,048 B", per_session < 2048);
    // A page answers at once whatever the count: it grows with the count only by one pass over the table.
    bench::summary_row("session.list page of 1,000, " + k + " sessions", bench::fmt_num(list, 1, "ms"),
                       bench::fmt_num(list0, 1, "ms at 1,000"), bench::fmt_num(list / std::max(list0, 0.1), 1, "x"),
                       "< 100 ms", list < 100);
  }
  return 0;
}
