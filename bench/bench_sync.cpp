// The hint stream's event decoder against a bare memchr line splitter: the same
// stream of hint frames, 8 MiB a pass, cut into the same chunks of 1 to 16 KiB.
//
// A chunk off the network is decoded right after the socket read copied it, so
// it is in cache: the stream is a 256 KiB block of frames (it fits in one core's
// L2) decoded over and over as one long stream, rather than 64 MiB read from
// memory, where both sides wait on the memory bus (shared with every other
// process here) and the ratio says more about the neighbours than the decoder.
// Each iteration times one pass of each, in alternating order, so a change of
// load falls on both; the ratio printed is the median of the per-pass ratios,
// splitter time / decoder time (higher is better, 1.0 is as fast as memchr).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/memchr_splitter.h"
#include "bench/summary.h"
#include "desktop-core/sync/sse_decoder.h"

namespace {

constexpr size_t kBlockBytes = size_t{256} << 10;
constexpr size_t kPasses = 32;  // 8 MiB a pass: short passes, many pairs
using Steady = std::chrono::steady_clock;

// Whole frames: the block ends where a frame ends, so it repeats as one stream.
const std::string& block() {
  static const std::string s = [] {
    std::string out;
    for (uint64_t i = 0;; ++i) {
      std::string one = ": keep-alive\n\nid: " + std::to_string(i) + "\n" +
                        "data: {\"type\":\"group_message\",\"workspace_id\":\"ws_01HZX3\",\"group_id\":\"grp_" +
                        std::to_string(i % 97) + "\",\"thread_root_id\":\"msg_" + std::to_string(i) + "\"}\n\n";
      if (out.size() + one.size() > kBlockBytes) break;
      out += one;
    }
    return out;
  }();
  return s;
}

// The chunk cuts of one pass over the block, drawn once.
const std::vector<size_t>& chunk_sizes() {
  static const std::vector<size_t> v = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> d(1024, 16 * 1024);
    std::vector<size_t> out;
    for (size_t at = 0; at < block().size();) {
      size_t n = std::min(d(rng), block().size() - at);
      out.push_back(n);
      at += n;
    }
    return out;
  }();
  return v;
}

size_t pass_bytes() { return block().size() * kPasses; }

template <typename F>
void one_pass(F&& f) {
  const std::string_view s = block();
  for (size_t k = 0; k < kPasses; ++k) {
    size_t at = 0;
    for (size_t n : chunk_sizes()) {
      f(s.substr(at, n));
      at += n;
    }
  }
}

double decoder_pass(size_t& events) {
  auto t0 = Steady::now();
  desktop_core::sync::SseDecoder d;
  one_pass([&](std::string_view c) {
    auto out = d.push(c);
    events += out.size();
    benchmark::DoNotOptimize(out.data());
  });
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

double splitter_pass(size_t& lines) {
  auto t0 = Steady::now();
  bench::MemchrSplitter s;
  one_pass([&](std::string_view c) {
    s.feed(c.data(), c.size(), [&](const std::string& l) {
      benchmark::DoNotOptimize(l.data());
      ++lines;
    });
  });
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

std::vector<double> g_ours, g_base, g_ratio;  // seconds a pass; splitter / decoder per pair

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_SseDecoderAgainstMemchr(benchmark::State& state) {
  size_t events = 0, lines = 0;
  bool ours_first = true;
  (void)block();
  (void)chunk_sizes();
  for (auto _ : state) {
    double ours = 0, base = 0;
    if (ours_first) ours = decoder_pass(events);
    base = splitter_pass(lines);
    if (!ours_first) ours = decoder_pass(events);
    ours_first = !ours_first;
    state.SetIterationTime(ours);
    g_ours.push_back(ours);
    g_base.push_back(base);
    g_ratio.push_back(base / ours);
  }
  // Five lines and two frames (a comment, an event) per record.
  if (events * 5 != lines * 2) state.SkipWithError("the decoder and the splitter disagree on the stream");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pass_bytes()));
  state.counters["memchr_ms"] = median(g_base) * 1e3;
  state.counters["ratio"] = median(g_ratio);
}

BENCHMARK(BM_SseDecoderAgainstMemchr)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!g_ratio.empty()) {
    double ours = pass_bytes() / median(g_ours), base = pass_bytes() / median(g_base);
    auto [lo, hi] = std::minmax_element(g_ratio.begin(), g_ratio.end());
    double ratio = median(g_ratio);
    std::printf("sse decoder %.0f MB/s, memchr lines %.0f MB/s, ratio %.2f (pairs %.2f to %.2f; goal >= 0.6)\n",
                ours / 1e6, base / 1e6, ratio, *lo, *hi);
    // The fastest pass of each: what either does when nothing else runs beside it.
    double fast_ours = *std::min_element(g_ours.begin(), g_ours.end());
    double fast_base = *std::min_element(g_base.begin(), g_base.end());
    std::printf("  fastest passes: decoder %.2f ms, memchr lines %.2f ms, ratio %.2f\n", fast_ours * 1e3,
                fast_base * 1e3, fast_base / fast_ours);
    bench::summary_row("SSE decoder", bench::fmt_num(ours / 1e6, 0, "MB/s"), bench::fmt_num(base / 1e6, 0, "MB/s memchr"),
                       bench::fmt_num(ratio, 2, "x"), ">= 0.6x", ratio >= 0.6);
  }
  benchmark::Shutdown();
  return 0;
}
