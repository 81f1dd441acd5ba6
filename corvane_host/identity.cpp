#include "corvane_host/entry.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files/env.h"
#include "base/utf8.h"
#include "product/brand.h"
#include "product/crash.h"
#include "runner/config/env_secrets.h"

#ifndef CORVANE_CRASH_DSN
#define CORVANE_CRASH_DSN ""
#endif

namespace corvane_host {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> running_executable() {
  auto p = base::files::real_path("/proc/self/exe");
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

std::string crash_dsn() {
  if (const char* v = std::getenv("CORVANE_CRASH_DSN")) return v;  // tests and staging builds
  return CORVANE_CRASH_DSN;
}

fs::path effective_home(const runner::brand::Brand& brand) {
  const char* env = std::getenv("TAVIK_HOME");
  if (env && base::utf8::valid(env)) return fs::path(env);
  return brand.home.value_or(fs::path(".tavik"));
}

void exit_with_error(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  product::crash::fatal(message);
  std::exit(1);
}

Identity set_up_identity() {
  // Before anything can start a child or another thread.
  runner::config::take_environment_secrets();
  std::string version = product::own_host_version();
  std::string release = fmt::format("corvane-host@{}", version);
  auto origins = product::host_origins();
  bool dev = product::host_is_dev(false, origins);
  std::string environment = dev ? "dev" : "prod";

  auto exe = running_executable();
  runner::brand::Brand brand = product::host_brand(version, dev, origins);
  fs::path brand_home = *brand.home;
  // One runner home for the daemon, the home preparation, crash files and the power thread.
  fs::path home = effective_home(brand);
  product::crash::init(crash_dsn(), release, environment, home);
  auto prefixes = product::hub_link_prefixes(origins);
  if (auto r = runner::brand::set(std::move(brand)); !r) exit_with_error(fmt::format("corvane-host: {:#}", r.error()));

  return Identity{std::move(version), dev, std::move(exe), std::move(brand_home), std::move(home), std::move(prefixes)};
}

}  // namespace corvane_host
