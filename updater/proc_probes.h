#pragma once
// The watch's probes on Linux: `kill(pid, 0)`, and the process table under
// /proc read for the app of a Linux install (see linux_app.h) and its
// installer.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/linux_app.h"
#include "updater/overlay_logic.h"

namespace updater {

class ProcProbes final : public OverlayProbes {
 public:
  // `app`: none when it could not be found (no app is then ever seen running);
  // `has_window(pid)`: whether the process shows a window (the shell's X11 check).
  ProcProbes(std::optional<LinuxApp> app, std::function<bool(int)> has_window, std::string proc_root = "/proc");

  int signal_zero(int pid) override;
  // The processes running the file the app's executable path holds now (an
  // upgrade's new program, never the replaced one), less those started by
  // another such process (an app's own helpers).
  std::vector<RunningApp> running_apps() override;
  bool finished_launching(int pid) override;
  // A dpkg run naming the app's package (its name and arguments are readable
  // for another user's process, its executable is not).
  bool installer_running() override;

 private:
  struct Proc {
    int pid = 0;
    int ppid = 0;
    char state = '?';
    std::string name;
  };
  std::optional<std::vector<Proc>> list() const;
  // The file a process runs, as device and inode; none when unreadable.
  std::optional<std::pair<dev_t, ino_t>> running_file(int pid) const;

  std::optional<LinuxApp> app_;
  std::function<bool(int)> has_window_;
  std::string proc_root_;
};

}  // namespace updater
