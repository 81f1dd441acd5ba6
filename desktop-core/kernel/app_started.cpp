#include "desktop-core/kernel/app_started.h"

#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/json/json.h"
#include "desktop-core/kernel/log.h"

namespace desktop_core {

namespace {
constexpr size_t kMaxLastRunBytes = 64 * 1024;
}

std::optional<LastRun> read_last_run(const std::filesystem::path& file) {
  auto text = base::files::read_file(file.string(), kMaxLastRunBytes);
  if (!text) return std::nullopt;
  auto r = base::json::read_text<LastRun>(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

void app_started(ports::Telemetry& telemetry, const std::filesystem::path& file, const std::string& version,
                 uint64_t build, bool accounts_index_exists) {
  auto previous = read_last_run(file);
  (void)base::files::make_dirs(file.parent_path());
  if (!base::files::write_atomic(file, base::json::to_pretty(LastRun{version, build}), 0600).ok())
    warn("desktop_core::telemetry", "writing {} failed", file.filename().string());

  if (!previous) {
    telemetry.capture(accounts_index_exists ? "Application Updated" : "Application Installed",
                      nlohmann::json{{"version", version}, {"build", build}});
  } else if (previous->version != version || previous->build != build) {
    telemetry.capture("Application Updated", nlohmann::json{{"version", version},
                                                            {"build", build},
                                                            {"previous_version", previous->version},
                                                            {"previous_build", previous->build}});
  }
  telemetry.capture("Application Opened",
                    nlohmann::json{{"version", version}, {"build", build}, {"from_background", false}});
}

}  // namespace desktop_core
