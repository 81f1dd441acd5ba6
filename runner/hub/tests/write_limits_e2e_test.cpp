// End-to-end: a hub at `edit` cannot use up the disk that the person's files
// and the daemon's data folder share. The daemon's home and the person's HOME
// lie on a real, small tmpfs (in the test's own mount namespace); the hub's
// writes, by every method that stores bytes, stop at the disk's reserve.
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "runner/hub/tests/linked_hub.h"
#include "testing/netns/offline.h"
#include "testing/support/small_disk.h"

namespace runner::hub {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::uint64_t kReserve = std::uint64_t{1} << 30;  // the floor: above 1 % of this disk

class EditLinkedOnSmallDisk : public LinkedHub {
 protected:
  EditLinkedOnSmallDisk() : LinkedHub("edit") {}

  void SetUp() override {
    // Only the run inside the test's own namespaces (CORVANE_RUN_TEST_OFFLINE)
    // may mount, and only that run goes on past the body's first line.
    if (!corvane_testing::isolated_here()) return;
    disk = std::make_unique<corvane_testing::SmallDisk>("1100m");
    if (!disk->mounted()) return;
    machine_home.root = disk->path();
    machine_home.home = machine_home.root / "home";
    fs::create_directories(machine_home.home);
    LinkedHub::SetUp();
  }

  std::unique_ptr<corvane_testing::SmallDisk> disk;
};

bool refused(const json& reply) { return !reply["error"].is_null(); }
bool says(const json& reply, const std::string& text) { return reply["error"].dump().find(text) != std::string::npos; }

TEST_F(EditLinkedOnSmallDisk, AHubsWritesStopAtTheDisksReserve) {
  CORVANE_RUN_TEST_OFFLINE();
  ASSERT_TRUE(disk && disk->mounted()) << (disk ? disk->why() : "no disk");
  ASSERT_GT(disk->free_bytes(), kReserve + (20 << 20));
  // The person's own files fill the disk to what is left free.
  auto fill_to = [&](const char* name, std::uint64_t left_free) {
    std::ofstream filler(disk->path() / name, std::ios::binary);
    const std::string mib(1 << 20, 'f');
    for (std::uint64_t left = disk->free_bytes() - left_free; left > 0;) {
      const std::size_t n = std::min<std::uint64_t>(left, mib.size());
      filler.write(mib.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  };
  fill_to("filler", kReserve + (10 << 20));
  put("notes/note.txt", "hello");

  const std::string piece(3 << 20, 'h');
  const std::string reserve = "not enough free space: links below `full` must leave 1 GiB free";
  std::vector<std::string> made;
  json last;
  for (int k = 0; k < 10; ++k) {
    const std::string name = "f" + std::to_string(k);
    last = ask("fs.write", {{"path", "~/notes/" + name}, {"content", piece}});
    if (refused(last)) break;
    made.push_back(name);
  }
  EXPECT_EQ(made.size(), 3u);
  EXPECT_TRUE(says(last, "`fs.write`: " + reserve)) << last.dump();
  EXPECT_GE(disk->free_bytes(), kReserve);

  // The built-in tools and an edit that grows a file stop at the same line.
  json w = tool("write", {{"path", "~/notes/g"}, {"content", piece}});
  EXPECT_TRUE(says(w, "`write`: " + reserve)) << w.dump();
  json e = ask("fs.edit", {{"path", "~/notes/note.txt"}, {"old_text", "hello"}, {"new_text", piece}});
  EXPECT_TRUE(says(e, "`fs.edit`: " + reserve)) << e.dump();
  e = tool("edit", {{"path", "~/notes/note.txt"}, {"old_text", "hello"}, {"new_text", piece}});
  EXPECT_TRUE(says(e, "`edit`: " + reserve)) << e.dump();
  EXPECT_EQ(fs::file_size(user_home / "notes/note.txt"), 5u);  // "hello", as the person left it
  // A session's text leaves only a small reserve beside its own size: the
  // disk has room for a prompt, if not for another file.
  json turn = ask("session.turn", {{"agent", "claude"}, {"cwd", user_home.string()}, {"text", "one line"}});
  EXPECT_FALSE(says(turn, "free")) << turn.dump();
  EXPECT_GE(disk->free_bytes(), kReserve);

  // Nothing half-written: only the whole files and the person's note are there.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(user_home / "notes")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  made.insert(made.begin(), "note.txt");
  std::sort(made.begin(), made.end());
  EXPECT_EQ(names, made);
  for (const auto& name : made) {
    if (name != "note.txt") {
      EXPECT_EQ(fs::file_size(user_home / "notes" / name), piece.size()) << name;
    }
  }
  // A small write still fits.
  EXPECT_FALSE(refused(ask("fs.write", {{"path", "~/notes/small"}, {"content", "s"}})));

  // Far below the files' reserve a prompt still fits; with the disk all but
  // full it too waits for room.
  fill_to("filler2", 40 << 20);
  EXPECT_TRUE(says(ask("fs.write", {{"path", "~/notes/tiny"}, {"content", "t"}}), "`fs.write`: " + reserve));
  turn = ask("session.turn", {{"agent", "claude"}, {"cwd", user_home.string()}, {"text", "one line"}});
  EXPECT_FALSE(says(turn, "free")) << turn.dump();
  fill_to("filler3", 6 << 20);
  turn = ask("session.turn", {{"agent", "claude"}, {"cwd", user_home.string()}, {"text", "one line"}});
  EXPECT_TRUE(says(turn, "`session.turn`: not enough free space: links below `full` must leave 8 MiB free"))
      << turn.dump();
}

}  // namespace
}  // namespace runner::hub
