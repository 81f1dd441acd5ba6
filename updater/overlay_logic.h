#pragma once
// The overlay's watch, free of any toolkit: every 0.3 s the shell calls
// `tick`, which asks the probes about the old app, the new app and the
// installer and says what the shell should do.
//
// Thread safety: one thread (the shell's main loop) owns the object.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "updater/overlay_config.h"

namespace updater {

struct RunningApp {
  int pid = 0;
  bool terminated = false;
};

// What the watch asks of the system; the Linux answers are in proc_probes.h.
class OverlayProbes {
 public:
  virtual ~OverlayProbes() = default;
  // kill(pid, 0): 0 when the signal could be sent, else its errno.
  virtual int signal_zero(int pid) = 0;
  // Running apps with this bundle identifier, in the system's order.
  virtual std::vector<RunningApp> running_apps(const std::string& bundle_id) = 0;
  // Whether the app has finished launching.
  virtual bool finished_launching(int pid) = 0;
  // Executable paths of the running processes; none when they cannot be listed.
  virtual std::optional<std::vector<std::string>> process_paths() = 0;
};

enum class TickOutcome {
  kContinue,
  kEnterStalled,  // the stalled mode began in this tick
  kTerminate,
};

// The last path component of `app_path`, "Corvane.app" when there is none.
std::string bundle_name_of(const std::string& app_path);
// The installer of that bundle: a path ending in "/ShipIt" inside "<bundle>/".
bool is_installer_path(const std::string& path, const std::string& bundle_name);

class OverlayLogic {
 public:
  OverlayLogic(OverlayConfig config, base::Clock& clock, OverlayProbes& probes);

  TickOutcome tick();

  const OverlayConfig& config() const { return config_; }
  const std::string& app_bundle_name() const { return app_bundle_name_; }
  bool stalled_mode() const { return stalled_mode_; }
  bool old_exited() const { return old_exited_at_.has_value(); }
  bool saw_installer() const { return saw_ship_it_; }

 private:
  using TimePoint = base::Clock::TimePoint;
  static double seconds(base::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }
  // True when the stalled mode begins now.
  bool enter_stalled_mode();

  const OverlayConfig config_;
  const std::string app_bundle_name_;
  base::Clock& clock_;
  OverlayProbes& probes_;
  const TimePoint started_at_;
  std::optional<TimePoint> old_exited_at_;
  std::optional<TimePoint> new_app_first_seen_at_;
  bool saw_ship_it_ = false;
  std::optional<TimePoint> ship_it_gone_at_;
  bool stalled_mode_ = false;
};

}  // namespace updater
