#pragma once
// The start events of the app, from `last_run.json` (the version and build of
// the previous start) and whether an accounts index exists.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop-core/kernel/model/files.h"
#include "desktop-core/kernel/ports/services.h"

namespace desktop_core {

// A missing, unreadable, oversized or damaged file counts as no previous start.
std::optional<LastRun> read_last_run(const std::filesystem::path& file);

// Reads `last_run.json`, writes it again with this start's version and build, and
// records "Application Installed" (no previous start, no accounts index) or
// "Application Updated" (an index without a previous start, or another version or
// build), then "Application Opened". A failed write is logged; it never fails.
void app_started(ports::Telemetry& telemetry, const std::filesystem::path& last_run, const std::string& version,
                 uint64_t build, bool accounts_index_exists);

}  // namespace desktop_core
