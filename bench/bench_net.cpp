// The HTTP client against bare libcurl on the same route of the fake API and
// one h2 connection each, and media cache hits against a plain open and read:
//   - 1 in flight: p50 latency of our send + body read vs a reused easy handle;
//   - 64 in flight: requests per second of ours vs a bare multi handle;
//   - cache hit of 4 KiB and 1 MiB vs open + read of the same file.
// Prints each pair and the ratio ours / baseline.
#include <benchmark/benchmark.h>

#include "bench/summary.h"
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <map>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/channel.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/net/media_cache.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace {

namespace asio = boost::asio;
namespace http = desktop_core::net::http;
using Clock = std::chrono::steady_clock;

constexpr int kSingle = 1500;
constexpr int kRounds = 40;
constexpr int kWide = 64;

size_t count_body(char*, size_t s, size_t n, void*) { return s * n; }

CURL* easy_for(const std::string& url, const std::string& ca, curl_slist* headers) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, count_body);
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  return e;
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

asio::awaitable<bool> one(std::shared_ptr<http::Client> c, http::Request r) {
  auto sent = co_await c->send(std::move(r));
  if (!sent) co_return false;
  auto body = co_await sent.value().read_all(1 << 20);
  co_return body.ok();
}

// 64 requests in flight from one coroutine, as a caller on the runtime would issue them.
asio::awaitable<int> round_of(std::shared_ptr<http::Client> c, http::Request r) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = base::async::channel<bool>();
  for (int i = 0; i < kWide; ++i) {
    auto child = [](std::shared_ptr<http::Client> c, http::Request r, base::async::Sender<bool> tx) -> asio::awaitable<void> {
      bool ok = co_await one(std::move(c), std::move(r));
      tx.send(ok);
    };
    asio::co_spawn(ex, child(c, r, pair.first), asio::detached);
  }
  pair.first.reset();
  int ok = 0;
  while (auto got = co_await pair.second.recv()) ok += *got ? 1 : 0;
  co_return ok;
}

void network_pairs() {
  corvane_testing::TempDir dir("bench-net");
  corvane_testing::FakeApi api(dir.path());
  std::string token = api.issue_token("tok_bench");
  std::string url = api.origin() + "/api/app/views/shell";
  std::string ca = api.ca_file().string();
  curl_slist* headers = curl_slist_append(nullptr, ("authorization: Bearer " + token).c_str());

  // Baseline, 1 in flight: a reused easy handle keeps its connection.
  std::vector<double> bare;
  CURL* e = easy_for(url, ca, headers);
  for (int i = 0; i < 50; ++i) curl_easy_perform(e);
  for (int i = 0; i < kSingle; ++i) {
    auto t0 = Clock::now();
    curl_easy_perform(e);
    bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  curl_easy_cleanup(e);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  http::ClientOptions o;
  o.extra_ca_file = api.ca_file();
  auto client = http::Client::make(io.get_executor(), o);
  http::Request r;
  r.url = url;
  r.headers = {{"authorization", "Bearer " + token}};
  // Timed inside one coroutine on the runtime, as the core's callers send.
  auto sequential = [](std::shared_ptr<http::Client> c, http::Request r) -> asio::awaitable<std::vector<double>> {
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) co_await one(c, r);
    for (int i = 0; i < kSingle; ++i) {
      auto t0 = Clock::now();
      co_await one(c, r);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return times;
  };
  std::vector<double> ours = asio::co_spawn(io, sequential(client, r), asio::use_future).get();
  std::printf("send, 1 in flight: p50 ours %.1f us, bare easy %.1f us, ratio %.3f (target <= 1.25)\n", p50(ours),
              p50(bare), p50(ours) / p50(bare));
  bench::summary_row("HTTP client, 1 in flight (p50)", bench::fmt_num(p50(ours), 1, "us"),
                     bench::fmt_num(p50(bare), 1, "us bare easy"), bench::fmt_num(p50(ours) / p50(bare), 2, "x"),
                     "<= 1.25x", p50(ours) / p50(bare) <= 1.25);

  // 64 in flight: a bare multi handle against our client.
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<CURL*> pool;
  for (int i = 0; i < kWide; ++i) pool.push_back(easy_for(url, ca, headers));
  auto bare_round = [&] {
    for (auto* h : pool) curl_multi_add_handle(m, h);
    int running = 0;
    do {
      curl_multi_perform(m, &running);
      if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    } while (running);
    int left = 0;
    while (curl_multi_info_read(m, &left)) {
    }
    for (auto* h : pool) curl_multi_remove_handle(m, h);
  };
  auto our_round = [&] { asio::co_spawn(io, round_of(client, r), asio::use_future).get(); };
  for (int i = 0; i < 3; ++i) bare_round();
  for (int i = 0; i < 3; ++i) our_round();
  // Rounds alternate, so a busy machine or a fake server slowing down weighs
  // on both sides alike.
  double bare_s = 0, our_s = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    bare_round();
    auto t1 = Clock::now();
    our_round();
    bare_s += std::chrono::duration<double>(t1 - t0).count();
    our_s += std::chrono::duration<double>(Clock::now() - t1).count();
  }
  double bare_rps = kRounds * kWide / bare_s;
  double our_rps = kRounds * kWide / our_s;
  for (auto* h : pool) curl_easy_cleanup(h);
  curl_multi_cleanup(m);
  std::printf("send, 64 in flight: ours %.0f req/s, bare multi %.0f req/s, ratio %.3f (target >= 0.9)\n", our_rps,
              bare_rps, our_rps / bare_rps);
  bench::summary_row("HTTP client, 64 in flight", bench::fmt_num(our_rps, 0, "req/s"),
                     bench::fmt_num(bare_rps, 0, "req/s bare multi"), bench::fmt_num(our_rps / bare_rps, 2, "x"),
                     ">= 0.9x", our_rps / bare_rps >= 0.9);
  auto seen = api.requests_to("/api/app/views/shell");
  std::set<int> conns;
  // The last round is ours.
  for (size_t i = seen.size() - kWide; i < seen.size(); ++i) conns.insert(seen[i]["conn"].get<int>());
  std::printf("connections our last 64 in flight used: %zu\n", conns.size());
  if (std::getenv("BENCH_NET_TRACE")) {
    std::map<int, int> per;
    for (auto& q : seen) per[q["conn"].get<int>()]++;
    for (auto& [c, n] : per) std::printf("  conn %d: %d requests (%s)\n", c, n, "");
  }
  curl_slist_free_all(headers);
  work.reset();
  io.stop();
  runner.join();
}

// --- media cache hits ---

struct CacheFile {
  corvane_testing::TempDir dir{"bench-cache"};
  std::filesystem::path path;
  explicit CacheFile(size_t size) { path = dir.write("k.png", std::string(size, 'c')); }
};

void BM_CacheHit(benchmark::State& s) {
  CacheFile f(static_cast<size_t>(s.range(0)));
  for (auto _ : s) {
    auto hit = desktop_core::net::media_cache::find_cached_file(f.dir.path(), "k", "png", std::nullopt);
    benchmark::DoNotOptimize(hit);
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * s.range(0));
}

void BM_PlainOpenRead(benchmark::State& s) {
  CacheFile f(static_cast<size_t>(s.range(0)));
  for (auto _ : s) {
    // A fresh buffer each time: a cache answer owns its bytes.
    std::string buf;
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    buf.resize(static_cast<size_t>(s.range(0)));
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buf);
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * s.range(0));
}

BENCHMARK(BM_CacheHit)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_PlainOpenRead)->Arg(4096)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  network_pairs();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
