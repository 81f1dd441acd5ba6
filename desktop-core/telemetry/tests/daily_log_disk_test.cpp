// The daily log on a real, small file system: a tmpfs mounted in the test's own
// mount namespace (the test runs again inside one; skipped where that needs a
// root this run lacks).
#include "desktop-core/telemetry/daily_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/netns/offline.h"
#include "testing/support/small_disk.h"
#include "testing/support/support.h"

namespace desktop_core::telemetry::logging {
namespace {

namespace fs = std::filesystem;

// 2026-01-02T03:04:05.006Z
constexpr timespec kT0{1767323045, 6'000'000};
constexpr std::string_view kStamp = "2026-01-02T03:04:05.006Z ";
constexpr std::string_view kFullWarning = "2026-01-02T03:04:05.006Z WARN  log: today's log is full; later lines are dropped";

using corvane_testing::SmallDisk;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every line of the file is one whole record: its stamp, and the message given.
void expect_whole_lines(const std::vector<std::string>& lines, const std::string& message) {
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k] == kFullWarning) continue;
    ASSERT_EQ(lines[k].rfind(kStamp, 0), 0u) << "line " << k << " starts " << lines[k].substr(0, 40);
    EXPECT_EQ(lines[k].size(), kStamp.size() + std::string_view("INFO  t: ").size() + message.size()) << "line " << k;
  }
}

TEST(DailyLogDisk, TheDayCapStopsTheLogWhileTheDiskHasRoom) {
  CORVANE_RUN_TEST_OFFLINE();
  SmallDisk disk("2m");
  ASSERT_TRUE(disk.mounted()) << disk.why();
  const uint64_t cap = 1 << 20;
  const std::string message(1000, 'm');
  DailyLog log({disk.path(), LogLevel::kInfo, false, [] { return kT0; }, cap});
  for (int k = 0; k < 2000; ++k) log.append(LogLevel::kInfo, "t", message, false);  // twice the cap
  fs::path today = disk.path() / "corvane-2026-01-02.log";
  auto lines = lines_of(today);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kFullWarning);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kFullWarning)), 1);
  expect_whole_lines(lines, message);
  EXPECT_LE(fs::file_size(today), cap + kFullWarning.size() + 1);
  EXPECT_GT(fs::file_size(today), cap - 1100);
  EXPECT_GT(disk.free_bytes(), 512u * 1024);  // the cap, not the disk, ended it
}

TEST(DailyLogDisk, AFullDiskDropsLinesButNeverLeavesAPieceOfOne) {
  CORVANE_RUN_TEST_OFFLINE();
  SmallDisk disk("96k");
  ASSERT_TRUE(disk.mounted()) << disk.why();
  fs::path filler = disk.path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    out << std::string(32 * 1024, 'f');
  }
  // 1,500-byte messages do not divide the pages: the disk runs out inside a line.
  const std::string message(1500, 'm');
  DailyLog log({disk.path(), LogLevel::kInfo, false, [] { return kT0; }});
  for (int k = 0; k < 100; ++k) log.append(LogLevel::kInfo, "t", message, false);
  fs::path today = disk.path() / "corvane-2026-01-02.log";
  EXPECT_LT(fs::file_size(today), 96u * 1024);
  fs::remove(filler);  // room again: the next line starts on a line of its own
  log.append(LogLevel::kInfo, "t", message, false);
  auto lines = lines_of(today);
  ASSERT_GT(lines.size(), 10u);
  expect_whole_lines(lines, message);
  EXPECT_EQ(fs::file_size(today) % (kStamp.size() + std::string_view("INFO  t: ").size() + message.size() + 1), 0u);
}

}  // namespace
}  // namespace desktop_core::telemetry::logging
