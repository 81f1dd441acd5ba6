#include "host/entry.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "host/setup.h"
#include "link/brand.h"
#include "link/crash.h"
#include "link/migrate.h"
#include "link/power.h"
#include "tavik/app/hold.h"
#include "tavik/config/env_secrets.h"
#include "tavik/cli/cli.h"

#ifndef CORVANE_HOST_HUB_CHECK
#define CORVANE_HOST_HUB_CHECK 0
#endif
#ifndef CORVANE_CRASH_DSN
#define CORVANE_CRASH_DSN ""
#endif

namespace corvane_host {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path p = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::string crash_dsn() {
  if (const char* v = std::getenv("CORVANE_CRASH_DSN")) return v;  // tests and staging builds
  return CORVANE_CRASH_DSN;
}

fs::path effective_home(const tavik::brand::Brand& brand) {
  const char* env = std::getenv("TAVIK_HOME");
  if (env && base::utf8::valid(env)) return fs::path(env);
  return brand.home.value_or(fs::path(".tavik"));
}

void exit_with_error(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  corvane_link::crash::fatal(message);
  std::exit(1);
}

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
  // Before anything can start a child or another thread.
  tavik::config::take_environment_secrets();
  std::string version = corvane_link::own_host_version();
  std::string release = fmt::format("corvane-host@{}", version);
  auto origins = corvane_link::host_origins();
  bool dev = corvane_link::host_is_dev(false, origins);
  std::string environment = dev ? "dev" : "prod";

  auto exe = running_executable();
  std::optional<fs::path> app_exe;
  if (exe && corvane_link::app_bundle_of(*exe)) app_exe = exe;
  tavik::brand::Brand brand = corvane_link::host_brand(version, dev, origins, app_exe);
#if !CORVANE_HOST_HUB_CHECK
  // Builds without the check link to any hub: the loopback hubs of the
  // end-to-end tests lie under none of the product's hub link prefixes.
  brand.hub_origins.reset();
#endif
  fs::path brand_home = *brand.home;
  // One runner home for the daemon, the home preparation, crash files and the power thread.
  fs::path home = effective_home(brand);
  corvane_link::crash::init(crash_dsn(), release, environment, home);
  auto prefixes = corvane_link::hub_link_prefixes(origins);
  if (auto r = tavik::brand::set(std::move(brand)); !r) exit_with_error(fmt::format("corvane-host: {:#}", r.error()));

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
  // The same home as the daemon's, so the thread finds its daemon.json.
  if (first == "daemon") corvane_link::spawn_power_thread(home);
  int code = tavik::cli::run(argc, argv);
  if (first == "daemon" && code != 0) corvane_link::crash::fatal(fmt::format("corvane-host daemon exited with {}", code));
  return code;
}

}  // namespace corvane_host
