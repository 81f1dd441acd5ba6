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
  // Running instances of the app, in the system's order.
  virtual std::vector<RunningApp> running_apps() = 0;
  // Whether the app has finished launching.
  virtual bool finished_launching(int pid) = 0;
  // Whether the app's installer runs; false too when that cannot be told.
  virtual bool installer_running() = 0;
};

enum class TickOutcome {
  kContinue,
  kEnterStalled,  // the stalled mode began in this tick
  kTerminate,
};

class OverlayLogic {
 public:
  OverlayLogic(OverlayConfig config, base::Clock& clock, OverlayProbes& probes);

  TickOutcome tick();

  const OverlayConfig& config() const { return config_; }
  bool stalled_mode() const { return stalled_mode_; }
  bool old_exited() const { return old_exited_at_.has_value(); }
  bool saw_installer() const { return saw_installer_; }

 private:
  using TimePoint = base::Clock::TimePoint;
  static double seconds(base::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }
  // True when the stalled mode begins now.
  bool enter_stalled_mode();

  const OverlayConfig config_;
  base::Clock& clock_;
  OverlayProbes& probes_;
  const TimePoint started_at_;
  std::optional<TimePoint> old_exited_at_;
  std::optional<TimePoint> new_app_first_seen_at_;
  bool saw_installer_ = false;
  std::optional<TimePoint> installer_gone_at_;
  bool stalled_mode_ = false;
};

}  // namespace updater
