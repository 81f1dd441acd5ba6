#pragma once
// A damaged write-ahead log, found before SQLite opens the store. SQLite
// stops reading its log at the first frame whose checksum fails (and ignores
// a log whose header fails): every commit from there on is dropped without a
// word, the person's unsent messages and drafts among them. Frames of an
// older generation of the log (other salts) are no damage: SQLite wrote over
// the start of the log since. Nor is a broken last frame that the log's index
// (its -shm file) does not count as committed: a writer killed between a
// frame's header and its page leaves one, and no commit of it was answered.
//
// A damaged log is copied with its frames' checksums made again, so the rows
// its pages still hold can be read out of the copy for the rebuild.
#include <filesystem>
#include <optional>
#include <string>

namespace desktop_core::storage {

struct WalSalvage {
  std::filesystem::path copy;  // a database with its log beside it, to read and then remove
  std::string reason;          // what was wrong, for the log
  bool complete = true;        // false when frames were cut short and could not be read
};

// None when `db` has no log, or its log reads whole (or cannot be judged: no
// database header, or a log past the size bound), and when no copy can be made.
std::optional<WalSalvage> salvage_damaged_wal(const std::filesystem::path& db);

// Removes the copy and its companions.
void remove_salvage(const WalSalvage& s);

}  // namespace desktop_core::storage
