#pragma once
// The entry of corvane-host: the build's identity, crash reporting, the brand,
// the host's own commands (setup, migrate), then the runner's command line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/brand/brand.h"

namespace corvane_host {

// What every program of the host sets up first: the environment's secrets
// taken, the build's identity, crash reporting and the brand.
struct Identity {
  std::string version;
  bool dev = false;
  std::optional<std::filesystem::path> exe;  // this executable, when it can be found
  std::filesystem::path brand_home;
  std::filesystem::path home;  // the runner home of this process
  std::vector<std::string> prefixes;  // the hub link prefixes of the build
};
Identity set_up_identity();

// The crash-report DSN of this build (empty: no crash reporting).
std::string crash_dsn();

// The runner home every part of this process uses once the brand is set:
// `TAVIK_HOME` when set, else the brand's home.
std::filesystem::path effective_home(const runner::brand::Brand& brand);

// "migrate": moves the links, prints one line; a failure ends the process (1).
void run_migrate_command(const std::filesystem::path& home, bool dev, const std::vector<std::string>& prefixes);

// The whole entry; the exit code.
int run_host_main(int argc, char** argv);

// Writes "{message}\n" to standard error, reports it as fatal, exits with 1.
[[noreturn]] void exit_with_error(const std::string& message);

}  // namespace corvane_host
