// The write limits of hubs below `full`: each link's window, on the clock the
// budget is given, and the reserve of free space and files on real small file
// systems (tmpfs in the test's own mount namespace).
#include "runner/machine/write_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runner/machine/files.h"
#include "testing/netns/offline.h"
#include "testing/support/small_disk.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner::config::Origin;
using runner::machine::WriteBudget;
using runner::machine::WriteGuard;
using runner::machine::WriteLimits;
using namespace std::chrono_literals;

runner::config::Config links() {
  runner::config::Config cfg;
  for (const char* level : {"full", "edit", "ask", "read_only"}) {
    auto link = runner::config::HubLink::make(std::string("https://hub.test/") + level);
    link.access = level;
    cfg.hubs.push_back(link);
  }
  return cfg;
}

Origin hub(const std::string& level) { return Origin::hub("https://hub.test/" + level, true); }

std::string message(const base::Result<runner::machine::WriteHold>& r) {
  return r.ok() ? std::string("passed") : r.error().message();
}

// Names in `dir`, sorted: a refused write leaves no temporary behind.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<json> write(const fs::path& p, const std::string& text, const WriteGuard& guard) {
  return runner::machine::write_file(json{{"path", p.string()}, {"content", text}}, guard);
}

TEST(WriteBudget, EachLinkBelowFullHasItsOwnRollingWindow) {
  corvane_testing::TempDir dir("write-budget");
  auto clock = std::make_shared<base::VirtualClock>();
  WriteLimits limits;
  limits.reserve_bytes = 0;
  limits.reserve_percent = 0;
  limits.link_bytes = 1000;
  limits.window = 60s;
  WriteBudget budget(clock, limits);
  const auto cfg = links();
  const fs::path f = dir.path() / "f";

  // Who is bounded at all: a hub below `full`, a hub without a link included.
  struct Case {
    Origin origin;
    bool bounded;
  };
  const std::vector<Case> cases = {{Origin::local(), false},          {hub("full"), false}, {hub("edit"), true},
                                   {hub("ask"), true},                {hub("read_only"), true},
                                   {Origin::hub("https://other.test", false), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.tag());
    EXPECT_EQ(WriteBudget::bounded(cfg, c.origin), c.bounded);
    EXPECT_EQ(static_cast<bool>(budget.guard(cfg, c.origin, "fs.write")), c.bounded);
    // Without a budget a bounded caller is refused, never let through.
    auto none = runner::machine::write_guard(nullptr, cfg, c.origin, "fs.write");
    EXPECT_EQ(static_cast<bool>(none), c.bounded);
    if (none) EXPECT_FALSE(none(f, 1).ok());
  }
  // A data folder in the current directory ("" or relative) is measured there.
  for (const char* relative : {"", "not-yet/x"}) EXPECT_TRUE(budget.hold(cfg, hub("ask"), "session.prompt", relative, 1).ok());
  EXPECT_TRUE(budget.hold(cfg, Origin::local(), "fs.write", f, std::uint64_t{1} << 60).ok());
  EXPECT_TRUE(budget.hold(cfg, hub("full"), "fs.write", f, std::uint64_t{1} << 60).ok());

  budget.hold(cfg, hub("edit"), "fs.write", f, 600)->commit();
  {
    // Bytes under way count as well; given back when the write fails.
    auto under_way = budget.hold(cfg, hub("edit"), "fs.write", f, 300);
    ASSERT_TRUE(under_way.ok()) << message(under_way);
    auto over = budget.hold(cfg, hub("edit"), "fs.edit", f, 200);
    EXPECT_EQ(message(over),
              "`fs.edit`: the write budget is spent: links below `full` may write 1000 bytes per minute; this link "
              "wrote 900 bytes in the last minute and this write is 200 bytes (try again later)");
  }
  EXPECT_TRUE(budget.hold(cfg, hub("edit"), "fs.write", f, 400).ok());
  // Another link's window is its own; the spelling of the URL does not make a new one.
  EXPECT_TRUE(budget.hold(cfg, hub("ask"), "fs.write", f, 1000).ok());
  EXPECT_FALSE(budget.hold(cfg, Origin::hub("https://hub.test/edit/", true), "fs.write", f, 401).ok());

  // The window rolls: what was written leaves it a window (and a bucket) later.
  clock->advance(30s);
  budget.hold(cfg, hub("edit"), "fs.write", f, 400)->commit();
  clock->advance(31s);
  EXPECT_EQ(message(budget.hold(cfg, hub("edit"), "fs.write", f, 601)),
            "`fs.write`: the write budget is spent: links below `full` may write 1000 bytes per minute; this link "
            "wrote 400 bytes in the last minute and this write is 601 bytes (try again later)");
  EXPECT_TRUE(budget.hold(cfg, hub("edit"), "fs.write", f, 600).ok());
  clock->advance(31s);
  EXPECT_TRUE(budget.hold(cfg, hub("edit"), "fs.write", f, 1000).ok());
}

TEST(WriteBudget, ASmallDiskKeepsItsReserveOfSpace) {
  CORVANE_RUN_TEST_OFFLINE();
  corvane_testing::SmallDisk disk("8m");
  ASSERT_TRUE(disk.mounted()) << disk.why();
  WriteLimits limits;
  limits.reserve_bytes = 4 << 20;  // above 1 % of this disk
  WriteBudget budget(base::Clock::system(), limits);
  const auto cfg = links();
  const WriteGuard guard = budget.guard(cfg, hub("edit"), "fs.write");
  const std::string piece(3 << 19, 'x');  // 1.5 MiB
  ASSERT_TRUE(write(disk.path() / "note", "hello", {}).ok());

  // Writes of a hub fill the disk down to the reserve and no further.
  std::vector<std::string> written = {"note"};
  base::Result<json> last = json();
  for (int k = 0; k < 8 && last.ok(); ++k) {
    const std::string name = "f" + std::to_string(k);
    last = write(disk.path() / name, piece, guard);
    if (last.ok()) written.push_back(name);
  }
  ASSERT_FALSE(last.ok());
  const std::string expected = "`fs.write`: not enough free space: links below `full` must leave 4 MiB free on the "
                               "file system of " + disk.path().string() + " (";
  EXPECT_EQ(last.error().message().rfind(expected, 0), 0u) << last.error().message();
  EXPECT_EQ(written.size(), 3u);
  std::sort(written.begin(), written.end());
  EXPECT_GE(disk.free_bytes(), std::uint64_t{4} << 20);
  EXPECT_EQ(names(disk.path()), written);

  // An edit that would grow a file past the reserve leaves it as it was.
  const WriteGuard edits = budget.guard(cfg, hub("edit"), "fs.edit");
  auto grown = runner::machine::edit_file(
      json{{"path", (disk.path() / "note").string()}, {"old_text", "hello"}, {"new_text", piece}}, {}, edits);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().message().rfind("`fs.edit`: not enough free space", 0), 0u) << grown.error().message();
  EXPECT_EQ(corvane_testing::read_file(disk.path() / "note"), "hello");
  EXPECT_EQ(names(disk.path()), written);
  // A small write of the hub still fits; the person's own writes have no reserve to keep.
  EXPECT_TRUE(write(disk.path() / "small", "s", guard).ok());
  EXPECT_TRUE(write(disk.path() / "own", std::string(2 << 20, 'o'), {}).ok());
  EXPECT_LT(disk.free_bytes(), std::uint64_t{4} << 20);
}

TEST(WriteBudget, WritesUnderWayShareTheReserve) {
  CORVANE_RUN_TEST_OFFLINE();
  corvane_testing::SmallDisk disk("8m");
  ASSERT_TRUE(disk.mounted()) << disk.why();
  WriteLimits limits;
  limits.reserve_bytes = 4 << 20;
  WriteBudget budget(base::Clock::system(), limits);
  const auto cfg = links();
  // Two downloads at once, each fitting alone: the second must wait for room.
  auto first = budget.hold(cfg, hub("edit"), "write", disk.path() / "a", 3 << 20);
  ASSERT_TRUE(first.ok()) << message(first);
  auto second = budget.hold(cfg, hub("ask"), "write", disk.path() / "b", 3 << 20);
  EXPECT_NE(message(second).find("not enough free space"), std::string::npos) << message(second);
  *first = runner::machine::WriteHold();
  EXPECT_TRUE(budget.hold(cfg, hub("ask"), "write", disk.path() / "b", 3 << 20).ok());
  // Folders still to make count: a path deep below the disk's top needs a block each.
  const fs::path deep = disk.path() / "d1/d2/d3/f";
  EXPECT_TRUE(budget.hold(cfg, hub("edit"), "write", deep, (4 << 20) - 3 * 4096).ok());
  EXPECT_FALSE(budget.hold(cfg, hub("edit"), "write", deep, (4 << 20) - 2 * 4096 + 1).ok());
}

TEST(WriteBudget, ADiskOutOfFilesKeepsItsReserveOfThem) {
  CORVANE_RUN_TEST_OFFLINE();
  corvane_testing::SmallDisk disk("8m", "nr_inodes=60");
  ASSERT_TRUE(disk.mounted()) << disk.why();
  WriteBudget budget(base::Clock::system(), WriteLimits{.reserve_bytes = 0, .reserve_percent = 5, .link_bytes = std::uint64_t{1} << 30, .window = std::chrono::hours(1)});
  const WriteGuard guard = budget.guard(links(), hub("edit"), "fs.write");
  base::Result<json> last = json();
  int made = 0;
  for (; made < 100 && last.ok(); ++made) last = write(disk.path() / ("f" + std::to_string(made)), "1", guard);
  ASSERT_FALSE(last.ok());
  EXPECT_NE(last.error().message().find("not enough free files: links below `full` must leave 3 files free"),
            std::string::npos)
      << last.error().message();
  EXPECT_GT(made, 40);
  // The person can still make files there.
  EXPECT_TRUE(write(disk.path() / "own", "o", {}).ok());
}

}  // namespace
