/*
 * Decides on each tick whether the overlay stays, turns to its stalled panel or quits. The checks
 * run in a fixed order: preview time, old app, new app, installer and stall, overall limit; an
 * early return leaves the later ones unasked. Moments noted in one tick are what later ticks
 * measure from.
 */
#include "updater/overlay_logic.h"

#include <cerrno>

namespace updater {

namespace {
constexpr double kOverallLimit = 240.0;
constexpr double kLaunchedFor = 0.5;
constexpr double kSeenFor = 1.8;
}  // namespace

OverlayLogic::OverlayLogic(OverlayConfig config, base::Clock& clock, OverlayProbes& probes)
    : config_(std::move(config)),
      clock_(clock),
      probes_(probes),
      started_at_(clock.now()) {
  // Never signal a pid below 1: kill(0 or -n, 0) names process groups.
  if (config_.oldPid < 1) old_exited_at_ = started_at_;
}

bool OverlayLogic::enter_stalled_mode() {
  if (stalled_mode_) return false;
  stalled_mode_ = true;
  return true;
}

TickOutcome OverlayLogic::tick() {
  const TimePoint now = clock_.now();
  const double elapsed = seconds(now - started_at_);

  if (config_.previewSeconds && elapsed >= *config_.previewSeconds) return TickOutcome::kTerminate;

  if (!old_exited_at_) {
    // A live process or any other failure (EPERM) counts as still running;
    // that includes a pid that another process has taken over.
    if (probes_.signal_zero(config_.oldPid) == ESRCH) old_exited_at_ = now;
    // Returns even when the exit was noted just now, so the new app is first looked for on the
    // next tick.
    return TickOutcome::kContinue;
  }

  for (const RunningApp& app : probes_.running_apps()) {
    if (app.pid == config_.oldPid || app.terminated) continue;
    // Set once and never reset, so another instance under a new pid inherits the count.
    if (!new_app_first_seen_at_) new_app_first_seen_at_ = now;
    const double seen = seconds(now - *new_app_first_seen_at_);
    // With ticks 0.3 s apart, sightings fall at 0, 0.3 and 0.6 s, so the window is first asked
    // about on the third.
    if ((seen >= kLaunchedFor && probes_.finished_launching(app.pid)) || seen >= kSeenFor)
      return TickOutcome::kTerminate;
    return TickOutcome::kContinue;
  }

  const bool installer_running = probes_.installer_running();

  bool stalled_now = false;
  if (installer_running) {
    saw_installer_ = true;
    // A returning installer cancels the count, and its next absence starts a new one.
    installer_gone_at_.reset();
  } else if (!saw_installer_) {
    if (seconds(now - old_exited_at_.value_or(now)) >= config_.stallSeconds) stalled_now = enter_stalled_mode();
  } else if (!installer_gone_at_) {
    installer_gone_at_ = now;
  } else if (seconds(now - *installer_gone_at_) >= config_.installerGoneStallSeconds) {
    stalled_now = enter_stalled_mode();
  }

  if (elapsed >= kOverallLimit) return TickOutcome::kTerminate;
  return stalled_now ? TickOutcome::kEnterStalled : TickOutcome::kContinue;
}

}  // namespace updater
