#pragma once
// `corvane-host setup`: installs or updates the host from the running
// executable into the runner home's bin/corvane-host, and has the installed copy migrate, restart its service and, with a hub and
// a pairing code, link to that hub. Every step about the installed host runs
// the installed executable as a child, with a bounded wait. Main thread only.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {
class Clock;
}

namespace corvane_host {

struct SetupOptions {
  std::optional<std::string> hub, code;
  bool rename = false;  // the development desktop's; the host's names follow its own build
};
base::Result<SetupOptions> parse_setup_options(const std::vector<std::string>& args);

// The bounds of the installed host's commands and of the pauses between tries.
struct SetupTimes {
  std::chrono::milliseconds quick{15000};   // --version, status, stop, disconnect
  std::chrono::milliseconds slow{120000};   // migrate, service, connect
  std::chrono::milliseconds retry{2000};    // between service install attempts
  base::Clock* clock = nullptr;             // the pauses pass on it; null: the system clock
};

// `is_newer_version`: both parse as host versions and `a` is greater.
bool is_newer_version(const std::string& a, const std::string& b);

// Errors are the texts the entry prints after "corvane-host setup: ".
base::Result<void> run_setup(const std::filesystem::path& home, bool dev, const std::string& version,
                             const std::optional<std::filesystem::path>& running_exe,
                             const std::vector<std::string>& args, const SetupTimes& times = {});

}  // namespace corvane_host
