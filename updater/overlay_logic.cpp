#include "updater/overlay_logic.h"

#include <cerrno>
#include <filesystem>

namespace updater {

namespace {
constexpr double kOverallLimit = 240.0;
constexpr double kLaunchedFor = 0.5;
constexpr double kSeenFor = 1.8;
}  // namespace

std::string bundle_name_of(const std::string& app_path) {
  // "/x/Other.app/" names Other.app, as a file URL's last component does.
  std::string_view trimmed = app_path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string name = std::filesystem::path(trimmed).filename().string();
  return name.empty() ? "Corvane.app" : name;
}

bool is_installer_path(const std::string& path, const std::string& bundle_name) {
  constexpr std::string_view kTail = "/ShipIt";
  if (path.size() < kTail.size() || path.compare(path.size() - kTail.size(), kTail.size(), kTail) != 0) return false;
  return path.find(bundle_name + "/") != std::string::npos;
}

OverlayLogic::OverlayLogic(OverlayConfig config, base::Clock& clock, OverlayProbes& probes)
    : config_(std::move(config)),
      app_bundle_name_(bundle_name_of(config_.appPath)),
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
    return TickOutcome::kContinue;
  }

  for (const RunningApp& app : probes_.running_apps(config_.bundleId)) {
    if (app.pid == config_.oldPid || app.terminated) continue;
    if (!new_app_first_seen_at_) new_app_first_seen_at_ = now;
    const double seen = seconds(now - *new_app_first_seen_at_);
    if ((seen >= kLaunchedFor && probes_.finished_launching(app.pid)) || seen >= kSeenFor)
      return TickOutcome::kTerminate;
    return TickOutcome::kContinue;
  }

  bool installer_running = false;
  if (auto paths = probes_.process_paths()) {
    for (const std::string& p : *paths) {
      if (is_installer_path(p, app_bundle_name_)) {
        installer_running = true;
        break;
      }
    }
  }

  bool stalled_now = false;
  if (installer_running) {
    saw_ship_it_ = true;
    ship_it_gone_at_.reset();
  } else if (!saw_ship_it_) {
    if (seconds(now - old_exited_at_.value_or(now)) >= config_.stallSeconds) stalled_now = enter_stalled_mode();
  } else if (!ship_it_gone_at_) {
    ship_it_gone_at_ = now;
  } else if (seconds(now - *ship_it_gone_at_) >= config_.installerGoneStallSeconds) {
    stalled_now = enter_stalled_mode();
  }

  if (elapsed >= kOverallLimit) return TickOutcome::kTerminate;
  return stalled_now ? TickOutcome::kEnterStalled : TickOutcome::kContinue;
}

}  // namespace updater
