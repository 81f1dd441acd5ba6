// The audio intake: one 3,200-byte push (100 ms of 16 kHz mono PCM) into a
// live recording's feed, against the baseline of copying the same bytes into a
// fresh string. The stream's side is played by draining the queue and counting
// the bytes sent every 50 pushes, so the backlog never fills; that draining is
// timed with the pushes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/clock.h"
#include "desktop-core/speech/module.h"

using namespace desktop_core::speech;

namespace {

const std::string kChunk(3200, '\x11');

void BM_CopyBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kChunk.data(), kChunk.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * kChunk.size());
}
BENCHMARK(BM_CopyBaseline);

void BM_PushAudio(benchmark::State& state) {
  SpeechModule m(std::make_shared<base::SystemClock>());
  // Other recordings of the account are in the map too.
  std::vector<base::async::Receiver<std::string>> others;
  for (int i = 0; i < 8; ++i) {
    NewFeed f = make_feed();
    (void)m.register_recording("other-" + std::to_string(i), "w", f.feed);
    others.push_back(std::move(f.audio));
  }
  NewFeed f = make_feed();
  f.feed->limit_bytes = UINT64_MAX;
  (void)m.register_recording("rec-1", "w", f.feed);
  size_t n = 0;
  for (auto _ : state) {
    m.push_audio("rec-1", kChunk);
    // The stream's share, every 50 pushes (under the backlog limit): counted in, not hidden.
    if (++n % 50 == 0)
      while (auto c = f.audio.try_recv()) f.feed->sent_bytes.fetch_add(c->size());
  }
  if (f.feed->finishing.load() || f.audio.size() > 60) state.SkipWithError("the recording did not stay live");
  state.SetBytesProcessed(state.iterations() * kChunk.size());
}
BENCHMARK(BM_PushAudio);

}  // namespace

BENCHMARK_MAIN();
