#pragma once
// Damage of the store file: reported once per run with a marker beside the
// database, and answered at the next open by moving the files aside.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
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
// file (a marker that cannot be written is a warning). Safe from many threads at once.
void report_if_damage(DamageState& d, const SqlFailure& f);

// Renames the database and its "-wal" and "-shm" files to ".corrupt" names
// and then removes the marker. A companion that cannot be renamed is removed,
// so a new database never replays an old log. Fails, keeping the marker, when
// the database or a companion stays in place.
base::Result<void> move_aside(const std::filesystem::path& db, std::string_view reason);

// What a damaged store still held of the person's own data (the outbox, its
// claimed server ids, the drafts), read before it is moved aside and written
// into the new one. A row that fails to read is counted, never guessed.
struct CarriedTable {
  using Cell = std::variant<std::monostate, int64_t, std::string>;
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  size_t lost = 0;  // rows the file names (or may hold) that did not read
  bool complete = true;  // false when the table could not be walked to its end
};
struct Carried {
  std::vector<CarriedTable> tables;
  const CarriedTable* find(std::string_view table) const;
};

// What the new store holds of the old one's rows: the answer a window is given.
struct CarryReport {
  size_t outbox_carried = 0;
  size_t outbox_lost = 0;
  size_t drafts_carried = 0;
  size_t drafts_lost = 0;
  // False when a table could not be read to its end: more may have been lost.
  bool complete = true;
};

// Blocking. Reads the rows that still read from the file at `db` (never
// writing to it); an unreadable file gives empty tables marked incomplete.
Carried read_carried(const std::filesystem::path& db);
// Blocking. Writes `carried` into a freshly made store in one transaction;
// throws SqlFailure.
void write_carried(Connection& writer, const Carried& carried);
CarryReport carry_report(const Carried& carried);

}  // namespace desktop_core::storage
