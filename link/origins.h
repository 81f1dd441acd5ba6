#pragma once
// The normal form of a web origin and the origins that stand for one service.
// Plain text work; any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane_link {

// Trimmed, every trailing "/" removed, the legacy production origin replaced by
// the current one (exact, case-sensitive comparison).
std::string canonical_origin(std::string_view origin);
// The current production origin gives both production origins, current first;
// any other origin its normal form alone.
std::vector<std::string> origin_aliases(std::string_view origin);

// Writes `power.json` in `dir` (owner-only) with `keep_awake_on_ac`.
base::Result<void> set_keep_awake_on_ac(const std::filesystem::path& dir, bool on);

}  // namespace corvane_link
