#include "corvane_host/entry.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "corvane_host/setup.h"
#include "product/brand.h"
#include "product/crash.h"
#include "product/migrate.h"
#include "product/power.h"
#include "runner/app/hold.h"
#include "runner/config/env_secrets.h"
#include "runner/daemon/daemon.h"
#include "runner/machine/command_frame.h"
#include "runner/cli/cli.h"

namespace corvane_host {

namespace fs = std::filesystem;

void run_migrate_command(const fs::path& home, bool dev, const std::vector<std::string>& prefixes) {
  boost::asio::io_context io(1);
  std::optional<base::Result<product::Outcome>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await product::run_migrate(home, prefixes, dev)); },
      [](std::exception_ptr) {});
  io.run();
  if (!out) exit_with_error("corvane-host migrate: the run did not finish");
  if (!*out) exit_with_error(fmt::format("corvane-host migrate: {:#}", out->error()));
  std::fputs(((*out)->text() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The host's own commands beside the runner's tree, and their help texts.
constexpr const char* kSetupHelp =
    "Install or update the host from this copy into the host home, link bin/corvane-host to it,\n"
    "migrate, restart its service and, with a hub and a pairing code, link to that hub\n\n"
    "Usage: corvane-host setup [OPTIONS]\n\n"
    "Options:\n"
    "      --hub <URL>     The hub to link to (with --code)\n"
    "      --code <CODE>   The hub's one-time pairing code (with --hub)\n"
    "      --rename        Move an installed app of the old name to the current one\n"
    "  -h, --help          Print help\n";
constexpr const char* kMigrateHelp =
    "Move the hub links of the legacy agent-runner home into the host's own configuration,\n"
    "and clean up legacy session records\n\n"
    "Usage: corvane-host migrate\n\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// `--help` anywhere prints the help; a word `allowed` does not know is a usage
// error (exit 2) before anything runs. None: go on.
std::optional<int> host_usage(const char* name, const char* help, const std::vector<std::string>& args,
                              bool (*allowed)(const std::vector<std::string>&, size_t&)) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(help, stdout);
      return 0;
    }
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (allowed && allowed(args, i)) continue;
    std::fputs(fmt::format("error: unexpected argument '{}' found\n\nUsage: corvane-host {}{}\n\n"
                           "For more information, try '--help'.\n",
                           args[i], name, " [OPTIONS]")
                   .c_str(),
               stderr);
    return 2;
  }
  return std::nullopt;
}

bool setup_word(const std::vector<std::string>& args, size_t& i) {
  if (args[i] == "--rename") return true;
  if ((args[i] != "--hub" && args[i] != "--code") || i + 1 >= args.size()) return false;
  ++i;  // its value
  return true;
}

// Words after migrate are passed over, as they always were; an option it does not know is refused.
bool migrate_word(const std::vector<std::string>& args, size_t& i) { return !args[i].starts_with("-"); }

int run_host_main(int argc, char** argv) {
  // A confined agent's every command starts here: nothing of the daemon's is needed.
  if (argc >= 2 && std::string_view(argv[1]) == runner::machine::command_frame::kMode)
    return runner::machine::command_frame::run(std::vector<std::string>(argv + 2, argv + argc));
  auto [version, dev, exe, brand_home, home, prefixes] = set_up_identity();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string first = args.empty() ? "" : args[0];
  if (first == "setup") {
    if (auto code = host_usage("setup", kSetupHelp, args, setup_word)) return *code;
    auto r = run_setup(brand_home, dev, version, exe, std::vector<std::string>(args.begin() + 1, args.end()));
    if (!r) exit_with_error(fmt::format("corvane-host setup: {}", r.error().message()));
    return 0;
  }
  if (first == "migrate") {
    if (auto code = host_usage("migrate", kMigrateHelp, args, migrate_word)) return *code;
    // The legacy home is what TAVIK_HOME names here; the links go to the host's own home.
    run_migrate_command(brand_home, dev, prefixes);
    return 0;
  }
  if (auto code = runner::app::hold_from_args(argc, argv)) return *code;
  // Only a daemon that runs gets the power thread, and it ends before the
  // process does. The same home as the daemon's, so the thread finds its
  // daemon.json; it asks the daemon of this process directly, not over its socket.
  bool daemon_ran = false;
  int code = runner::cli::run(
      argc, argv,
      [&]() -> std::shared_ptr<void> {
        daemon_ran = true;
        return product::spawn_power_thread(home, runner::daemon::call_in_process);
      },
      // Only a command that runs prepares the home: `--help` leaves an empty one empty.
      [&]() -> base::Result<void> {
        if (auto r = product::prepare_home(home); !r) exit_with_error(fmt::format("corvane-host: {:#}", r.error()));
        return {};
      });
  if (daemon_ran && code != 0) product::crash::fatal(fmt::format("corvane-host daemon exited with {}", code));
  return code;
}

}  // namespace corvane_host
