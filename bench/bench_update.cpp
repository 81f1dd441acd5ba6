// download_and_replace of a 50 MB release against `curl -o` and `sha256sum` of
// the same file from the same loopback server, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/crypto.h"
#include "runner/update/tests/release_server.h"
#include "runner/update/update.h"

namespace {

namespace fs = std::filesystem;
using runner::update::testing::ReleaseServer;

// Serves the release and its checksum from loopback and points the updater at that server through
// the environment. Built once, because padding and hashing 50 MiB is slow.
struct Setup {
  ReleaseServer server;
  fs::path dir = fs::temp_directory_path() / ("bench-update-" + std::to_string(::getpid()));
  std::string url;
  Setup() {
    runner::brand::Brand b = runner::brand::Brand::default_brand();
    b.cli_name = "corvane-host";
    b.product = runner::brand::Product{"corvane-host", "0.1.0"};
    (void)runner::brand::set(b);
    // A script that answers --version at once; the rest is padding to 50 MB.
    std::string body = "#!/bin/sh\necho corvane-host 9.0.0\nexit 0\n";
    // The padding follows "exit 0", so the shell leaves before reaching it.
    body.resize(50u << 20, '#');
    std::string path = "/download/v9.0.0/corvane-host-" + runner::update::target_label();
    server.ok(path, body);
    // Hashed after the padding is added, since the digest must cover the body exactly as served.
    server.ok(path + ".sha256", base::crypto::sha256_hex(body) + "\n");
    url = server.base() + path;
    ::setenv("TAVIK_RELEASES_BASE", server.base().c_str(), 1);
    fs::create_directories(dir);
  }
  ~Setup() { fs::remove_all(dir); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The target is taken by value and lives in the coroutine's frame; ok is a reference and must
// outlive io.run().
boost::asio::awaitable<void> replace(fs::path target, bool& ok) {
  auto r = co_await runner::update::download_and_replace_at("9.0.0", target);
  ok = r.ok();
}

void BM_DownloadAndReplace(benchmark::State& state) {
  auto& s = setup();
  fs::path target = s.dir / "corvane-host";
  for (auto _ : state) {
    // Puts the old content back, so each iteration replaces an old file. The temporary stream
    // closes at the end of the statement, before the update starts.
    std::ofstream(target) << "old";
    boost::asio::io_context io;
    bool ok = false;
    // An exception is dropped here, but ok then stays false and the run is reported as failed.
    boost::asio::co_spawn(io, replace(target, ok), [](std::exception_ptr) {});
    io.run();
    if (!ok) state.SkipWithError("download_and_replace failed");
  }
}
BENCHMARK(BM_DownloadAndReplace)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CurlAndSha256sum(benchmark::State& state) {
  auto& s = setup();
  std::string file = (s.dir / "plain").string();
  // Joined with &&, so any failing step gives a non-zero status. The time includes starting a
  // shell and three programs.
  std::string cmd = "curl -s -o '" + file + "' '" + s.url + "' && curl -s -o '" + file + ".sha256' '" + s.url +
                    ".sha256' && sha256sum '" + file + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
}
BENCHMARK(BM_CurlAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
