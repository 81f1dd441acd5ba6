#include "runner/cli/cli.h"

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

#include "base/clock.h"
#include "base/log.h"
#include "base/signal_stack.h"
#include "runner/brand/brand.h"
#include "runner/cli/command.h"
#include "runner/cli/execute.h"

namespace runner::cli {
namespace {

constexpr unsigned kDaemonThreads = 2;

// Runs one asynchronous command on a runtime of `n` threads and waits for it.
// `hint` is Asio's concurrency hint (see `runtime_hint`).
template <typename F>
base::Result<void> on_runtime(unsigned n, int hint, F body) {
  boost::asio::io_context io(hint);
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
    auto& clock = *base::Clock::system();
    auto grace = clock.now() + std::chrono::seconds(3);
    while (!io.stopped() && clock.now() < grace) clock.block_for(std::chrono::microseconds(200));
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

// The daemon keeps few threads: an agent's output is read, turned into an event
// and written to its subscribers on the one thread that woke for it, and every
// further idle thread is one more woken on each wake-up (to take over waiting
// for the sockets), which on a busy machine delays the event it runs beside;
// idle, each costs memory too. `history` takes one: its reading and drawing
// run on pools of their own, and its socket's reader, its loop and its writer
// then hand each page on without waking another thread (and the pages' texts
// come from one thread's memory, used again once drawn). The hub takes one: its
// connections share that thread's executor with no strands, and a relayed frame
// goes from socket to socket with none to enter (see runner/hub/server.h). Other
// commands take more, up to 8.
unsigned runtime_threads(const Cli& cli) {
  unsigned hw = std::thread::hardware_concurrency();
  if (std::holds_alternative<History>(cli.cmd) || std::holds_alternative<Hub>(cli.cmd)) return 1;
  return std::holds_alternative<Daemon>(cli.cmd) ? std::clamp(hw, 2u, kDaemonThreads) : std::clamp(hw, 2u, 8u);
}

// With a hint of 1 the thread that wakes for a socket or a pipe runs what it
// woke for itself, and wakes no other thread to take over the waiting (with
// every lock still taken, so a second thread stays safe and still takes the
// work handed in from other threads). The daemon's live events go from the
// agent's pipe to the subscriber's socket on one thread: the wake-up of the
// other, before the read, came on the path of every event; a message the hub
// relays crosses it from socket to socket the same way.
int runtime_hint(const Cli& cli, unsigned threads) {
  return std::holds_alternative<Daemon>(cli.cmd) || std::holds_alternative<Hub>(cli.cmd) ? 1 : static_cast<int>(threads);
}

void write(std::FILE* f, const std::string& s) {
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), f);
}

}  // namespace

int run(int argc, char** argv, const BesideDaemon& beside_daemon, const BeforeCommand& before) {
  const auto& brand = runner::brand::get();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::string out, err;
  auto parsed = parse(args, out, err);
  write(stdout, out);
  write(stderr, err);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  auto& cli = std::get<Cli>(parsed);
  if (before) {
    if (auto r = before(); !r) {
      std::fputs(fmt::format("{}: {:#}\n", brand.cli_name, r.error()).c_str(), stderr);
      return 1;
    }
  }
  // The daemon and the hub log; any other command answers on its own lines.
  if (!std::holds_alternative<Daemon>(cli.cmd) && !std::holds_alternative<Hub>(cli.cmd)) base::log::errors_only();
  unsigned threads = runtime_threads(cli);
  std::shared_ptr<void> beside;
  if (beside_daemon && std::holds_alternative<Daemon>(cli.cmd)) beside = beside_daemon();
  auto r = on_runtime(threads, runtime_hint(cli, threads), [cli = std::move(cli)]() mutable { return execute(std::move(cli)); });
  beside.reset();
  std::fflush(stdout);
  if (!r) {
    std::fputs(fmt::format("{}: {:#}\n", brand.cli_name, r.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace runner::cli
