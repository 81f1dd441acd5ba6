#include "host/entry.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "host/setup.h"
#include "corvane_link/brand.h"
#include "corvane_link/crash.h"
#include "corvane_link/migrate.h"
#include "corvane_link/power.h"
#include "tavik/app/hold.h"
#include "tavik/config/env_secrets.h"
#include "tavik/daemon/daemon.h"
#include "tavik/cli/cli.h"

namespace corvane_host {

namespace fs = std::filesystem;

void run_migrate_command(const fs::path& home, bool dev, const std::vector<std::string>& prefixes) {
  boost::asio::io_context io(1);
  std::optional<base::Result<corvane_link::Outcome>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await corvane_link::run_migrate(home, prefixes, dev)); },
      [](std::exception_ptr) {});
  io.run();
  if (!out) exit_with_error("corvane-host migrate: the run did not finish");
  if (!*out) exit_with_error(fmt::format("corvane-host migrate: {:#}", out->error()));
  std::fputs(((*out)->text() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int run_host_main(int argc, char** argv) {
  auto [version, dev, exe, brand_home, home, prefixes] = set_up_identity();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string first = args.empty() ? "" : args[0];
  if (first == "setup") {
    auto r = run_setup(brand_home, dev, version, exe, std::vector<std::string>(args.begin() + 1, args.end()));
    if (!r) exit_with_error(fmt::format("corvane-host setup: {}", r.error().message()));
    return 0;
  }
  if (first == "migrate") {
    // The legacy home is what TAVIK_HOME names here; the links go to the host's own home.
    run_migrate_command(brand_home, dev, prefixes);
    return 0;
  }
  if (auto code = tavik::app::hold_from_args(argc, argv)) return *code;
  if (auto r = corvane_link::prepare_home(home); !r) exit_with_error(fmt::format("corvane-host: {:#}", r.error()));
  // Only a daemon that runs gets the power thread, and it ends before the
  // process does. The same home as the daemon's, so the thread finds its
  // daemon.json; it asks the daemon of this process directly, not over its socket.
  bool daemon_ran = false;
  int code = tavik::cli::run(argc, argv, [&]() -> std::shared_ptr<void> {
    daemon_ran = true;
    return corvane_link::spawn_power_thread(home, tavik::daemon::call_in_process);
  });
  if (daemon_ran && code != 0) corvane_link::crash::fatal(fmt::format("corvane-host daemon exited with {}", code));
  return code;
}

}  // namespace corvane_host
