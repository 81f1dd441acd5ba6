#include "desktop-core/messages/log_files.h"

#include <sys/stat.h>

#include <string>

#include "base/utf8.h"

namespace desktop_core::messages {

namespace {

constexpr std::string_view kPrefix = "corvane-";
constexpr std::string_view kSuffix = ".log";

bool log_name(const std::string& name) {
  if (!base::utf8::valid(name)) return false;
  return name.size() >= kPrefix.size() + kSuffix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

std::optional<LogFile> next_log_file(std::filesystem::directory_iterator& listing) {
  const std::filesystem::directory_iterator end;
  while (listing != end) {
    std::filesystem::path path = listing->path();
    std::error_code ec;
    listing.increment(ec);
    // A listing that fails to advance has nothing more to give.
    if (ec) listing = end;
    if (!log_name(path.filename().string())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    LogFile out;
    out.path = std::move(path);
    out.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
    return out;
  }
  return std::nullopt;
}

}  // namespace desktop_core::messages
