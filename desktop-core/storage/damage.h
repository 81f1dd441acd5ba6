#pragma once
// Damage of the store file: reported once per run with a marker beside the
// database, and answered at the next open by moving the files aside.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-core/storage/sqlite.h"

namespace desktop_core::storage {

inline constexpr std::string_view kStoreTarget = "desktop_core::storage";

struct DamageState {
  std::optional<std::filesystem::path> marker;  // absent for the in-memory store
  std::atomic<bool> reported{false};
};

// `path` with `suffix` appended to its last component: db.sqlite + ".rebuild".
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// On the first damage failure of the store: one error log line and the marker
// file (failures to write it are ignored). Safe from many threads at once.
void report_if_damage(DamageState& d, const SqlFailure& f);

// Renames the database and its "-wal" and "-shm" files to ".corrupt" names
// and removes the marker. A companion that cannot be renamed is removed, so a
// new database never replays an old log; false when one stays in place.
bool move_aside(const std::filesystem::path& db, std::string_view reason);

}  // namespace desktop_core::storage
