// The media disk cache: byte ranges, lookups, and the trim (oldest first, ".tmp"
// kept while fresh, removed once an hour old).
#include "desktop-core/net/media_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/files/env.h"
#include "base/files/tests/env_kinds.h"
#include "testing/support/support.h"

namespace desktop_core::net::media_cache {
namespace {

namespace fs = std::filesystem;
using corvane_testing::TempDir;

TEST(MediaCache, ByteRanges) {
  struct Case {
    std::string text;
    uint64_t size;
    std::optional<ByteRange> out;
  };
  std::vector<Case> cases = {
      {"bytes=0-0", 10, ByteRange{0, 0}},   {"bytes=-3", 10, ByteRange{7, 9}},  {"bytes=-20", 10, ByteRange{0, 9}},
      {"bytes=10-", 10, std::nullopt},      {"bytes=-0", 10, std::nullopt},     {"bytes=3-1", 10, std::nullopt},
      {"bytes=0-99999", 10, ByteRange{0, 9}}, {"Bytes=0-1", 10, std::nullopt},  {"bytes=0-1,4-5", 10, std::nullopt},
      {"bytes=0-", 0, std::nullopt},        {" bytes=+2-+3 ", 10, ByteRange{2, 3}},
  };
  for (auto& c : cases) EXPECT_EQ(parse_byte_range(c.text, c.size), c.out) << c.text;
}

TEST(MediaCache, LookupPrefersKnownImageTypesAndReadsRanges) {
  TempDir tmp;
  tmp.write("k.bin", "binary");
  tmp.write("k.png", "0123456789");
  auto hit = find_cached_file(tmp.path(), "k", "bin", std::string("bytes=2-4"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->extension, "png");
  EXPECT_EQ(hit->data, "234");
  EXPECT_EQ(hit->file_size, 10u);
  auto whole = find_cached_file(tmp.path(), "k", "png", std::string("bytes=50-"));
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->range);
  EXPECT_EQ(whole->data, "0123456789");
  EXPECT_FALSE(find_cached_file(tmp.path(), "nope", "png", std::nullopt));
  EXPECT_EQ(cache_file_path(tmp.path(), "k", "bin", " Image/PNG; charset=x").filename(), "k.png");
  EXPECT_EQ(cached_content_type("svg"), "image/svg+xml");
  EXPECT_EQ(cached_content_type("bin"), "application/octet-stream");
}

// The cache reaches its files through the file layer only: the trim and the
// lookup behave the same on the system's files and on the in-memory ones.
class MediaCacheFiles : public base::files::testing::EveryEnvTest {};
INSTANTIATE_TEST_SUITE_P(Envs, MediaCacheFiles, ::testing::ValuesIn(base::files::testing::kEveryEnv),
                         base::files::testing::EnvParamName());

TEST_P(MediaCacheFiles, TrimDropsOldestFilesAndOnlyStaleTemporaries) {
  const fs::path dir = root();
  // Before any real "now", so a lookup's touch makes a file the newest.
  const int64_t now_ms = 1'600'000'000'000;
  auto put = [&](const std::string& name, size_t size, std::chrono::minutes age) {
    fs::path p = dir / name;
    base::files::testing::put(p, std::string(size, 'x'));
    auto fd = base::files::open_file(p, O_WRONLY);
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(now_ms / 1000 - age.count() * 60), 0}};
    EXPECT_EQ(base::files::current_env().futimens(fd.get(), times), 0);
    return p;
  };
  auto old_tmp = put("1.tmp", 10, std::chrono::minutes(120));
  auto fresh_tmp = put("2.tmp", 10, std::chrono::minutes(1));
  auto oldest = put("a.png", 40, std::chrono::minutes(60));
  auto middle = put("b.png", 40, std::chrono::minutes(30));
  auto newest = put("c.png", 40, std::chrono::minutes(1));
  // 130 bytes left after the stale temporary goes; budget 100 -> target 90.
  uint64_t total = trim_disk_cache(dir, 100, now_ms);
  EXPECT_FALSE(base::files::path_exists(old_tmp));
  EXPECT_TRUE(base::files::path_exists(fresh_tmp));
  EXPECT_FALSE(base::files::path_exists(oldest));
  EXPECT_TRUE(base::files::path_exists(middle));
  EXPECT_TRUE(base::files::path_exists(newest));
  EXPECT_EQ(total, 90u);
  // Under budget nothing but stale temporaries goes.
  auto stale_again = put("3.tmp", 1, std::chrono::minutes(61));
  EXPECT_EQ(trim_disk_cache(dir, 1000, now_ms), 90u);
  EXPECT_FALSE(base::files::path_exists(stale_again));

  // A lookup reads a range and makes the file the most recently used, so the
  // next trim takes the other one first.
  auto hit = find_cached_file(dir, "b", "png", std::string("bytes=2-4"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->data, "xxx");
  EXPECT_EQ(hit->file_size, 40u);
  EXPECT_EQ(trim_disk_cache(dir, 60, now_ms), 50u);
  EXPECT_TRUE(base::files::path_exists(middle));
  EXPECT_FALSE(base::files::path_exists(newest));
}

TEST(MediaCache, FirstWriteCountsByTrimmingThenOnlyOverBudget) {
  TempDir tmp;
  CacheTotals totals(100);
  auto dir = tmp.path() / "media_cache";
  const int64_t now_ms = 1'800'000'000'000;
  store_in_disk_cache(totals, dir, dir / "a.png", std::string(30, 'a'), now_ms);
  EXPECT_EQ(totals.known_total(dir), 30u);
  store_in_disk_cache(totals, dir, dir / "b.png", std::string(30, 'b'), now_ms);
  EXPECT_EQ(totals.known_total(dir), 60u);
  store_in_disk_cache(totals, dir, dir / "c.png", std::string(50, 'c'), now_ms);
  EXPECT_LE(*totals.known_total(dir), 90u);
  EXPECT_TRUE(fs::exists(dir / "c.png"));
}

}  // namespace
}  // namespace desktop_core::net::media_cache
