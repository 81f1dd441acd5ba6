#pragma once
// The media disk cache: one folder per account ("media_cache"), files named
// "<key>.<ext>", whole or ranged reads that refresh the file's time, atomic
// writes, a running total per folder and a trim to 90 % of the budget, least
// recently used first. The trim also removes ".tmp" files older than an hour:
// a writer that died mid-write left them, and nothing else ever would.
//
// Thread safety: `CacheTotals` takes its mutex for one count or update; the
// file functions are blocking and may run on any thread at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_core::net::media_cache {

inline constexpr uint64_t kDefaultBudget = 2'147'483'648ull;
inline constexpr uint64_t kCacheableLimit = 20'971'520ull;
inline constexpr std::chrono::hours kStaleTemp{1};

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

struct CachedFile {
  std::string extension;
  uint64_t file_size = 0;
  std::optional<ByteRange> range;
  std::string data;
};

std::optional<ByteRange> parse_byte_range(std::string_view text, uint64_t size);
std::string cached_content_type(std::string_view extension);
std::filesystem::path cache_file_path(const std::filesystem::path& dir, std::string_view key,
                                      std::string_view extension, std::string_view content_type);
// Blocking. None on any failure or a short read.
std::optional<CachedFile> read_cached_file(const std::filesystem::path& file, const std::optional<std::string>& range);
std::optional<CachedFile> find_cached_file(const std::filesystem::path& dir, std::string_view key,
                                           std::string_view extension, const std::optional<std::string>& range);

class CacheTotals {
 public:
  explicit CacheTotals(uint64_t budget = kDefaultBudget) : budget_(budget) {}
  // After a write of `n` bytes: whether a trim must start now.
  bool count_bytes(const std::filesystem::path& dir, uint64_t n);
  // After a trim: its total (none when it did not finish) and the pending mark cleared.
  void trimmed(const std::filesystem::path& dir, std::optional<uint64_t> total);
  std::optional<uint64_t> known_total(const std::filesystem::path& dir) const;
  uint64_t budget() const { return budget_; }

 private:
  struct Entry {
    std::optional<uint64_t> known_total;
    bool trim_pending = false;
  };
  const uint64_t budget_;
  mutable std::mutex m_;
  std::map<std::filesystem::path, Entry> entries_;
};

// Blocking: the folder's total after deleting the oldest files down to 90 % of
// the budget (".tmp" files are never counted out that way) and every ".tmp"
// older than an hour at `now_ms` (wall time, which the files' times are in).
uint64_t trim_disk_cache(const std::filesystem::path& dir, uint64_t budget, int64_t now_ms);

// Blocking: the write, and the trim when the count asks for one.
void store_in_disk_cache(CacheTotals& totals, const std::filesystem::path& dir, const std::filesystem::path& file,
                         std::string_view body, int64_t now_ms);

}  // namespace desktop_core::net::media_cache
