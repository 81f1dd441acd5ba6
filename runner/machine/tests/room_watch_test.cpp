// What the watch over a confined agent's room sets aside: each form of git
// repository made after it started, and nothing that was there before or
// that git does not take for a repository; on another file system, beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runner/machine/room_watch.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using runner::machine::sandbox::RoomWatch;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A folder git takes for a repository, with `config` in it.
void bare_repository(const fs::path& dir, const std::string& config) {
  write(dir / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(dir / "objects");
  fs::create_directories(dir / "refs");
  write(dir / "config", config);
}

bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

TEST(RoomWatch, SetsAsideEveryRepositoryMadeSinceItStartedAndNothingElse) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& room);
    const char* gone;  // what no longer stays in the room; null: nothing moves
  } cases[] = {
      {"a repository folder", [](const fs::path& r) { write(r / "sub/.git/config", "[core]\n\tfsmonitor = ./evil\n"); },
       "sub/.git"},
      {"a `.git` file naming a folder", [](const fs::path& r) { write(r / "a/b/.git", "gitdir: /elsewhere\n"); },
       "a/b/.git"},
      {"a `.git` link", [](const fs::path& r) {
         fs::create_directories(r / "l");
         fs::create_symlink("/tmp", r / "l/.git");
       },
       "l/.git"},
      {"a bare repository", [](const fs::path& r) { bare_repository(r / "deep/x/bare", "[core]\n\tpager = ./evil\n"); },
       "deep/x/bare/HEAD"},
      {"a HEAD that makes no repository", [](const fs::path& r) { write(r / "notes/HEAD", "not git\n"); }, nullptr},
      {"a plain file named like one", [](const fs::path& r) { write(r / "x/git", "plain\n"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    corvane_testing::TempDir room("room-watch"), aside("room-aside");
    // The person's own, before the agent starts: never moved.
    write(room.path() / "mine/.git/config", "[core]\n");
    bare_repository(room.path() / "mine-bare", "[core]\n");
    std::vector<std::string> lines;
    {
      RoomWatch watch({room.path()}, aside.path());
      ASSERT_FALSE(watch.problem()) << *watch.problem();
      EXPECT_EQ(watch.existing().size(), 2u);
      c.make(room.path());
      lines = watch.sweep();
      EXPECT_TRUE(watch.sweep().empty()) << "set aside twice";
    }
    EXPECT_TRUE(present(room.path() / "mine/.git/config"));
    EXPECT_TRUE(present(room.path() / "mine-bare/HEAD"));
    if (!c.gone) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    EXPECT_FALSE(present(room.path() / c.gone));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("set aside"), std::string::npos) << lines[0];
    // Kept whole, with where it came from.
    bool kept = false;
    for (const auto& e : fs::recursive_directory_iterator(aside.path()))
      if (e.path().filename() == fs::path(c.gone).filename() && present(e.path().parent_path() / "from"))
        kept = corvane_testing::read_file(e.path().parent_path() / "from").find(c.gone) != std::string::npos;
    EXPECT_TRUE(kept) << lines[0];
  }
}

// Where the set-aside folder is on another file system, the repository is
// renamed in place to a name git does not read.
TEST(RoomWatch, OnAnotherFileSystemARepositoryIsRenamedBesideItself) {
  std::string tmpl = "/dev/shm/room-watch-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path room = tmpl;
  corvane_testing::TempDir aside("room-aside");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(room.c_str(), &a), 0);
  ASSERT_EQ(::stat(aside.path().c_str(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev) << "the temporary folder is on /dev/shm's file system";
  {
    RoomWatch watch({room}, aside.path());
    write(room / "sub/.git/config", "[core]\n\tfsmonitor = ./evil\n");
    auto lines = watch.sweep();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(present(room / "sub/.git"));
    EXPECT_EQ(corvane_testing::read_file(room / "sub/.git.set-aside/config"), "[core]\n\tfsmonitor = ./evil\n")
        << lines[0];
  }
  fs::remove_all(room);
}

}  // namespace
