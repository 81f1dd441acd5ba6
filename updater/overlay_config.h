#pragma once
// The overlay's options: everything it knows comes from its command line.
//
// Parsing never fails: an unknown key is skipped with its value, a value that
// does not read leaves the field at its "none" form (0 for the pid, no preview).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater {

struct OverlayConfig {
  std::string bundleId = CORVANE_DESKTOP_BUNDLE_ID;  // a setting of the build
  // Below 1: the old app is already gone.
  int32_t oldPid = 0;
  // The app Reopen opens and the watch looks for: its desktop entry or its
  // executable; empty: the entry named after `bundleId` (see linux_app.h).
  std::string appPath;
  std::string title = "Updating Corvane";
  std::string body = "Verifying signature and installing update. Usually takes 20\u201350 seconds.";
  std::string stalledBody = "Installation finished or took longer than expected. Click below to open Corvane.";
  std::string reopenLabel = "Open Corvane";
  std::string closeLabel = "Hide";
  // Quit after this many seconds whatever happens.
  std::optional<double> previewSeconds;
  // The stalled panel shows this long after the old app quit when no installer
  // ran, or this long after the installer ended. A value that does not read as
  // a number of seconds, or is negative, keeps the default.
  double stallSeconds = 15.0;
  double installerGoneStallSeconds = 3.0;
};

// `args[0]` is the program name; then key/value pairs.
OverlayConfig parse_overlay_config(const std::vector<std::string>& args);
OverlayConfig parse_overlay_config(int argc, const char* const* argv);

// The value readers, exposed for their tables of bad values.
int32_t parse_pid(const std::string& text);                    // 0 when it does not read
std::optional<double> parse_seconds(const std::string& text);  // none when it does not read

}  // namespace updater
