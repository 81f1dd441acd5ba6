#include "tavik/cli/cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/signal_stack.h"
#include "tavik/brand/brand.h"
#include "tavik/cli/command.h"
#include "tavik/cli/execute.h"

namespace tavik::cli {
namespace {

// Runs one asynchronous command on a multi-threaded runtime and waits for it.
template <typename F>
base::Result<void> on_runtime(F body) {
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  boost::asio::io_context io(static_cast<int>(n));
  auto work = boost::asio::make_work_guard(io);
  auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  std::vector<std::thread> threads;
  // Each runtime thread can report its own stack overflow.
  for (unsigned i = 1; i < n; ++i)
    threads.emplace_back([&io] {
      base::ensure_signal_stack();
      io.run();
    });
  // Once the command is done its tasks wind down (a client's reader, a signal
  // wait); the runtime stops when they have, so none is torn down half-way.
  // A task that lingers is stopped after a short grace.
  std::thread waiter([&] {
    fut.wait();
    work.reset();
    auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!io.stopped() && std::chrono::steady_clock::now() < grace)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    io.stop();
  });
  io.run();
  waiter.join();
  for (auto& t : threads) t.join();
  try {
    return fut.get();
  } catch (...) {
    return base::Error::from_current_exception();
  }
}

void write(std::FILE* f, const std::string& s) {
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), f);
}

}  // namespace

int run(int argc, char** argv) {
  const auto& brand = tavik::brand::get();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::string out, err;
  auto parsed = parse(args, out, err);
  write(stdout, out);
  write(stderr, err);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  auto r = on_runtime([cli = std::move(std::get<Cli>(parsed))]() mutable { return execute(std::move(cli)); });
  std::fflush(stdout);
  if (!r) {
    std::fputs(fmt::format("{}: {:#}\n", brand.cli_name, r.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace tavik::cli
