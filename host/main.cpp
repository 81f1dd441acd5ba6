// corvane-host: the per-user daemon and command-line tool.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/version.h"
#include "tavik/brand/brand.h"
#include "tavik/cli/cli.h"

namespace {

std::filesystem::path user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// The host's identity; the runner reads it everywhere, so it goes in first.
tavik::brand::Brand host_brand() {
  tavik::brand::Brand b;
  b.cli_name = "corvane-host";
  b.display_name = "Corvane Host";
  b.service_label = "com.corvane.host";
  b.systemd_unit = "corvane-host.service";
  b.home = user_home() / ".corvane" / "host";
  b.product = tavik::brand::Product{"corvane-host", base::runner_version()};
  b.isolated_agents = true;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto r = tavik::brand::set(host_brand()); !r) {
    std::fputs(fmt::format("corvane-host: {:#}\n", r.error()).c_str(), stderr);
    return 1;
  }
  return tavik::cli::run(argc, argv);
}
