// The send commit against a bare INSERT, on WAL files in the same run:
//   - Outbox::enqueue with the draft removal (one store write: the outbox row
//     in, the conversation's draft out), through the store's writer frame;
//   - a prepared INSERT of the same row on a raw connection with the store's
//     writer pragmas, one statement per transaction.
// Each reports p50 and p99 in microseconds; the end prints p99 store / bare.
// Both also run after an idle pause of 2 ms before each timed call: the
// store's threads are then asleep, as they are when a user sends after a
// while, and the send pays their wake-up, which the bare insert never does.
// The store's calls are timed on the runtime, around the awaited call as its
// caller sees it; the benchmark thread's own hand-off to the runtime and back
// is timed apart ("with the harness"), as it is no part of a send.
#include <benchmark/benchmark.h>

#include "bench/summary.h"
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "base/json/json.h"
#include "desktop-core/outbox/outbox.h"
#include "desktop-core/storage/sqlite.h"
#include "desktop-core/storage/store.h"

namespace {

namespace fs = std::filesystem;
namespace storage = desktop_core::storage;
namespace outbox = desktop_core::outbox;
using Clock = std::chrono::steady_clock;

std::map<std::string, double> g_p99;

template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> aw) {
  co_return std::optional<T>(co_await std::move(aw));
}
template <class T>
T block_on(boost::asio::thread_pool& io, boost::asio::awaitable<T> aw) {
  return std::move(*boost::asio::co_spawn(io, optional_of(std::move(aw)), boost::asio::use_future).get());
}

// Runs `aw` on the runtime and gives the microseconds from its start to its
// result there, in `us`.
template <class T>
boost::asio::awaitable<std::optional<T>> timed(boost::asio::awaitable<T> aw, double& us) {
  auto t0 = Clock::now();
  std::optional<T> r(co_await std::move(aw));
  us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  co_return r;
}
template <class T>
T timed_on(boost::asio::thread_pool& io, boost::asio::awaitable<T> aw, double& us) {
  return std::move(*boost::asio::co_spawn(io, timed(std::move(aw), us), boost::asio::use_future).get());
}

fs::path fresh_dir() {
  std::string tmpl = (fs::temp_directory_path() / "bench-outbox-XXXXXX").string();
  return fs::path(mkdtemp(tmpl.data()));
}

desktop_core::OutboxItem message(int i) {
  desktop_core::OutboxItem m;
  m.workspace_id = "ws_1";
  m.conv_stream_id = "group:g" + std::to_string(i % 8);
  m.content = "a message of an ordinary length, with a few words in it " + std::to_string(i);
  return m;
}

void report(benchmark::State& state, std::vector<double>& us, const std::string& name) {
  std::sort(us.begin(), us.end());
  double p50 = us[us.size() / 2], p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  g_p99[name] = p99;
}

std::string idle_name(const char* name, benchmark::State& state) {
  return state.range(0) ? std::string(name) + " after idle" : std::string(name);
}

void idle(benchmark::State& state) {
  if (state.range(0)) std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
}

void BM_SendCommit(benchmark::State& state) {
  boost::asio::thread_pool io(2);
  auto pool = std::make_shared<base::async::BlockingPool>(2);
  auto dir = fresh_dir();
  auto store = *storage::Store::open(dir / "db.sqlite", std::make_shared<std::atomic<uint64_t>>(0), pool, base::Clock::system());
  outbox::Outbox box(store, std::make_shared<base::SystemClock>());
  (void)block_on(io, box.load());
  std::vector<double> us, outer;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = message(i++);
    auto conv = m.conv_stream_id;
    auto draft = [conv](storage::Connection& c) {
      auto st = c.cached("INSERT OR REPLACE INTO drafts (conv_stream_id, workspace_id, text, updated_at) VALUES (?1, "
                         "'ws_1', 'draft', 1)");
      st.bind(1, conv);
      st.run();
      return storage::Nothing{};
    };
    (void)block_on(io, store.write(std::move(draft)));
    // An outbox holds a few messages, not thousands.
    auto all = box.list(std::nullopt);
    if (all.size() >= 20) (void)block_on(io, box.remove(all.front().local_id));
    idle(state);
    state.ResumeTiming();
    auto t0 = Clock::now();
    double inner = 0;
    auto r = timed_on(io, box.enqueue(std::move(m), true), inner);
    outer.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    us.push_back(inner);
    if (!r) state.SkipWithError("enqueue failed");
  }
  report(state, outer, idle_name("send commit with the harness", state));
  report(state, us, idle_name("send commit", state));
  fs::remove_all(dir);
}

void BM_BareInsert(benchmark::State& state) {
  auto dir = fresh_dir();
  auto c = storage::Connection::open((dir / "db.sqlite").string(), storage::Connection::kWriterFlags);
  c.exec("PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;PRAGMA temp_store = MEMORY;PRAGMA cache_size = -32000;");
  c.exec("CREATE TABLE outbox (local_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, conv_stream_id TEXT NOT NULL, "
         "queue_pos INTEGER NOT NULL, entry_json TEXT NOT NULL)");
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    outbox::OutboxEntry e;
    auto m = message(i);
    e.item.local_id = "obx_" + std::to_string(i);
    e.item.conv_stream_id = m.conv_stream_id;
    e.item.workspace_id = m.workspace_id;
    e.item.content = m.content;
    e.item.status = "sending";
    std::string row = outbox::entry_text(e);
    idle(state);
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto st = c.cached(
        "INSERT INTO outbox (local_id, workspace_id, conv_stream_id, queue_pos, entry_json) VALUES (?1, ?2, ?3, ?4, ?5)");
    st.bind(1, e.item.local_id).bind(2, e.item.workspace_id).bind(3, e.item.conv_stream_id).bind(4, int64_t(i));
    st.bind(5, row);
    st.run();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++i;
  }
  report(state, us, idle_name("bare insert", state));
  c.close();
  fs::remove_all(dir);
}

// The store's writer frame around the bare INSERT: what the frame itself costs.
void BM_FrameInsert(benchmark::State& state) {
  boost::asio::thread_pool io(2);
  auto pool = std::make_shared<base::async::BlockingPool>(2);
  auto dir = fresh_dir();
  auto store = *storage::Store::open(dir / "db.sqlite", std::make_shared<std::atomic<uint64_t>>(0), pool, base::Clock::system());
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    std::string id = "obx_" + std::to_string(i++);
    auto body = [id](storage::Connection& c) {
      auto st = c.cached("INSERT INTO outbox (local_id, workspace_id, conv_stream_id, queue_pos, entry_json) VALUES "
                         "(?1, 'ws_1', 'group:g', 1, '{}')");
      st.bind(1, id);
      st.run();
      return storage::Nothing{};
    };
    double inner = 0;
    (void)timed_on(io, store.write(std::move(body)), inner);
    us.push_back(inner);
  }
  report(state, us, "frame insert");
  fs::remove_all(dir);
}

BENCHMARK(BM_SendCommit)->Arg(0)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareInsert)->Arg(0)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendCommit)->Arg(2000)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareInsert)->Arg(2000)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameInsert)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_p99.count("send commit") && g_p99.count("bare insert")) {
    double r = g_p99["send commit"] / g_p99["bare insert"];
    std::printf("send commit p99 %.0f us, bare insert p99 %.0f us: %.2fx (goal at most 2x and under 10 ms)\n",
                g_p99["send commit"], g_p99["bare insert"], r);
    bench::summary_row("outbox send commit (p99)", bench::fmt_num(g_p99["send commit"], 0, "us"),
                       bench::fmt_num(g_p99["bare insert"], 0, "us bare insert"), bench::fmt_num(r, 2, "x"),
                       "<= 2x and < 10 ms", r <= 2 && g_p99["send commit"] < 10000);
  }
  if (g_p99.count("send commit with the harness") && g_p99.count("bare insert"))
    std::printf("with the benchmark thread's hand-off to the runtime and back: p99 %.0f us, %.2fx\n",
                g_p99["send commit with the harness"], g_p99["send commit with the harness"] / g_p99["bare insert"]);
  if (g_p99.count("send commit after idle") && g_p99.count("bare insert after idle"))
    std::printf("after 2 ms idle: send commit p99 %.0f us, bare insert p99 %.0f us: %.2fx\n",
                g_p99["send commit after idle"], g_p99["bare insert after idle"],
                g_p99["send commit after idle"] / g_p99["bare insert after idle"]);
  if (g_p99.count("frame insert"))
    std::printf("the store's writer frame alone around the insert: p99 %.0f us\n", g_p99["frame insert"]);
  return 0;
}
