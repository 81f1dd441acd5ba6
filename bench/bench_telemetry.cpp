// Telemetry: the daily log's append from 8 threads against a bare write(2) of the
// same lines to an O_APPEND file; redaction against a memchr scan of the same
// bytes (and adversarial inputs at 1 KiB and 16 KiB); the diagnostics export of
// 100 MiB of logs against libzip writing the same files at level 6.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "desktop-core/telemetry/daily_log.h"
#include "desktop-core/telemetry/diagnostics.h"
#include "desktop-core/telemetry/redact.h"

using namespace desktop_core;
using namespace desktop_core::telemetry;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The wall clock as the core stamps with it.
int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The run's scratch root, removed when the run ends: the export cases write
// 100 MiB of logs each.
const fs::path& scratch_root() {
  // Function-local, so the root's name is fixed at the first call and its destructor runs at
  // normal process exit. The process id keeps two runs side by side out of each other's files, and
  // the error_code overload of remove_all reports a failed removal without throwing from the
  // destructor.
  static struct Root {
    fs::path path = fs::temp_directory_path() / ("corvane-bench-telemetry-" + std::to_string(::getpid()));
    ~Root() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } root;
  return root.path;
}

// Empties as well as creates: a repetition asking for the same name starts from an empty
// directory. A fixture that must outlive one benchmark therefore calls this once and remembers the
// path.
fs::path scratch(const std::string& name) {
  fs::path p = scratch_root() / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 20'000;

// The text stops at the first length of at least 160, leaving about 40 of the 200 bytes for the
// time, level and target that a formatted line adds. The opening text is 85 bytes and grows by
// two, so it ends at 161.
std::string message_200() {
  std::string m = "GET /api/app/views/inbox?limit=50 answered 200 in 31 ms for workspace ws_1 trace 8b1d";
  while (m.size() < 200 - 40) m += " x";
  return m;
}

struct Latencies {
  std::vector<double> us;
  // Needs at least one sample, and sorts them in place. With 8 x 20,000 = 160,000 samples, p50 is
  // element 80,000 and p99 element 158,400.
  void report(benchmark::State& state, double seconds, size_t lines) {
    std::sort(us.begin(), us.end());
    state.counters["lines_per_s"] = static_cast<double>(lines) / seconds;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
};

// Calls one_line from all threads at once, so the callable must stand concurrent use. Each thread
// appends only to its own vector, which needs no lock that would distort the contention being
// measured.
template <class F>
void run_threads(benchmark::State& state, F&& one_line) {
  for (auto _ : state) {
    std::vector<std::vector<double>> per(kThreads);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Room for every sample up front, so no push_back reallocates and disturbs the other
        // threads in mid-run.
        per[t].reserve(kLinesPerThread);
        for (int k = 0; k < kLinesPerThread; ++k) {
          auto a = Clock::now();
          one_line();
          per[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        }
      });
    for (auto& th : threads) th.join();
    // Wall time from before the first thread starts until the last is joined, so the throughput
    // counter includes starting the threads. The per-line latencies don't.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Latencies l;
    for (auto& v : per) l.us.insert(l.us.end(), v.begin(), v.end());
    l.report(state, secs, static_cast<size_t>(kThreads) * kLinesPerThread);
  }
}

void BM_LogAppend8Threads(benchmark::State& state) {
  fs::path dir = scratch("log");
  logging::DailyLog log({dir, LogLevel::kInfo, false, {}});
  const std::string msg = message_200();
  run_threads(state, [&] { log.append(LogLevel::kInfo, "desktop_core::net", msg, false); });
  fs::remove_all(dir);
}
// The work happens on other threads, so real time is reported; the CPU time of the calling thread
// would miss nearly all of it.
BENCHMARK(BM_LogAppend8Threads)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareWrite8Threads(benchmark::State& state) {
  fs::path dir = scratch("bare");
  // O_APPEND makes the kernel place each write at the current end of the file, so eight threads
  // can share one descriptor without a lock or an offset of their own.
  int fd = ::open((dir / "bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Formatted once, outside the timed part: the baseline pays for the system call alone, not for
  // building the line or reading the clock for its stamp.
  const std::string line = logging::format_line(utc_at(wall_ms_now()), LogLevel::kInfo, "desktop_core::net", message_200());
  run_threads(state, [&] { (void)!::write(fd, line.data(), line.size()); });
  ::close(fd);
  fs::remove_all(dir);
}
BENCHMARK(BM_BareWrite8Threads)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Cycles through the ten pieces and cuts at exactly the size asked for, possibly inside a piece.
// One round is 185 bytes, so a 200-byte input holds every piece once plus "GET /api/app/gr". The
// modulus must match the number of pieces.
std::string realistic(size_t bytes) {
  const char* parts[] = {"GET /api/app/groups/general/messages?limit=50 ", "status 200 ", "took 31ms ",
                         "workspace ws_1 ", "user u_1 ", "authorization: Bearer abc.def.ghi\n", "note: ok; ",
                         "mail alice@example.com ", "\"token\":\"t0k\", ", "retry in 3s "};
  std::string s;
  for (size_t k = 0; s.size() < bytes; ++k) s += parts[k % 10];
  s.resize(bytes);
  return s;
}

void BM_Redact(benchmark::State& state) {
  std::string in = realistic(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(logging::redact(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Redact)->Arg(200)->Arg(16384);

// A line with nothing to redact, the common case: through the filter (0) and
// through every rule without the pre-scan (1), the filter's cost before it.
void BM_RedactCleanLine(benchmark::State& state) {
  const std::string in =
      "2026-01-10T03:04:05.006Z INFO  desktop_core::net: GET /api/app/groups/general/messages?limit=50 "
      "answered 200 in 31 ms";
  const bool every_rule = state.range(0) == 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(every_rule ? logging::detail::redact_every_rule(in) : logging::redact(in));
  state.SetLabel(every_rule ? "every rule" : "pre-scan");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_RedactCleanLine)->Arg(0)->Arg(1);

void BM_MemchrScan(benchmark::State& state) {
  std::string in = realistic(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t n = 0;
    // Each hit moves p one past the '@', so the next search covers only the rest. After a hit on
    // the last byte the remaining length is 0, memchr returns null and the loop ends.
    const char* p = in.data();
    const char* end = p + in.size();
    while ((p = static_cast<const char*>(std::memchr(p, '@', static_cast<size_t>(end - p))))) ++n, ++p;
    std::string copy(in);  // the filter also builds a new text
    benchmark::DoNotOptimize(copy);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_MemchrScan)->Arg(200)->Arg(16384);

// Adversarial shapes; 16 KiB should cost about 16 times 1 KiB.
const char* const kAdversarial[] = {"@", "a@", "token token ", "token=\"", "eyJaaaaaaaaaaaa.", "a://b:", "bearer "};
// The first argument indexes kAdversarial, so a new shape also needs its index in the registration
// below.
void BM_RedactAdversarial(benchmark::State& state) {
  std::string unit = kAdversarial[state.range(0)];
  std::string in;
  while (in.size() < static_cast<size_t>(state.range(1))) in += unit;
  in.resize(static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(logging::redact(in));
  state.SetLabel(unit);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_RedactAdversarial)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1024, 16384}});

// 100 MiB of daily logs in 20 files. Varied (0): lines of the usual shapes with
// varying ids, times and sizes. Uniform (1): one line over and over, where the
// deflater has almost nothing to do and the line filter's cost shows.
fs::path uniform_fixture() {
  // An empty path means not built yet. The files are written once per process and shared by both
  // export benchmarks and their repetitions.
  static fs::path dir;
  if (!dir.empty()) return dir;
  dir = scratch("export-uniform");
  const std::string line =
      "2026-01-10T03:04:05.006Z INFO  desktop_core::net: GET /api/app/groups/general/messages?limit=50 "
      "answered 200 in 31 ms\n";
  // Whole lines up to just over 1 MiB; five blocks in each of 20 files give slightly more than 100
  // MiB.
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  for (int f = 0; f < 20; ++f) {
    std::ofstream out(dir / ("corvane-2026-01-" + std::to_string(10 + f) + ".log"), std::ios::binary);
    for (int k = 0; k < 5; ++k) out << block;
  }
  return dir;
}

fs::path varied_fixture() {
  static fs::path dir;
  if (!dir.empty()) return dir;
  dir = scratch("export-logs");
  // A xorshift generator with a fixed start, so a given build writes the same logs on each run.
  // The state must not be zero, since shifts and xors of zero stay zero.
  uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const char* targets[] = {"desktop_core::net", "desktop_core::sync", "corvane_bridge", "desktop_core::scope"};
  const char* levels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN "};
  for (int f = 0; f < 20; ++f) {
    std::ofstream out(dir / ("corvane-2026-01-" + std::to_string(10 + f) + ".log"), std::ios::binary);
    size_t written = 0;
    // Checked between lines, so each file ends with the whole line that crosses 5 MiB.
    while (written < (5u << 20)) {
      uint64_t r = next();
      // One random number supplies most fields from different bits. Offsets such as 10 + r % 50
      // keep minutes and seconds within 10 to 59, two digits without padding. About one line in 16
      // gets a bearer token and one in 32 a mail address, never both, because the low four bits
      // would have to be 0 and 1 at once.
      std::string line = "2026-01-" + std::to_string(10 + f) + "T0" + std::to_string(r % 10) + ":" +
                         std::to_string(10 + r % 50) + ":" + std::to_string(10 + (r >> 8) % 50) + "." +
                         std::to_string(100 + (r >> 16) % 900) + "Z " + levels[(r >> 24) % 5] + " " +
                         targets[(r >> 28) % 4] + ": GET /api/app/groups/" + std::to_string(r >> 20) +
                         "/messages?limit=50 answered " + std::to_string(200 + (r >> 40) % 3) + " in " +
                         std::to_string((r >> 44) % 900) + " ms request " + std::to_string(next()) +
                         ((r & 15) == 0 ? " authorization: Bearer sk_" + std::to_string(next()) : "") +
                         ((r & 31) == 1 ? " for user" + std::to_string(r % 1000) + "@example.com" : "") + "\n";
      out << line;
      written += line.size();
    }
  }
  return dir;
}

// On Linux ru_maxrss is in KiB and is the process's high-water mark, which never falls.
long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Both archive benchmarks map their argument here, so equal arguments compare the same input
// files.
fs::path export_fixture(const benchmark::State& state) {
  return state.range(0) == 0 ? varied_fixture() : uniform_fixture();
}

void BM_ExportDiagnostics100MiB(benchmark::State& state) {
  // Built ahead of the loop, so writing the logs isn't timed, and ahead of the first memory
  // reading.
  fs::path logs = export_fixture(state);
  state.SetLabel(state.range(0) == 0 ? "varied" : "uniform");
  fs::path out = scratch("export-out") / "d.zip";
  long before = max_rss_kb();
  for (auto _ : state) {
    auto r = desktop_core::telemetry::diagnostics::write_zip(out, logs, std::nullopt, ClientContext{}, wall_ms_now());
    if (!r) state.SkipWithError("export failed");
  }
  // Growth over the highest peak so far, not the export's own use: a repetition that needs no more
  // than an earlier one reports about 0.
  state.counters["rss_growth_MiB"] = static_cast<double>(max_rss_kb() - before) / 1024.0;
  state.counters["zip_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
}
BENCHMARK(BM_ExportDiagnostics100MiB)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibzipLevel6_100MiB(benchmark::State& state) {
  fs::path logs = export_fixture(state);
  state.SetLabel(state.range(0) == 0 ? "varied" : "uniform");
  fs::path out = scratch("libzip-out") / "l.zip";
  for (auto _ : state) {
    int err = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& e : fs::directory_iterator(logs)) {
      // Start 0 and length -1 mean the whole file. The archive takes over the source once it is
      // added, so it isn't freed here.
      zip_source_t* src = zip_source_file(z, e.path().c_str(), 0, -1);
      zip_int64_t idx = zip_file_add(z, ("logs/" + e.path().filename().string()).c_str(), src, ZIP_FL_OVERWRITE);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
    }
    // libzip reads and compresses the added files only at close, so nearly all of the measured
    // work happens in this call.
    if (zip_close(z) != 0) state.SkipWithError("libzip failed");
  }
}
BENCHMARK(BM_LibzipLevel6_100MiB)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
