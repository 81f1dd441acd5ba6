/*
 * Stores media bodies as files in a cache folder, reads them back whole or by byte range, and
 * keeps the folder near its budget. A store writes the file and adds its size to the folder's
 * running total; the first store, or one that passes the budget, also scans and trims the folder.
 * CacheTotals only decides who trims: a true answer from count_bytes obliges the caller to trim
 * and then call trimmed, since the pending mark stops other trims of that folder until then.
 */
#include "desktop-core/net/media_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/ascii.h"
#include "base/files/env.h"
#include "base/utf8.h"
#include "desktop-core/net/media_gateway.h"

namespace desktop_core::net::media_cache {

namespace fs = std::filesystem;

namespace {

// Strict decimal parse: one leading '+' is dropped, then 1 to 20 digits and nothing else. The
// check before each step stops wrap-around: 18446744073709551615 is accepted, while the same
// number ending in 6 is refused because n already exceeds (UINT64_MAX - 6) / 10.
std::optional<uint64_t> u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

using base::ascii::lower;

// Loops because one read may return fewer bytes than asked. End of file before `n` bytes counts as
// failure, so a file that shrank after its size was taken is never returned with a padded tail.
bool read_exact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = base::files::read_some(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// Handles a single range. With size 1000, "bytes=0-499" gives 0 to 499, "bytes=900-" gives 900 to
// 999 and "bytes=-200" gives 800 to 999. A list such as "bytes=0-1,5-6" fails because "1,5-6" is
// not a number. An empty file has no valid range, and size - 1 would wrap.
std::optional<ByteRange> parse_byte_range(std::string_view text, uint64_t size) {
  std::string_view t = base::utf8::trim(text);
  if (t.rfind("bytes=", 0) != 0) return std::nullopt;
  t.remove_prefix(6);
  size_t dash = t.find('-');
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  std::string_view a = t.substr(0, dash), b = t.substr(dash + 1);
  if (!a.empty()) {
    auto first = u64(a);
    if (!first || *first >= size) return std::nullopt;
    uint64_t last = size - 1;
    if (!b.empty()) {
      auto l = u64(b);
      if (!l) return std::nullopt;
      // An end past the file is clamped, not refused: "bytes=900-5000" of 1000 bytes ends at 999.
      last = std::min(*l, size - 1);
    }
    if (last < *first) return std::nullopt;
    return ByteRange{*first, last};
  }
  auto n = u64(b);
  if (!n || *n == 0) return std::nullopt;
  // A suffix longer than the file means all of it; the subtraction would otherwise wrap below
  // zero.
  return ByteRange{*n >= size ? 0 : size - *n, size - 1};
}

std::string cached_content_type(std::string_view ext) {
  // The transparent comparator lets `find` take a string_view without building a string.
  // Extensions not listed, "bin" among them, fall back to the generic binary type.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"avif", "image/avif"}, {"svg", "image/svg+xml"}, {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"webp", "image/webp"},   {"gif", "image/gif"},        {"pdf", "application/pdf"},
      {"txt", "text/plain"},  {"json", "application/json"}, {"mp4", "video/mp4"},    {"mp3", "audio/mpeg"},
      {"html", "text/html"},  {"css", "text/css"},      {"js", "text/javascript"},   {"ico", "image/vnd.microsoft.icon"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Only "bin" is refined by content type, with parameters and case ignored: "Image/PNG; q=1" is
// stored as "<key>.png". A known extension is kept whatever the server says.
fs::path cache_file_path(const fs::path& dir, std::string_view key, std::string_view extension,
                         std::string_view content_type) {
  std::string ext(extension);
  if (ext == "bin") {
    std::string ct = lower(base::utf8::trim(content_type.substr(0, content_type.find(';'))));
    if (ct == "image/png") ext = "png";
    else if (ct == "image/jpg" || ct == "image/jpeg") ext = "jpg";
    else if (ct == "image/gif") ext = "gif";
    else if (ct == "image/webp") ext = "webp";
    else if (ct == "image/avif") ext = "avif";
    else if (ct == "image/svg+xml") ext = "svg";
  }
  return dir / (std::string(key) + "." + ext);
}

// A range that does not parse is treated as if none was asked: the whole file is returned and
// `range` stays empty, which is how the caller tells full from partial.
std::optional<CachedFile> read_cached_file(const fs::path& file, const std::optional<std::string>& range) {
  base::files::Env& env = base::files::current_env();
  base::files::UniqueFd fd = base::files::open_file(file, O_RDONLY);
  if (!fd) return std::nullopt;
  auto info = base::files::fd_info(fd.get(), file.string());
  if (!info.ok() || info->type != base::files::FileType::regular) return std::nullopt;
  // A read counts as a use: the trim drops the least recently used first.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)env.futimens(fd.get(), times);
  CachedFile out;
  out.file_size = info->size;
  std::optional<ByteRange> r = range ? parse_byte_range(*range, out.file_size) : std::nullopt;
  bool ok = true;
  if (r) {
    out.range = r;
    // Both ends are inclusive, hence the + 1; the parser has already kept `last` below the file
    // size.
    out.data.resize(static_cast<size_t>(r->last - r->first + 1));
    ok = env.lseek(fd.get(), static_cast<off_t>(r->first), SEEK_SET) >= 0 &&
         read_exact(fd.get(), out.data.data(), out.data.size());
  } else {
    out.data.resize(static_cast<size_t>(out.file_size));
    ok = read_exact(fd.get(), out.data.data(), out.data.size());
  }
  if (!ok) return std::nullopt;
  return out;
}

std::optional<CachedFile> find_cached_file(const fs::path& dir, std::string_view key, std::string_view extension,
                                           const std::optional<std::string>& range) {
  // Must hold each extension cache_file_path can choose for "bin", and "bin" itself, or such a
  // file would be written but never found again. The first name that reads successfully wins.
  static const char* kGuesses[] = {"svg", "png", "webp", "jpg", "gif", "avif", "bin"};
  std::vector<std::string> exts;
  if (extension == "bin") exts.assign(std::begin(kGuesses), std::end(kGuesses));
  else exts.emplace_back(extension);
  for (auto& e : exts) {
    if (auto hit = read_cached_file(dir / (std::string(key) + "." + e), range)) {
      // Reports the extension actually found, so the content type can be derived from it even when
      // "bin" was asked for.
      hit->extension = e;
      return hit;
    }
  }
  return std::nullopt;
}

// With no total known yet, the first caller is told to trim, because that scan is what measures
// the folder. With a budget of 100 and a total of 95, a write of 10 gives 105 and returns true;
// further writes return false until the trim reports back.
bool CacheTotals::count_bytes(const fs::path& dir, uint64_t n) {
  std::lock_guard lk(m_);
  auto& e = entries_[dir];
  if (!e.known_total) {
    if (e.trim_pending) return false;
    e.trim_pending = true;
    return true;
  }
  *e.known_total += n;
  if (e.trim_pending || *e.known_total <= budget_) return false;
  e.trim_pending = true;
  return true;
}

// Without a total the earlier figure stays, and if there was none the next write asks for a scan
// again. The mark is cleared either way, or the folder would never be trimmed again.
void CacheTotals::trimmed(const fs::path& dir, std::optional<uint64_t> total) {
  std::lock_guard lk(m_);
  auto& e = entries_[dir];
  if (total) e.known_total = total;
  e.trim_pending = false;
}

std::optional<uint64_t> CacheTotals::known_total(const fs::path& dir) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(dir);
  return it == entries_.end() ? std::nullopt : it->second.known_total;
}

uint64_t trim_disk_cache(const fs::path& dir, uint64_t budget, int64_t now_ms) {
  struct Rec {
    fs::path path;
    uint64_t size;
    int64_t mtime_ns;
    bool temp;
  };
  std::vector<Rec> recs;
  uint64_t total = 0;
  auto names = base::files::list_directory(dir);
  if (!names.ok()) return 0;
  const int64_t now_ns = now_ms * 1'000'000;
  const int64_t stale_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kStaleTemp).count();
  for (const std::string& name : *names) {
    fs::path path = dir / name;
    auto info = base::files::file_info(path, false);  // a link is never the cache's
    if (!info.ok() || info->type != base::files::FileType::regular) continue;
    bool temp = path.extension() == ".tmp";
    // A stale temporary file that cannot be removed falls through and is counted, as it still
    // takes up space.
    if (temp && now_ns - info->mtime_ns > stale_ns && base::files::remove_path(path).ok())
      continue;  // a dead writer's leftover
    recs.push_back({std::move(path), info->size, info->mtime_ns, temp});
    total += info->size;
  }
  if (total <= budget) return total;
  std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.mtime_ns < b.mtime_ns; });
  // Stopping below the budget leaves room, so the next write does not start another scan at once.
  // Dividing first avoids overflow: 2147483648 becomes 214748364 * 9 = 1932735276.
  uint64_t target = budget / 10 * 9;
  for (auto& r : recs) {
    if (total <= target) break;
    // A younger temporary file may still be in use by its writer, so its bytes count towards the
    // total but it is not deleted.
    if (r.temp) continue;
    // A file that cannot be removed keeps its share of the total, and the loop goes on to the next
    // oldest.
    if (base::files::remove_path(r.path).ok()) total = total >= r.size ? total - r.size : 0;
  }
  return total;
}

void store_in_disk_cache(CacheTotals& totals, const fs::path& dir, const fs::path& file, std::string_view body,
                         int64_t now_ms) {
  if (media_gateway::write_cache_file(dir, file, body)) return;
  // Runs on the writing thread, so the store that draws the trim also waits for it.
  if (!totals.count_bytes(dir, body.size())) return;
  std::optional<uint64_t> total;
  try {
    total = trim_disk_cache(dir, totals.budget(), now_ms);
  } catch (...) {
  }
  // Reached even when the trim threw, with `total` empty, so the pending mark cannot get stuck.
  totals.trimmed(dir, total);
}

}  // namespace desktop_core::net::media_cache
