/*
 * Loads and saves the carry-over's progress marker. Reading folds an unreadable file, bad text and
 * JSON of the wrong shape into one answer, no marker, from which the run starts afresh. Writing
 * makes the folder, builds the whole text and only then replaces the file, and its error code
 * tells which of these stages failed.
 */
#include "desktop-core/migration/marker.h"

#include <system_error>

#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/json/json.h"
#include "base/utf8.h"

namespace desktop_core::migration {

namespace fs = std::filesystem;

namespace {

Error failure(const char* code, std::string message) {
  return Error::with_category(ErrorCategory::kInternal, code, std::move(message), false);
}

}  // namespace

std::optional<MigrationMarkerV2> read_marker(const fs::path& path) {
  // A FIFO or a folder in its place is no marker, and is never waited on.
  auto text = base::files::read_stored_file(path, kMarkerLimit);
  if (!text || !base::utf8::valid(*text)) return std::nullopt;
  // One JSON object: the kit would also take a record in array form.
  std::string_view body = base::utf8::trim_start(*text);
  if (body.empty() || body.front() != '{') return std::nullopt;
  auto marker = base::json::read_text<MigrationMarkerV2>(*text);
  if (!marker) return std::nullopt;
  MigrationMarkerV2 m = std::move(*marker);
  // A JSON null becomes no value, so a caller has a single test for a missing window state.
  if (m.imported_window_state && m.imported_window_state->is_null()) m.imported_window_state.reset();
  return m;
}

std::string marker_text(const MigrationMarkerV2& marker) { return base::json::to_pretty(marker); }

Result<void> write_marker(const fs::path& path, const MigrationMarkerV2& marker) {
  if (path.has_parent_path()) {
    if (auto made = base::files::make_dirs(path.parent_path(), 0700); !made.ok())
      return failure("migration_dir_failed", std::generic_category().message(made.error().os_error()));
  }
  std::string text;
  // Serialising may throw; caught here, it becomes an ordinary error result, and the stored marker
  // has not been touched yet.
  try {
    text = marker_text(marker);
  } catch (const std::exception& e) {
    return failure("migration_serialize_failed", e.what());
  }
  if (auto w = base::files::write_atomic(path, text, 0600); !w.ok()) {
    const base::files::WriteFailure* f = &w.error();
    // A failed rename gets its own code, apart from the earlier stages of the write.
    const char* code =
        f->step == base::files::WriteFailure::Step::rename ? "migration_rename_failed" : "migration_write_failed";
    return failure(code, f->error.message());
  }
  return {};
}

}  // namespace desktop_core::migration
