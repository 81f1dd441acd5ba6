#pragma once
// `migration_v2.json`: how far the carry-over of the older app's state has got.
// The reader is tolerant (anything it cannot read fully counts as no marker);
// the writer is crash-safe and private: 0600, synced, renamed into place, the
// folder synced, so a torn marker never makes every step run again.
//
// Thread safety: any thread; concurrent writers never collide, the last rename wins.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/files.h"

namespace desktop_core::migration {

inline constexpr size_t kMarkerLimit = 1 << 20;

std::optional<MigrationMarkerV2> read_marker(const std::filesystem::path& path);
std::string marker_text(const MigrationMarkerV2& marker);
Result<void> write_marker(const std::filesystem::path& path, const MigrationMarkerV2& marker);

}  // namespace desktop_core::migration
