// The hint stream's event decoder against a bare memchr line splitter: the same
// 64 MiB of hint frames, cut into the same chunks of 1 to 16 KiB. Prints both
// rates and the ratio decoder / splitter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "desktop-core/sync/sse_decoder.h"
#include "bench/memchr_splitter.h"

namespace {

constexpr size_t kBytes = size_t{64} << 20;

const std::string& frames() {
  static const std::string s = [] {
    std::string out;
    out.reserve(kBytes + 512);
    for (uint64_t i = 0; out.size() < kBytes; ++i) {
      out += ": keep-alive\n\n";
      out += "id: " + std::to_string(i) + "\n";
      out += "data: {\"type\":\"group_message\",\"workspace_id\":\"ws_01HZX3\",\"group_id\":\"grp_" +
             std::to_string(i % 97) + "\",\"thread_root_id\":\"msg_" + std::to_string(i) + "\"}\n\n";
    }
    return out;
  }();
  return s;
}

const std::vector<size_t>& chunk_sizes() {
  static const std::vector<size_t> v = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> d(1024, 16 * 1024);
    std::vector<size_t> out;
    for (size_t at = 0; at < frames().size();) {
      size_t n = std::min(d(rng), frames().size() - at);
      out.push_back(n);
      at += n;
    }
    return out;
  }();
  return v;
}

template <typename F>
void chunked(F&& f) {
  const std::string& s = frames();
  size_t at = 0;
  for (size_t n : chunk_sizes()) {
    f(std::string_view(s).substr(at, n));
    at += n;
  }
}

std::map<std::string, double> g_rate;  // name -> bytes per second

void record(benchmark::State& state, const char* name) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames().size()));
}

void BM_SseDecoder(benchmark::State& state) {
  size_t events = 0;
  for (auto _ : state) {
    desktop_core::realtime::SseDecoder d;
    chunked([&](std::string_view c) {
      auto out = d.push(c);
      events += out.size();
      benchmark::DoNotOptimize(out.data());
    });
  }
  benchmark::DoNotOptimize(events);
  record(state, "decoder");
}

using bench::MemchrSplitter;

void BM_MemchrLines(benchmark::State& state) {
  size_t lines = 0;
  for (auto _ : state) {
    MemchrSplitter s;
    chunked([&](std::string_view c) {
      s.feed(c.data(), c.size(), [&](const std::string& l) {
        benchmark::DoNotOptimize(l.data());
        ++lines;
      });
    });
  }
  benchmark::DoNotOptimize(lines);
  record(state, "memchr");
}

BENCHMARK(BM_SseDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrLines)->Unit(benchmark::kMillisecond);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) g_rate[r.benchmark_name()] = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = g_rate["BM_SseDecoder"], base = g_rate["BM_MemchrLines"];
  if (ours > 0 && base > 0) {
    std::printf("sse decoder %.0f MB/s, memchr lines %.0f MB/s, ratio %.2f (goal >= 0.6)\n", ours / 1e6, base / 1e6,
                ours / base);
    bench::summary_row("SSE decoder", bench::fmt_num(ours / 1e6, 0, "MB/s"), bench::fmt_num(base / 1e6, 0, "MB/s memchr"),
                       bench::fmt_num(ours / base, 2, "x"), ">= 0.6x", ours / base >= 0.6);
  }
  benchmark::Shutdown();
  return 0;
}
