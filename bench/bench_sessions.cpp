// The session manager's hot paths, each against a bare baseline in the same run:
//   - `emit` of 100,000 `text_delta`s into one session (the merge path) and of
//     10,000 `tool_end`s with an image each (the image cap), in events per second,
//     beside a bare store (lock, number, append or merge, share) of the same events;
//   - `persist` of 1,000 sessions and `save_history` of 2,000 envelopes, against the
//     same crash-safe replace of the same bytes done bare in the same directory
//     (temporary file, write, fsync, rename, directory fsync; goal: <= 1.3x).
// Persisting is never done per event: the emit runs check that `sessions.json`
// was not written.
#include <benchmark/benchmark.h>

#include "bench/summary.h"
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "base/files/atomic_write.h"
#include "runner/config/home.h"
#include "runner/config/session_meta.h"
#include "runner/protocol/wire.h"
#include "runner/session/manager.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace runner;
using protocol::AgentEvent;
using protocol::EventEnvelope;
using session::Manager;
using session::Shared;
using Steady = std::chrono::steady_clock;

constexpr int kTextDeltas = 100'000;
constexpr int kToolEnds = 10'000;
constexpr size_t kImageBytes = 24 * 1024;
constexpr int kSessions = 1'000;
constexpr size_t kEnvelopes = 2'000;

std::map<std::string, double> g_results;
std::map<std::string, std::vector<double>> g_samples;

double seconds_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A manager on its own runtime and temporary home, with no agent behind it.
struct Env {
  Env() : work(asio::make_work_guard(io)) {
    static int n = 0;
    home = fs::temp_directory_path() / ("tavik-bench-sessions-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(home);
    fs::create_directories(home);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    config::Config cfg;
    cfg.machine_id = "bench";
    session::ManagerOptions o;
    o.home = home;
    o.clock = clock;  // virtual: no runner tick fires during a measurement
    o.brand_name = "Bench";
    o.start = [](agents::LaunchSpec, drivers::DriverSender) -> asio::awaitable<base::Result<drivers::Driver>> {
      co_return base::Error("no agent in benchmarks");
    };
    mgr = Manager::make(std::move(cfg), std::move(o), io.get_executor());
  }
  ~Env() {
    asio::co_spawn(io, mgr->shutdown_all(), asio::use_future).get();
    asio::co_spawn(io, mgr->join_runners(), asio::use_future).get();
    mgr.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    fs::remove_all(home);
  }

  config::SessionMeta meta(int i) {
    config::SessionMeta m;
    m.id = protocol::short_id();
    m.name = "bench-session-" + std::to_string(i);
    m.agent = i % 2 ? "claude" : "codex";
    m.cwd = (home / "work" / ("project-" + std::to_string(i))).string();
    m.model = "claude-sonnet-4-5";
    m.effort = "medium";
    m.access = "full";
    m.native_id = "3f2a9c1e-7b4d-4e8a-9f61-" + std::to_string(100000000000 + i);
    m.status = "idle";
    m.created_at = 1'700'000'000'000 + i;
    m.last_active_at = m.created_at + 60'000;
    m.turns = 12;
    m.features = {"resume", "images", "instructions", "models"};
    m.origin = i % 3 ? "local" : "https://hub.example/machines/m1";
    m.last_seq = 480;
    return m;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  fs::path home;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<Manager> mgr;
};

// The least a store of numbered events can do: one lock, a number, a merge or
// an append within the limit, and a shared copy for the broadcast.
struct BareStore {
  std::mutex m;
  std::deque<EventEnvelope> h;
  uint64_t seq = 0;
  size_t limit = 2000;
  std::shared_ptr<const EventEnvelope> last;

  void add(const std::string& id, AgentEvent ev) {
    std::lock_guard lk(m);
    auto env = std::make_shared<EventEnvelope>();
    env->session_id = id;
    env->seq = ++seq;
    env->ts = 1'700'000'000'000;
    env->event = std::move(ev);
    const auto* td = env->event.get<AgentEvent::TextDelta>();
    auto* back = h.empty() ? nullptr : h.back().event.get<AgentEvent::TextDelta>();
    if (td && back && back->phase == td->phase) {
      back->text += td->text;
      h.back().seq = env->seq;
    } else {
      h.push_back(*env);
      while (h.size() > limit) h.pop_front();
    }
    last = env;
  }
};

AgentEvent text_delta() { return AgentEvent::TextDelta{"a streamed piece of text ", std::nullopt}; }
AgentEvent tool_end(const std::string& image) {
  AgentEvent::ToolEnd te;
  te.call_id = "call_0123456789";
  te.ok = true;
  te.output = "screenshot taken";
  te.images.push_back(protocol::ToolImage{"image/jpeg", image, false});
  return te;
}

void BM_EmitTextDelta(benchmark::State& state) {
  bool ours = state.range(0) == 1;
  Env env;
  for (auto _ : state) {
    auto s = std::make_shared<Shared>(env.meta(0));
    BareStore bare;
    auto t0 = Steady::now();
    for (int i = 0; i < kTextDeltas; ++i) {
      if (ours) env.mgr->emit(s, text_delta());
      else bare.add(s->meta.id, text_delta());
    }
    double secs = seconds_since(t0);
    state.SetIterationTime(secs);
    g_samples[ours ? "delta_ours" : "delta_bare"].push_back(kTextDeltas / secs);
    if (ours && ((s->history ? s->history->size() : size_t{0}) != 1 || s->seq != static_cast<uint64_t>(kTextDeltas)))
      state.SkipWithError("the deltas did not merge into one numbered entry");
    // Emit writes sessions.json only to store the numbering mark, once per block.
    if (ours && s->seq_mark < s->seq) state.SkipWithError("numbers went out past the stored mark");
  }
  state.SetItemsProcessed(state.iterations() * kTextDeltas);
}

void BM_EmitToolEndImages(benchmark::State& state) {
  bool ours = state.range(0) == 1;
  Env env;
  std::string image(kImageBytes, 'A');
  for (auto _ : state) {
    auto s = std::make_shared<Shared>(env.meta(0));
    BareStore bare;
    auto t0 = Steady::now();
    for (int i = 0; i < kToolEnds; ++i) {
      if (ours) env.mgr->emit(s, tool_end(image));
      else bare.add(s->meta.id, tool_end(image));
    }
    double secs = seconds_since(t0);
    state.SetIterationTime(secs);
    g_samples[ours ? "tool_ours" : "tool_bare"].push_back(kToolEnds / secs);
    if (ours) {
      size_t kept = 0, held_bytes = 0;
      for (const auto& e : *s->history)
        for (const auto& img : e.event.get<AgentEvent::ToolEnd>()->images) {
          kept += img.omitted ? 0 : 1;
          held_bytes += img.data.capacity();
        }
      if (kept != 16) state.SkipWithError("the image cap did not hold");
      // Omitted images must give their memory back, not just look empty.
      if (held_bytes > 16 * kImageBytes + kEnvelopes * 64) state.SkipWithError("omitted images still hold their data");
      state.counters["image_bytes_held"] = static_cast<double>(held_bytes);
      if (s->seq_mark < s->seq) state.SkipWithError("numbers went out past the stored mark");
    }
  }
  state.SetItemsProcessed(state.iterations() * kToolEnds);
}

// The crash-safe replace of the bytes done bare: a temporary file, write, fsync,
// rename over the target, fsync of the directory. The baseline.
double bare_replace(const fs::path& path, const std::string& bytes) {
  auto t0 = Steady::now();
  std::string temp = path.string() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < bytes.size()) {
    auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), path.c_str());
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return seconds_since(t0);
}

// One measurement pair per iteration, alternating, so both see the same disk.
// `between` runs untimed before each of ours: what changes the state between two
// writes; the bare replace then writes the bytes ours wrote last.
template <class F, class B>
void persist_pairs(benchmark::State& state, const std::string& name, const fs::path& target, F&& ours, B&& between) {
  std::string bytes;
  ours();  // once to warm up and to learn the bytes
  if (auto t = config::read_text_file(target)) bytes = *t;
  if (bytes.empty()) {
    state.SkipWithError("nothing was written");
    return;
  }
  auto baseline_path = target.parent_path() / "baseline.json";
  // Which of the two goes first alternates: a write right after the other's
  // directory sync does not cost what a write after a pause does.
  bool ours_first = true;
  for (auto _ : state) {
    if (!ours_first) g_samples[name + "_plain"].push_back(bare_replace(baseline_path, bytes));
    bool changes = between();
    auto t0 = Steady::now();
    ours();
    double secs = seconds_since(t0);
    state.SetIterationTime(secs);
    g_samples[name + "_ours"].push_back(secs);
    if (changes) {
      if (auto t = config::read_text_file(target)) bytes = *t;
    }
    if (ours_first) g_samples[name + "_plain"].push_back(bare_replace(baseline_path, bytes));
    ours_first = !ours_first;
  }
  g_results[name + "_bytes"] = static_cast<double>(bytes.size());
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["ratio"] = median(g_samples[name + "_ours"]) / median(g_samples[name + "_plain"]);
}

// Arg 0: records changed before each persist (0, or 1 as after a turn ends).
void BM_Persist(benchmark::State& state) {
  Env env;
  std::vector<std::shared_ptr<Shared>> shared;
  for (int i = 0; i < kSessions; ++i) shared.push_back(env.mgr->spawn_runner(env.meta(i)));
  // Each new runner's first event stores its numbering mark, a whole persist of
  // its own: measure once they are all parked, or those persists are timed too.
  if (!env.clock->wait_for_sleepers(kSessions, std::chrono::seconds(120))) {
    state.SkipWithError("the runners did not settle");
    return;
  }
  bool change_one = state.range(0) == 1;
  uint64_t turns = 12;
  std::string name = change_one ? "persist_one" : "persist";
  persist_pairs(state, name, env.home / "sessions.json", [&] {
    if (change_one) shared[turns % kSessions]->with_meta([&](config::SessionMeta& m) { m.turns = ++turns; });
    env.mgr->persist();
  }, [] { return false; });
  if (change_one) return;
  // Where the time goes: building the text, and the atomic write of it. `persist`
  // makes a record's text only when the record changed and writes the others from
  // their kept text; here the whole text is made from copies every time, and the
  // copying (`list()`, sorted) is timed apart.
  std::vector<double> text_s, atomic_s;
  std::string text;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Steady::now();
    auto list = env.mgr->list();
    g_samples["persist_list"].push_back(seconds_since(t0));
    t0 = Steady::now();
    config::SessionsText made;
    for (const auto& m : list) (void)made.add(m, m.last_seq);
    text = std::move(made).take();
    text_s.push_back(seconds_since(t0));
    t0 = Steady::now();
    (void)base::files::write_atomic(env.home / "atomic.json", text);
    atomic_s.push_back(seconds_since(t0));
  }
  g_results["persist_text_s"] = median(text_s);
  g_results["persist_list_s"] = median(g_samples["persist_list"]);
  g_results["persist_atomic_s"] = median(atomic_s);
}

void BM_SaveHistory(benchmark::State& state) {
  Env env;
  auto s = std::make_shared<Shared>(env.meta(0));
  auto tool_run = [&](const std::string& tid, const char* path) {
    env.mgr->emit(s, AgentEvent::ToolStart{"call_" + tid, "read", nlohmann::json{{"path", path}}});
    AgentEvent::ToolEnd te;
    te.call_id = "call_" + tid;
    te.ok = true;
    te.output = std::string(400, 'x');
    env.mgr->emit(s, te);
  };
  // A realistic mix of kinds until the history holds its limit.
  for (int turn = 0; (s->history ? s->history->size() : size_t{0}) < kEnvelopes; ++turn) {
    std::string tid = "turn" + std::to_string(turn);
    env.mgr->emit(s, AgentEvent::UserMessage{tid, "please fix the failing test in the parser module"});
    env.mgr->emit(s, AgentEvent::TurnStarted{tid});
    for (int k = 0; k < 4; ++k) env.mgr->emit(s, text_delta());
    tool_run(tid, "/src/parser.cpp");
    env.mgr->emit(s, AgentEvent::TurnEnded{tid, "completed", std::nullopt, nlohmann::json{{"input_tokens", 1200}},
                                           nlohmann::json{{"total_ms", 5400}}, std::nullopt});
  }
  while ((s->history ? s->history->size() : size_t{0}) > kEnvelopes) s->history->pop_front();
  // Between two saves a session streams on: the last text merged, a tool run, a
  // turn ending and the next starting. At the limit each append drops the oldest.
  int step = 0;
  auto session_goes_on = [&] {
    std::string tid = "next" + std::to_string(step);
    switch (step++ % 3) {
      case 0:
        env.mgr->emit(s, text_delta());
        break;
      case 1: {
        tool_run(tid, "/src/lexer.cpp");
        env.mgr->emit(s, text_delta());
        break;
      }
      default:
        env.mgr->emit(s, AgentEvent::TurnEnded{tid, "completed", std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt});
        env.mgr->emit(s, AgentEvent::UserMessage{tid, "and now the lexer"});
        env.mgr->emit(s, AgentEvent::TurnStarted{tid});
        env.mgr->emit(s, text_delta());
    }
    return true;
  };
  persist_pairs(state, "history", env.mgr->history_path(s->meta.id), [&] { env.mgr->save_history(s); },
                session_goes_on);
  state.counters["envelopes"] = static_cast<double>((s->history ? s->history->size() : size_t{0}));
  {
    std::string want;
    protocol::write_history(*s->history, want);
    if (config::read_text_file(env.mgr->history_path(s->meta.id)).value_or("") != want)
      state.SkipWithError("the saved file is not the history as it is now");
  }
  // What the history holds on the heap, beside what its save keeps between saves.
  {
    size_t before = ::mallinfo2().uordblks;
    auto copy = std::make_unique<std::deque<EventEnvelope>>(*s->history);
    g_results["history_heap"] = static_cast<double>(::mallinfo2().uordblks - before);
    std::lock_guard lk(s->history_m);
    g_results["history_kept"] = static_cast<double>(s->saved_text.bytes_kept());
  }
  std::vector<double> text_s, atomic_s, fresh_s;
  std::vector<EventEnvelope> all(s->history->begin(), s->history->end());
  for (int i = 0; i < 20; ++i) {
    // The way save_history makes it: one pass into a buffer reserved to the size.
    std::string text;
    auto t0 = Steady::now();
    text.reserve(g_results["history_bytes"] + 4096);
    protocol::write_history(all, text);
    text_s.push_back(seconds_since(t0));
    // Into a buffer that grows as it goes, for what the reserve saves.
    std::string grown;
    t0 = Steady::now();
    protocol::write_history(all, grown);
    fresh_s.push_back(seconds_since(t0));
    t0 = Steady::now();
    (void)base::files::write_atomic(env.home / "atomic.json", text);
    atomic_s.push_back(seconds_since(t0));
  }
  // The text as save_history makes it: from the last save's, after the session went on.
  std::vector<double> kept_s;
  for (int i = 0; i < 20; ++i) {
    session_goes_on();
    std::lock_guard lk(s->history_m);
    auto t0 = Steady::now();
    benchmark::DoNotOptimize(s->saved_text.text(*s->history).size());
    kept_s.push_back(seconds_since(t0));
  }
  g_results["history_kept_s"] = median(kept_s);
  g_results["history_text_s"] = median(text_s);
  g_results["history_grown_s"] = median(fresh_s);
  g_results["history_atomic_s"] = median(atomic_s);
}

BENCHMARK(BM_EmitTextDelta)->Arg(0)->Arg(1)->ArgName("ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EmitToolEndImages)->Arg(0)->Arg(1)->ArgName("ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Persist)->Arg(0)->Arg(1)->ArgName("changed")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_SaveHistory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

// What persist no longer does, for the persist line.
std::string fmt_text_share() {
  if (!g_results.count("persist_list_s")) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, " (copying the records through list() takes another %.2f ms)",
                g_results["persist_list_s"] * 1e3);
  return buf;
}

// The history text made in a buffer that grows as it goes, beside the reserved one.
std::string fmt_one_pass() {
  if (!g_results.count("history_grown_s")) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, " (into a buffer that grows instead: %.2f ms)", g_results["history_grown_s"] * 1e3);
  return buf;
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto rate = [](const char* ours, const char* bare, const char* what) {
    if (!g_samples.count(ours) || !g_samples.count(bare)) return;
    double o = median(g_samples[ours]), b = median(g_samples[bare]);
    std::printf("emit %s: %.0f events/s (bare store %.0f events/s, %.2fx its time)\n", what, o, b, b / o);
  };
  rate("delta_ours", "delta_bare", "100,000 text_delta (merged)");
  rate("tool_ours", "tool_bare", "10,000 tool_end with a 24 KiB image");
  for (const char* name : {"persist", "persist_one", "history"}) {
    std::string n = name;
    if (!g_samples.count(n + "_ours")) continue;
    double o = median(g_samples[n + "_ours"]), p = median(g_samples[n + "_plain"]);
    const char* what = n == "persist"       ? "persist, 1,000 sessions"
                       : n == "persist_one" ? "persist, 1,000 sessions, one changed before each"
                                            : "save_history, 2,000 envelopes";
    std::printf("%s (%.0f bytes): %.2f ms median, bare crash-safe replace %.2f ms, ratio %.2fx (goal <= 1.3x)\n", what,
                g_results[n + "_bytes"], o * 1e3, p * 1e3, o / p);
    bench::summary_row(what, bench::fmt_num(o * 1e3, 2, "ms"), bench::fmt_num(p * 1e3, 2, "ms bare replace"),
                       bench::fmt_num(o / p, 2, "x"), "<= 1.3x", o / p <= 1.3);
    // Where the time goes, for when the goal is missed.
    if (g_results.count(n + "_text_s"))
      std::printf("  %s %.2f ms%s, atomic replace of the file %.2f ms (%.2fx the bare replace)\n",
                  n == "persist" ? "parts: making the whole text afresh (persist makes only changed records')"
                                 : "of which: making the text, reserved whole",
                  g_results[n + "_text_s"] * 1e3,
                  n == "persist" ? fmt_text_share().c_str() : fmt_one_pass().c_str(),
                  g_results[n + "_atomic_s"] * 1e3, g_results[n + "_atomic_s"] / p);
    if (n == "history" && g_results.count("history_kept_s"))
      std::printf("  save_history makes it from the last save's text, after a few envelopes: %.3f ms\n",
                  g_results["history_kept_s"] * 1e3);
    if (n == "history" && g_results.count("history_heap"))
      std::printf("  memory: the history holds %.0f bytes on the heap; its save keeps %.0f bytes between saves\n",
                  g_results["history_heap"], g_results["history_kept"]);
  }
  return 0;
}
