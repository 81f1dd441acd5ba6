#pragma once
// A zip archive written by libzip, its entries pulled while it is written:
// each entry is a producer called for its next piece until it gives an empty
// one, so nothing is held in memory but the current piece. Entries are
// deflated (level 6), regular files 0644 made on Unix, names UTF-8, all
// stamped with one DOS date and time (1980-01-01 00:00:00 for a time the DOS
// form cannot hold). Producers run in the order their entries were added,
// during `finish`, so an entry may take what earlier ones gathered.
//
// The archive goes to `path`, which must not exist, written through the file
// layer (so tests can fail its writes); `finish` syncs it, and a writer that
// fails or is dropped unfinished removes it.
//
// Thread safety: one writer per thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop-core/telemetry/daily_log.h"

namespace desktop_core::telemetry::diagnostics {

class ZipWriter {
 public:
  // Appends the entry's next piece to `out`; nothing appended ends the entry.
  using Producer = std::function<base::Result<void>(std::string& out)>;

  static base::Result<ZipWriter> create(const std::filesystem::path& path, const UtcTime& mtime, int level = 6);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // An archive not finished is discarded.
  ~ZipWriter();

  base::Result<void> add(std::string_view name, Producer produce);
  // Pulls every entry and writes the archive.
  base::Result<void> finish();

  struct State;

 private:
  explicit ZipWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace desktop_core::telemetry::diagnostics
