// Executions and file reads against baselines in the same run: capture of a
// 200 MB stream against `cat` of the same stream into /dev/null, the wake-up
// of a waiting `exec.read` after new output, base64 `fs.read` of 100 MB
// against OpenSSL's encoder on the same bytes, and peak memory with 4 running
// and 4 kept executions.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "base/crypto.h"
#include "runner/machine/executions.h"
#include "runner/machine/files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner::machine::executions::Executions;

// 209,715,200 bytes, the same amount `head -c 200M` writes. The command in the `cat` baseline
// spells its size out by itself, so change the two together.
constexpr std::size_t kStream = 200u << 20;

// Two threads run one io_context while the benchmark thread blocks on futures. Call `run` only
// from outside those two threads, as it holds its caller until the coroutine ends.
class Runtime {
 public:
  // Without the guard, `io_.run()` would find no work and both threads would end before the first
  // coroutine arrives. `io_` is declared ahead of `guard_`, so it exists when the guard is made.
  Runtime() : guard_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // `stop()` makes `run()` return even with coroutines still pending, so the joins can't hang on
  // them. Destroying a thread that was not joined would terminate the process.
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Results need not be default-constructible (unlike `use_future`'s).
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> a) {
    // The coroutine shares the promise, so it outlives this call. If the awaited work throws,
    // `detached` drops the exception and the promise dies unset, which makes `get()` throw
    // `std::future_error`.
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    boost::asio::co_spawn(
        io_,
        [a = std::move(a), p]() mutable -> boost::asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(a);
            p->set_value();
          } else {
            p->set_value(co_await std::move(a));
          }
        },
        boost::asio::detached);
    return f;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> a) {
    return start(std::move(a)).get();
  }
  boost::asio::io_context io_;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Built on first use and shared by the benchmarks, so thread start-up is paid once and not per
// table.
Runtime& rt() {
  static Runtime r;
  return r;
}

void BM_CatOfTheStream(benchmark::State& state) {
  for (auto _ : state) {
    int rc = std::system("head -c 200M /dev/zero | cat > /dev/null");
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

// The argument is the stream size in MiB, used both in the command and in the byte count: 16 gives
// `head -c 16M` and 16 << 20 = 16,777,216 bytes per iteration.
void BM_CaptureOfTheStream(benchmark::State& state) {
  Executions table(rt().io_.get_executor());
  // The first start captures the login-shell environment: not part of the capture.
  (void)rt().run(table.exec(json{{"argv", {"true"}}}, std::nullopt, runner::config::Origin::local()));
  for (auto _ : state) {
    std::string cmd = "head -c " + std::to_string(state.range(0)) + "M /dev/zero";
    auto r = rt().run(table.exec(json{{"command", cmd}}, std::nullopt, runner::config::Origin::local()));
    if (!r.ok() || (*r)["exit_code"] != 0) state.SkipWithError("capture failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (state.range(0) << 20)));
}

// The fixed cost of one execution (start, supervise, answer), for reading the capture figure.
void BM_ExecOfNothing(benchmark::State& state) {
  Executions table(rt().io_.get_executor());
  for (auto _ : state) {
    auto r = rt().run(table.exec(json{{"command", "head -c 0 /dev/zero"}}, std::nullopt, runner::config::Origin::local()));
    if (!r.ok()) state.SkipWithError("exec failed");
  }
}

// From output appended to a running execution to the answer of the read that waited for it.
void BM_ReadWakeAfterOutput(benchmark::State& state) {
  Executions table(rt().io_.get_executor());
  // `sleep` prints nothing, so the job's stdout holds only what the loop below appends.
  auto job = table.launch(json{{"command", "sleep 600"}}, std::nullopt, runner::config::Origin::local());
  if (!job.ok()) {
    state.SkipWithError("launch failed");
    return;
  }
  // Counts the bytes already answered. Each pass appends one byte, so the fourth read starts at
  // offset 3, just past "xxx", and has nothing to return until the next "x".
  std::uint64_t offset = 0;
  for (auto _ : state) {
    json p = {{"execution_id", (*job)->id}, {"stdout_offset", offset}, {"wait_ms", 5000}};
    auto answer = rt().start(table.read(p, runner::config::Origin::local()));
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the read is waiting
    state.ResumeTiming();
    {
      // The runtime threads use this state too, hence the lock. It is released before `notify`, so
      // the woken read doesn't run into a lock still held here.
      std::lock_guard lk((*job)->lock);
      (*job)->state.stdout_text += "x";
    }
    (*job)->notify();
    auto r = answer.get();
    if (!r.ok() || (*r)["stdout"] != "x") state.SkipWithError("no wake");
    ++offset;
  }
  (void)table.cancel(json{{"execution_id", (*job)->id}}, runner::config::Origin::local());
}

// Set only when the input file is created, so `main` knows whether there is one to delete.
fs::path g_file;

fs::path hundred_mb_file() {
  // The first caller writes the file and later ones reuse it, so both encoders read the same
  // bytes. Callers ask for it before their timed loop, which keeps the writing out of the figures.
  static fs::path p = [] {
    fs::path f = fs::temp_directory_path() / ("bench-machine-" + base::crypto::random_hex(4));
    std::string bytes = base::crypto::random_bytes(runner::machine::kMaxFileBytes);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone opens the file to read.
    std::ofstream(f, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    g_file = f;
    return f;
  }();
  return p;
}

void BM_FsReadBase64(benchmark::State& state) {
  fs::path f = hundred_mb_file();
  for (auto _ : state) {
    auto r = runner::machine::read_file(json{{"path", f.string()}});
    if (!r.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  // Counts the raw file bytes, not the longer base64 text, as the OpenSSL baseline does.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * runner::machine::kMaxFileBytes));
}

void BM_OpenSslEncodeSameBytes(benchmark::State& state) {
  fs::path f = hundred_mb_file();
  for (auto _ : state) {
    // Allocation, open and read are inside the loop, so the baseline pays for fetching the file as
    // well as for encoding it.
    std::string bytes(runner::machine::kMaxFileBytes, '\0');
    std::ifstream in(f, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Four characters for each started group of three bytes, plus the NUL that `EVP_EncodeBlock`
    // appends: 4 bytes give 4 * ((4 + 2) / 3) + 1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * runner::machine::kMaxFileBytes));
}

// Gives the number after the first line that starts with `field`, which must include the colon:
// "VmRSS:   5120 kB" gives 5120, as `atol` skips the blanks and stops at the unit. Returns 0 when
// no line matches.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// 4 kept results and 4 running executions, each with a full 16 MiB of output.
void BM_PeakMemoryEightFullJobs(benchmark::State& state) {
  for (auto _ : state) {
    long before = status_kib("VmRSS:");
    Executions table(rt().io_.get_executor());
    auto local = runner::config::Origin::local();
    for (int i = 0; i < 4; ++i) {
      // 17 MiB is more than the 16 MiB an execution keeps, so each job ends up full. `exec` is
      // awaited, so these four are finished before the running ones start.
      json p = {{"command", "head -c 17M /dev/zero | tr '\\0' a"}, {"execution_id", "kept" + std::to_string(i)}};
      (void)rt().run(table.exec(p, std::nullopt, local));
    }
    std::vector<std::shared_ptr<runner::machine::executions::Job>> running;
    for (int i = 0; i < 4; ++i) {
      // The trailing `sleep` keeps the job running after its output is written, so it still counts
      // as running when memory is read.
      auto j = table.launch(json{{"command", "head -c 17M /dev/zero | tr '\\0' b; sleep 600"}}, std::nullopt, local);
      if (j.ok()) running.push_back(*j);
    }
    for (auto& j : running) {
      for (;;) {
        {
          // Polled under the lock, which is dropped before the sleep so that the job can go on
          // adding output.
          std::lock_guard lk(j->lock);
          if (j->state.truncated) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Resident now, with all eight full, against before: the output and little else.
    state.counters["rss_growth_MiB"] = static_cast<double>(status_kib("VmRSS:") - before) / 1024.0;
    // A fixed reference, 8 jobs of 16 MiB = 128, to read the measured growth against.
    state.counters["output_MiB"] = 8 * 16;
    // Ends the 600-second sleeps first, then waits for the shutdown while `table` is still alive.
    for (auto& j : running) (void)table.cancel(json{{"execution_id", j->id}}, local);
    rt().run(table.shutdown());
  }
}

}  // namespace

// Wall time throughout: the work happens in child processes and on runtime threads, which the
// benchmark thread's CPU time would miss.
BENCHMARK(BM_CatOfTheStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CaptureOfTheStream)->Arg(200)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExecOfNothing)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ReadWakeAfterOutput)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_FsReadBase64)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenSslEncodeSameBytes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// One iteration only, since memory left resident by a first pass would raise the `before` of a
// second and hide growth.
BENCHMARK(BM_PeakMemoryEightFullJobs)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The `error_code` overload keeps a failed delete from throwing out of `main`.
  if (!g_file.empty()) fs::remove(g_file, ec);
  return 0;
}
