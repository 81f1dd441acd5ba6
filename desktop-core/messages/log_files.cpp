/*
 * Filters one directory listing by name first and by file type second, so a file's details are
 * read just for names that already fit.
 */
#include "desktop-core/messages/log_files.h"

#include <string>

#include "base/files/env.h"
#include "base/utf8.h"

namespace desktop_core::messages {

namespace {

constexpr std::string_view kPrefix = "corvane-";
constexpr std::string_view kSuffix = ".log";

bool log_name(const std::string& name) {
  if (!base::utf8::valid(name)) return false;
  // The length test must come first: the suffix position is an unsigned subtraction that would
  // wrap for a short name, and prefix and suffix may not share bytes. "corvane-.log", 12 bytes, is
  // the shortest name accepted.
  return name.size() >= kPrefix.size() + kSuffix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

std::vector<LogFile> log_files_in(const std::filesystem::path& dir) {
  std::vector<LogFile> out;
  auto names = base::files::list_directory(dir);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    if (!log_name(name)) continue;
    auto info = base::files::file_info(dir / name, false);
    if (!info.ok() || info->type != base::files::FileType::regular) continue;
    out.push_back({dir / name, std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                   std::chrono::system_clock::duration>(std::chrono::nanoseconds(info->mtime_ns)))});
  }
  return out;
}

}  // namespace desktop_core::messages
