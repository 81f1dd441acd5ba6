// The async kit against plain baselines measured in the same run:
//   - the unbounded channel (4 producer threads, one consumer coroutine) vs a
//     std::mutex + std::deque + condition_variable queue with a consumer thread;
//   - the broadcast channel (one sender, 4 receiver coroutines) vs fan-out
//     through one such plain queue per receiver.
// Each prints messages per second for both and the ratio kit / baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/broadcast.h"
#include "base/async/channel.h"

namespace {

namespace asio = boost::asio;
namespace async = base::async;
// Must divide kMessages exactly: here each producer sends 400000 / 4 = 100000. With a remainder
// the producers would push fewer than kMessages, and the baseline consumer, which pops exactly
// kMessages, would block forever.
constexpr int kProducers = 4;
constexpr int kMessages = 400000;  // per iteration, all producers together
constexpr int kReceivers = 4;

// Keyed by "channel" or "broadcast" plus " kit" or " baseline"; main rebuilds the same strings, so
// both sides must match. The library may call a benchmark function several times while it settles
// on an iteration count, and each call overwrites the previous rate.
std::map<std::string, double> g_rate;

// Baseline: a plain blocking queue.
struct PlainQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> q;
  void push(int v) {
    {
      std::lock_guard lk(m);
      q.push_back(v);
    }
    // Notifying after the lock is released spares the woken thread from blocking on the mutex at
    // once. One wakeup is enough because each queue has a single consumer.
    cv.notify_one();
  }
  int pop() {
    std::unique_lock lk(m);
    // The predicate covers spurious wakeups and values pushed before the wait began.
    cv.wait(lk, [&] { return !q.empty(); });
    int v = q.front();
    q.pop_front();
    return v;
  }
};

void record(benchmark::State& state, const char* name, int64_t messages) {
  state.SetItemsProcessed(messages);
  // kIsRate makes the library divide the count by the elapsed time, so the total is passed in, not
  // a rate.
  state.counters["msg/s"] = benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
  (void)name;
}

void BM_ChannelKit(benchmark::State& state) {
  asio::thread_pool pool(2);
  int64_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto [tx, rx] = async::channel<int>();
    // The receiver is a coroutine parameter, not a capture, so it lives in the coroutine frame.
    // The lambda object is a temporary and is gone long before the coroutine finishes.
    auto done = asio::co_spawn(asio::make_strand(pool), [](async::Receiver<int> rx) -> asio::awaitable<long> {
      long sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      co_return sum;
    }(std::move(rx)), asio::use_future);
    std::vector<std::thread> ps;
    for (int p = 0; p < kProducers; ++p)
      ps.emplace_back([tx = tx] {
        for (int i = 0; i < kMessages / kProducers; ++i) tx.send(i);
      });
    // The producers hold their own copies of the sender. This one must be dropped too, because the
    // consumer loop ends only when recv() yields nothing, and done.get() waits for that.
    tx.reset();
    for (auto& t : ps) t.join();
    benchmark::DoNotOptimize(done.get());
    total += kMessages;
  }
  g_rate["channel kit"] = total / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  record(state, "channel kit", total);
}

void BM_ChannelBaseline(benchmark::State& state) {
  int64_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    PlainQueue q;
    std::thread consumer([&] {
      long sum = 0;
      // PlainQueue has no closed state, so the consumer stops by count.
      for (int i = 0; i < kMessages; ++i) sum += q.pop();
      benchmark::DoNotOptimize(sum);
    });
    std::vector<std::thread> ps;
    for (int p = 0; p < kProducers; ++p)
      ps.emplace_back([&] {
        for (int i = 0; i < kMessages / kProducers; ++i) q.push(i);
      });
    for (auto& t : ps) t.join();
    consumer.join();
    total += kMessages;
  }
  g_rate["channel baseline"] = total / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  record(state, "channel baseline", total);
}

void BM_BroadcastKit(benchmark::State& state) {
  asio::thread_pool pool(kReceivers);
  int64_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto bus = std::make_unique<async::Broadcast<int>>(16384);
    std::vector<std::future<long>> fs;
    // subscribe() runs here on the benchmark thread as the argument is evaluated, so all receivers
    // are subscribed before the first send, even if their coroutines start later.
    for (int r = 0; r < kReceivers; ++r)
      fs.push_back(asio::co_spawn(asio::make_strand(pool), [](async::BroadcastReceiver<int> rx) -> asio::awaitable<long> {
        long seen = 0;
        for (;;) {
          auto m = co_await rx.recv();
          if (m.closed()) co_return seen;
          // A receive without a value adds its lagged() count instead of 1: three values and one
          // lag of 5 give 8.
          seen += m.value ? 1 : static_cast<long>(m.lagged());
        }
      }(bus->subscribe()), asio::use_future));
    for (int i = 0; i < kMessages; ++i) bus->send(i);
    // Destroying the sender lets the receivers reach closed() and return; the get() calls below
    // depend on it.
    bus.reset();
    for (auto& f : fs) benchmark::DoNotOptimize(f.get());
    // Counts deliveries, not sends: 400000 * 4 = 1600000 per iteration, with lagged messages
    // included. The baseline uses the same formula, which keeps the ratio comparable.
    total += int64_t(kMessages) * kReceivers;
  }
  g_rate["broadcast kit"] = total / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  record(state, "broadcast kit", total);
}

void BM_BroadcastBaseline(benchmark::State& state) {
  int64_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Sized once at construction, since a PlainQueue holds a mutex and cannot be moved by a
    // growing vector.
    std::vector<PlainQueue> qs(kReceivers);
    std::vector<std::thread> rs;
    for (int r = 0; r < kReceivers; ++r)
      rs.emplace_back([&, r] {
        long sum = 0;
        for (int i = 0; i < kMessages; ++i) sum += qs[r].pop();
        benchmark::DoNotOptimize(sum);
      });
    for (int i = 0; i < kMessages; ++i)
      for (auto& q : qs) q.push(i);
    for (auto& t : rs) t.join();
    total += int64_t(kMessages) * kReceivers;
  }
  g_rate["broadcast baseline"] = total / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  record(state, "broadcast baseline", total);
}

// Wall time is used because much of the work happens on other threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_ChannelKit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BroadcastKit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BroadcastBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* what : {"channel", "broadcast"}) {
    double kit = g_rate[std::string(what) + " kit"], base = g_rate[std::string(what) + " baseline"];
    // A benchmark excluded by a command-line filter leaves no entry, so operator[] yields 0. The
    // check then skips the line and avoids dividing by zero.
    if (kit > 0 && base > 0)
      std::printf("%s: kit %.0f msg/s, baseline %.0f msg/s, ratio %.2f\n", what, kit, base, kit / base);
  }
  return 0;
}
