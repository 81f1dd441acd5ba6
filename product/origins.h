#pragma once
// The normal form of a web origin and the origins that stand for one service.
// Plain text work; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runner/brand/brand.h"

namespace product {

// Trimmed, every trailing "/" removed, the legacy production origin replaced by
// the current one (exact, case-sensitive comparison).
std::string canonical_origin(std::string_view origin);
// The current production origin gives both production origins, current first;
// any other origin its normal form alone.
std::vector<std::string> origin_aliases(std::string_view origin);

// The brand the desktop process runs the runner's library code under:
// command "corvane-desktop", display name "Corvane", the host's own bundle
// ids, hubs allowed on every origin that stands for `origin`, and every hub
// default on. Its product is "corvane-desktop-dev" when `home` lies under the
// development product root.
runner::brand::Brand desktop_brand(std::string_view origin, const std::string& version,
                                  const std::filesystem::path& home,
                                  const std::optional<std::filesystem::path>& extra = std::nullopt);

// Writes `power.json` in `dir` (owner-only) with `keep_awake_on_ac`.
base::Result<void> set_keep_awake_on_ac(const std::filesystem::path& dir, bool on);

}  // namespace product
