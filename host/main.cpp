// corvane-host: the per-user daemon and command-line tool.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/home.h"
#include "base/version.h"
#include "tavik/app/hold.h"
#include "tavik/brand/brand.h"
#include "tavik/cli/cli.h"

namespace {

// The host's identity; the runner reads it everywhere, so it goes in first.
tavik::brand::Brand host_brand() {
  tavik::brand::Brand b;
  b.cli_name = "corvane-host";
  b.display_name = "Corvane Host";
  b.service_label = "com.corvane.host";
  b.systemd_unit = "corvane-host.service";
  b.home = base::user_home().value_or(".") / ".corvane" / "host";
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
  // The hidden modes run before the command line; they need the brand for the runner home.
  if (auto code = tavik::app::hold_from_args(argc, argv)) return *code;
  return tavik::cli::run(argc, argv);
}
