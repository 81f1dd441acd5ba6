#pragma once
// Installing and updating the host that the desktop app carries.
//
// The carried copy is checked before anything of it runs, so a tampered copy
// never gets as far as printing its version. A package lays the host out in
// its bin directory beside the module's and ships the host's SHA-256 in
// `corvane-host.sha256` beside the module: the host must match it. A carried
// app bundle must satisfy the installed host's designated requirement (or,
// with no host installed, the desktop app's own). Every child has a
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
#include "corvane_link/brand.h"

namespace desktop_core::host {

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
  std::filesystem::path codesign = "/usr/bin/codesign";
  std::filesystem::path opener = "/usr/bin/open";
  std::filesystem::path app_executable;  // the running desktop app
  // Where a package puts the host and its checksum, from the module's own place.
  std::filesystem::path packaged_host, packaged_checksum;
  std::filesystem::path home;            // the host home
  bool dev = false;  // the desktop's stage: `setup --rename`
  // The installed host's names ("Corvane Host Dev.app" or "Corvane Host.app")
  // follow the carried host's build; unset, the stage's.
  std::optional<bool> host_dev;
  std::chrono::milliseconds tool_limit = std::chrono::seconds(15);
  std::chrono::milliseconds setup_limit = std::chrono::seconds(120);
};

// The host the desktop carries: the packaged one when the package laid it out,
// else "Contents/Helpers/Corvane Host.app/Contents/MacOS/corvane-host" of the app.
struct CarriedHost {
  std::filesystem::path exe;
  std::optional<std::filesystem::path> checksum;  // the packaged host's
};
std::optional<CarriedHost> carried_host(const PlatformTools& t);
std::optional<std::filesystem::path> carried_host_executable(const PlatformTools& t);
// The file named `checksum` holds the lower-case SHA-256 of `exe` as its first
// word (the `sha256sum` form). A missing, unreadable or malformed checksum file
// is an error; a mismatch is false.
Result<bool> matches_checksum(const std::filesystem::path& exe, const std::filesystem::path& checksum);
// The version `--version` prints, or none.
std::optional<corvane_link::HostVersion> read_version(const std::filesystem::path& exe, const PlatformTools& t);
// The text after "designated => " of `codesign -d -r-`, or none.
std::optional<std::string> designated_requirement(const std::filesystem::path& bundle, const PlatformTools& t);
// `codesign --verify -R=<requirement>` on the bundle ended with status 0.
bool satisfies(const std::filesystem::path& bundle, const std::string& requirement, const PlatformTools& t);

enum class InstallOutcome { kUnchanged, kInstalled, kDeferred };

struct UpdateResult {
  InstallOutcome outcome = InstallOutcome::kUnchanged;
  std::vector<std::string> warnings;  // already logged; kept for the caller and tests
};

// One update step: `busy` is the daemon's answer, taken by the caller.
Result<UpdateResult> update_host(const PlatformTools& t, bool force, bool busy);

}  // namespace desktop_core::host
