// Private JSON files: layout, modes, failures that keep the old file, readers.
#include "product/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using product::private_dir;
using product::read_json;
using product::write_private;
using corvane_testing::read_file;
using corvane_testing::TempDir;
using json = nlohmann::json;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask keeps the
// permission bits with setuid, setgid and sticky. A path that cannot be examined gives 0, which
// matches neither 0600 nor 0700, so a missing file fails the mode checks.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sorted because directory_iterator promises no order, and the callers compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PrivateDir, NarrowsAnExistingDirectoryAndRefusesAFile) {
  TempDir d;
  fs::create_directory(d.path() / "x");
  ::chmod((d.path() / "x").c_str(), 0755);
  // The chmod above sets 0755 exactly, whatever the umask, so the 0700 seen afterwards can only
  // come from this call.
  ASSERT_TRUE(private_dir(d.path() / "x"));
  EXPECT_EQ(mode_of(d.path() / "x"), 0700u);
  ASSERT_TRUE(private_dir(d.path() / "a/b/c"));
  EXPECT_EQ(mode_of(d.path() / "a/b/c"), 0700u);
  // A regular file already holds the name, so no directory can be made there; the error must name
  // the path.
  auto f = d.write("file", "");
  auto r = private_dir(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create " + f.string());
}

TEST(WritePrivate, PrettySortedOwnerOnlyAndNoTemporaryLeft) {
  TempDir d;
  fs::path target = d.path() / "sub/config.json";
  json v = json::object();
  v["port"] = 3;
  v["hubs"] = json::array();
  v["machine_id"] = "m\x01/\xc3\xa9";
  v["nested"] = json{{"b", json::object()}, {"a", {1, 2}}};
  ASSERT_TRUE(write_private(target, v));
  EXPECT_EQ(read_file(target),
            "{\n  \"hubs\": [],\n  \"machine_id\": \"m\\u0001/\xc3\xa9\",\n  \"nested\": {\n    \"a\": [\n      1,\n"
            "      2\n    ],\n    \"b\": {}\n  },\n  \"port\": 3\n}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"config.json"});

  // Replaces a longer file with a shorter one: bytes left over from the first write would show in
  // the text and in the size of 15.
  ASSERT_TRUE(write_private(target, json{{"port", 0}}));
  EXPECT_EQ(read_file(target), "{\n  \"port\": 0\n}");
  EXPECT_EQ(read_file(target).size(), 15u);
  auto back = read_json(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(**back, (json{{"port", 0}}));
}

TEST(WritePrivate, NoParentIsAnError) {
  // The empty path has an empty parent and "/" is its own parent, so neither names a directory to
  // write into.
  for (const char* p : {"", "/"}) {
    auto r = write_private(p, json::object());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "no parent directory");
  }
}

TEST(WritePrivate, FailedWriteKeepsTheOldTargetAndLeavesNoTemporary) {
  TempDir d;
  // A directory with something in it cannot be renamed over: the last step fails.
  auto inside = d.write("dir/config.json/keep", "old");
  fs::path target = inside.parent_path();
  auto r = write_private(target, json{{"new", 1}});
  EXPECT_FALSE(r);
  EXPECT_EQ(read_file(inside), "old");
  // Lists the directory beside the target, where an abandoned temporary would show up as a second
  // name.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"config.json"});
}

// A fixed temporary name let a writer follow a link planted at it, or two
// writers (host and desktop core) interleave into one file.
TEST(WritePrivate, LinkAtTheOldTemporaryNameIsNeitherFollowedNorShared) {
  TempDir d;
  auto victim = d.write("victim", "keep");
  fs::path target = d.path() / "config.json";
  fs::create_symlink(victim, d.path() / "config.json.tmp");
  ASSERT_TRUE(write_private(target, json{{"port", 1}}));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(target), "{\n  \"port\": 1\n}");

  // Eight threads replace the same file 20 times each. Each thread writes k in rising order, so
  // whichever write lands last overall is also its thread's last, and k must be 19 although the
  // winning writer is unknown.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(write_private(target, json{{"writer", i}, {"k", k}}));
    });
  for (auto& t : writers) t.join();
  auto last = read_json(target);
  ASSERT_TRUE(last);
  ASSERT_TRUE(*last);
  EXPECT_EQ((**last)["k"], 19);
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"config.json", "config.json.tmp", "victim"}));
}

TEST(ReadJson, MissingBrokenAndUnreadable) {
  TempDir d;
  auto missing = read_json(d.path() / "nope.json");
  ASSERT_TRUE(missing);
  // A missing file is a success holding an empty optional, which keeps "not there" apart from
  // "there but unusable".
  EXPECT_FALSE(*missing);
  struct Case { const char* body; const char* prefix; };
  // The prefix tells which stage refused. Empty text, text after a complete value and a long run
  // of unclosed brackets fail in parsing; \xff cannot occur in UTF-8 and is reported as a read
  // failure.
  for (const auto& c : {Case{"", "parse "}, Case{"{} x", "parse "}, Case{"\xff", "read "},
                        Case{"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                             "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
                             "parse "}}) {
    auto f = d.write("f.json", c.body);
    auto r = read_json(f);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.prefix + f.string());
    EXPECT_TRUE(r.error().cause());
  }
  // A directory exists but has no contents to read, so it must be an error and not count as
  // missing.
  auto r = read_json(d.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + d.path().string());
}

}  // namespace
