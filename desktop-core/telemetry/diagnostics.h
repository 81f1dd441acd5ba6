#pragma once
// The diagnostics archive: a zip with the app's description, every daily log,
// the tail of the host daemon's log and the recent error lines, each line
// redacted. Written beside the destination and renamed over it at the end, so
// a failed export leaves whatever was there before untouched.
//
// Thread safety: blocking file work; run one export on a worker thread.
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop-core/kernel/client_context.h"

namespace desktop_core::telemetry::diagnostics {

inline constexpr uint64_t kHostLogTail = 5'242'880;

// The machine word this build runs on ("x86_64", "arm64").
std::string_view build_arch();

// The diagnostics archive at `dest`, stamped with `wall_ms` (the core's clock).
base::Result<void> write_zip(const std::filesystem::path& dest, const std::filesystem::path& log_folder,
                             const std::optional<std::filesystem::path>& host_log, const ClientContext& client,
                             int64_t wall_ms);

}  // namespace desktop_core::telemetry::diagnostics
