#include "tavik/cli/cli.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/version.h"
#include "tavik/brand/brand.h"
#include "tavik/config/config.h"
#include "tavik/agents/driver.h"
#include "tavik/agents/isolation.h"
#include "tavik/agents/processes.h"
#include "tavik/agents/registry.h"
#include "tavik/agents/shellenv.h"
#include "tavik/cli/agents_machine.h"
#include "tavik/config/home.h"
#include "tavik/daemon/daemon.h"
#include "tavik/hub/command.h"
#include "tavik/machine/port.h"
#include "tavik/machine/tool_call.h"
#include "tavik/session/manager.h"
#include "tavik/session/port.h"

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
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { io.run(); });
  std::thread waiter([&] {
    fut.wait();
    work.reset();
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

}  // namespace

int run(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "hub") return tavik::hub::hub_command(argc - 1, argv + 1);
  const auto& brand = tavik::brand::get();
  CLI::App app{brand.display_name};
  app.require_subcommand(0, 1);
  bool version = false;
  app.add_flag("-V,--version", version, "print the version and exit");

  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> token;
  auto* daemon = app.add_subcommand("daemon", "run the local daemon in the foreground");
  daemon->add_option("--port", port, "loopback port (default: the configured one)");
  daemon->add_option("--parent-pid", parent_pid, "stop when this process exits");
  daemon->add_option("--token", token, "local token instead of a fresh one");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help prints and succeeds; every other parse error is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (version) {
    std::printf("%s %s\n", brand.cli_name.c_str(), base::runner_version());
    return 0;
  }
  if (daemon->parsed()) {
    auto r = on_runtime([&]() -> boost::asio::awaitable<base::Result<void>> {
      auto cfg = config::Config::load();
      if (!cfg) co_return std::move(cfg).error();
      daemon::RunOptions opts;
      opts.token = token;
      opts.parent_pid = parent_pid;
      opts.port = port;
      opts.reap_orphans = [] { return agents::reap_orphans(); };
      auto ex = co_await boost::asio::this_coro::executor;
      opts.machine = make_agents_machine(machine::make_machine(ex, base::Clock::system(), machine::tools::make_tools()));
      // The login shell runs once, off the runtime's threads, while the daemon starts.
      agents::shellenv::set_extra_paths(cfg->extra_paths);
      std::thread([] { agents::shellenv::current(); }).detach();
      opts.make_sessions = [](const config::Config& c, boost::asio::any_io_executor ex,
                              std::shared_ptr<base::Clock> clock) {
        session::ManagerOptions mo;
        mo.home = config::home();
        mo.clock = std::move(clock);
        mo.start = agents::start;
        // The agent registry, isolated homes and the login-shell environment behind the catalog.
        mo.catalog.registry = [](const config::Config& c) { return agents::registry(c); };
        mo.catalog.features = [](const agents::AgentDef& d) { return agents::features(d); };
        mo.catalog.home_for = [](const agents::AgentDef& d) -> std::optional<std::string> {
          auto h = agents::isolation::home_for(d);
          return h ? std::optional<std::string>(h->string()) : std::nullopt;
        };
        mo.catalog.home_for_resume = [](const agents::AgentDef& d, const std::string& id) -> std::optional<std::string> {
          auto h = agents::isolation::home_for_resume(d, id);
          return h ? std::optional<std::string>(h->string()) : std::nullopt;
        };
        mo.catalog.has_var = [](const std::string& name) { return agents::shellenv::has_var(name); };
        return session::make_sessions_port(session::Manager::make(c, std::move(mo), std::move(ex)));
      };
      co_return co_await daemon::run(std::move(*cfg), std::move(opts));
    });
    if (!r) {
      std::fputs(fmt::format("{}: {:#}\n", brand.cli_name, r.error()).c_str(), stderr);
      return 1;
    }
    return 0;
  }
  std::fputs(app.help().c_str(), stderr);
  return 2;
}

}  // namespace tavik::cli
