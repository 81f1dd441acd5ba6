#pragma once
// The watch's probes on Linux: `kill(pid, 0)`, the process table under /proc,
// and app bundles laid out as "<X>.app/Contents/MacOS/<exe>" with their
// "Contents/Info.plist".
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/overlay_logic.h"

namespace updater {

struct BundleInfo {
  std::string identifier;  // CFBundleIdentifier
  std::string executable;  // CFBundleExecutable
};

// The two keys of an XML property list's text; empty when absent. Reads at most
// `kMaxPlistBytes`; a bigger or unreadable file gives none.
inline constexpr size_t kMaxPlistBytes = 1 << 20;
std::optional<BundleInfo> parse_info_plist(std::string_view xml);
std::optional<BundleInfo> read_bundle_info(const std::string& bundle_dir);

// The bundle folder of an executable at "<X>.app/Contents/MacOS/<exe>"; none
// for any other path.
std::optional<std::string> bundle_of_executable(const std::string& exe_path);

// The executable that opening the bundle runs: "Contents/MacOS/" plus its
// CFBundleExecutable, or the bundle's name without ".app" when the list names
// none. None when that name would leave the folder.
std::optional<std::string> bundle_executable(const std::string& bundle_dir);

// Starts the bundle's executable in its own session with only /dev/null as
// its standard descriptors; true when it was started.
bool open_bundle(const std::string& bundle_dir);

class ProcProbes final : public OverlayProbes {
 public:
  // `has_window(pid)`: whether the process shows a window (the shell's X11 check).
  explicit ProcProbes(std::function<bool(int)> has_window, std::string proc_root = "/proc");

  int signal_zero(int pid) override;
  std::vector<RunningApp> running_apps(const std::string& bundle_id) override;
  bool finished_launching(int pid) override;
  std::optional<std::vector<std::string>> process_paths() override;

 private:
  struct Proc {
    int pid;
    std::string exe;
  };
  std::optional<std::vector<Proc>> list() const;
  bool zombie(int pid) const;

  std::function<bool(int)> has_window_;
  std::string proc_root_;
};

}  // namespace updater
