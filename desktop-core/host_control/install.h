#pragma once
// Installing and updating the host that the desktop app carries.
//
// The package lays the host out in its bin directory beside the module's and
// ships the host's SHA-256 in `corvane-host.sha256` beside the module. The
// carried host is checked against that checksum before anything of it runs, so
// a tampered copy never gets as far as printing its version. Every child has a
// time limit; past it the child gets SIGTERM, then SIGKILL after a grace
// period, and is always reaped.
//
// Thread safety: plain functions; `update_host` is meant to run under the
// controller's install lock, on a thread that may block.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop-core/kernel/error.h"
#include "product/brand.h"

namespace desktop_core::host_control {

struct ChildOutput {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out, err;
};

struct ChildLimits {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds grace = std::chrono::seconds(2);
  std::size_t max_bytes = 1u << 20;  // each of out and err; the rest is read and dropped
};

// None when the child cannot start or outlives its limit (it is then
// terminated and reaped). Standard input is the null device; the child holds
// no descriptor of ours beyond its three.
std::optional<ChildOutput> run_with_timeout(const std::filesystem::path& program,
                                            const std::vector<std::string>& args, ChildLimits limits);

// The platform's tools and places.
struct PlatformTools {
  // Showing a file: the session's file manager asked over D-Bus (ShowItems of
  // org.freedesktop.FileManager1), else its folder handed to the desktop's opener.
  std::filesystem::path dbus_send = "/usr/bin/dbus-send";
  std::filesystem::path folder_opener = "/usr/bin/xdg-open";
  // Where a package puts the host and its checksum, from the module's own place.
  std::filesystem::path packaged_host, packaged_checksum;
  std::filesystem::path home;            // the host home
  bool dev = false;  // the desktop's stage: `setup --rename`
  std::chrono::milliseconds tool_limit = std::chrono::seconds(15);
  std::chrono::milliseconds setup_limit = std::chrono::seconds(120);
};

// The host the desktop carries, when the package laid it out, and the file
// that holds its checksum.
struct CarriedHost {
  std::filesystem::path exe;
  std::filesystem::path checksum;
};
std::optional<CarriedHost> carried_host(const PlatformTools& t);
std::optional<std::filesystem::path> carried_host_executable(const PlatformTools& t);
// The file named `checksum` holds the lower-case SHA-256 of `exe` as its first
// word (the `sha256sum` form). A missing, unreadable or malformed checksum file
// is an error; a mismatch is false.
Result<bool> matches_checksum(const std::filesystem::path& exe, const std::filesystem::path& checksum);
// The version `--version` prints, or none.
std::optional<product::HostVersion> read_version(const std::filesystem::path& exe, const PlatformTools& t);

enum class InstallOutcome { kUnchanged, kInstalled, kDeferred };

struct UpdateResult {
  InstallOutcome outcome = InstallOutcome::kUnchanged;
  std::vector<std::string> warnings;  // already logged; kept for the caller and tests
};

// One update step: `busy` is the daemon's answer, taken by the caller.
Result<UpdateResult> update_host(const PlatformTools& t, bool force, bool busy);

}  // namespace desktop_core::host_control
