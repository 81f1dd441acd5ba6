#include "desktop-core/storage/damage.h"

#include <cstdio>
#include <system_error>

#include "desktop-core/kernel/log.h"

namespace desktop_core::storage {
namespace fs = std::filesystem;

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

void report_if_damage(DamageState& d, const SqlFailure& f) {
  if (!f.is_damage()) return;
  if (d.reported.exchange(true)) return;
  desktop_core::log(desktop_core::LogLevel::kError, kStoreTarget, "the message store reports damage ({}); it is rebuilt at the next start", f.text);
  if (d.marker) {
    if (FILE* fp = std::fopen(d.marker->c_str(), "wb")) {
      std::fwrite(f.text.data(), 1, f.text.size(), fp);
      std::fclose(fp);
    }
  }
}

bool move_aside(const fs::path& db, std::string_view reason) {
  desktop_core::warn(kStoreTarget, "the message store is damaged ({}): moved aside as {}.corrupt, starting a new one", reason,
                    db.string());
  bool clear = true;
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::path from = path_with_suffix(db, suffix);
    fs::path to = path_with_suffix(db, std::string(".corrupt") + std::string(suffix));
    fs::remove(to, ec);
    fs::rename(from, to, ec);
    if (!ec || suffix.empty()) continue;
    // A log left beside a new database would be replayed into it.
    std::error_code ec2;
    fs::remove(from, ec2);
    if (fs::symlink_status(from, ec2).type() != fs::file_type::not_found) clear = false;
  }
  std::error_code ec;
  fs::remove(path_with_suffix(db, ".rebuild"), ec);
  return clear;
}

}  // namespace desktop_core::storage
