#include "desktop-core/migration/marker.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/files/atomic_write.h"
#include "base/files/read_file.h"
#include "base/json/json.h"
#include "base/utf8.h"

namespace desktop_core::migration {

namespace fs = std::filesystem;

namespace {

Error failure(const char* code, std::string message) {
  return Error::with_category(ErrorCategory::kInternal, code, std::move(message), false);
}

std::error_code make_dirs(const fs::path& dir) {
  fs::path acc;
  for (const auto& part : dir) {
    acc /= part;
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

std::optional<MigrationMarkerV2> read_marker(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMarkerLimit) return std::nullopt;
  auto text = base::files::read_file(path);
  if (!text || !base::utf8::valid(*text)) return std::nullopt;
  // One JSON object: the kit would also take a record in array form.
  std::string_view body = base::utf8::trim_start(*text);
  if (body.empty() || body.front() != '{') return std::nullopt;
  auto marker = base::json::read_text<MigrationMarkerV2>(*text);
  if (!marker) return std::nullopt;
  MigrationMarkerV2 m = std::move(*marker);
  if (m.imported_window_state && m.imported_window_state->is_null()) m.imported_window_state.reset();
  return m;
}

std::string marker_text(const MigrationMarkerV2& marker) { return base::json::to_pretty(marker); }

Result<void> write_marker(const fs::path& path, const MigrationMarkerV2& marker) {
  if (path.has_parent_path()) {
    if (auto ec = make_dirs(path.parent_path())) return failure("migration_dir_failed", ec.message());
  }
  std::string text;
  try {
    text = marker_text(marker);
  } catch (const std::exception& e) {
    return failure("migration_serialize_failed", e.what());
  }
  if (auto w = base::files::write_atomic(path, text, 0600); !w.ok()) {
    const base::files::WriteFailure* f = &w.error();
    const char* code =
        f->step == base::files::WriteFailure::Step::rename ? "migration_rename_failed" : "migration_write_failed";
    return failure(code, f->error.message());
  }
  return {};
}

uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace desktop_core::migration
