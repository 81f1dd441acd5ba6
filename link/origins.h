#pragma once
// The normal form of a web origin and the origins that stand for one service.
// Plain text work; any thread.
#include <string>
#include <string_view>
#include <vector>

namespace corvane_link {

// Trimmed, every trailing "/" removed, the legacy production origin replaced by
// the current one (exact, case-sensitive comparison).
std::string canonical_origin(std::string_view origin);
// The current production origin gives both production origins, current first;
// any other origin its normal form alone.
std::vector<std::string> origin_aliases(std::string_view origin);

}  // namespace corvane_link
