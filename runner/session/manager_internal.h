#pragma once
// What the manager's own files share (manager.cpp, create.cpp).
#include <cstdint>
#include <optional>
#include <string>

namespace runner::session {

// Numbers reserved per store of the mark: one extra write of sessions.json per
// this many events of a session, and a jump of at most this many after a
// restart (numbers may have gaps; they are never given twice).
inline constexpr uint64_t kSeqBlock = 16384;

// A session's folder: the home when none is given, a leading `~` as the home.
std::string expand_cwd(const std::optional<std::string>& cwd);

}  // namespace runner::session
