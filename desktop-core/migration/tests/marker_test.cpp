/*
 * Checks that read_marker and write_marker agree on one exact text form, and that a write either
 * replaces the whole marker or leaves the old one. One complete sample, kGood, is read as it
 * stands or edited into broken and tolerated variants. The failure tests provoke errors first with
 * real obstacles in a temporary folder, then with injected faults, and compare the error codes
 * that come back.
 */
#include "desktop-core/migration/marker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/files/tests/fault_env.h"
#include "testing/support/support.h"

namespace desktop_core::migration {
namespace {

namespace fs = std::filesystem;
using corvane_testing::TempDir;

// This is also the expected output, byte for byte, so member order, the two-space indent and the
// missing final newline all matter. The edits below search for exact pieces of it, so changing its
// layout means changing them too.
const std::string kGood = R"({
  "version": 2,
  "completed": true,
  "pending_offline_origins": [
    "https://a.example"
  ],
  "auth_inherited": false,
  "local_computer_imported": true,
  "host_checked": true,
  "legacy_webkit_cleaned": true,
  "misc_settings_imported": true,
  "imported_window_state": {
    "w": 1
  },
  "imported_launch_at_login": false,
  "updated_at": 1700000000
})";

// Reading kGood and writing it again must give the same bytes. The target lies two folders deep in
// a path that does not exist yet, so write_marker has to create the parents itself.
TEST(Marker, WrittenFormIsReadBackAndIsPrivate) {
  TempDir dir;
  fs::path p = dir.path() / "new" / "deeper" / "migration_v2.json";
  auto m = read_marker(dir.write("m.json", kGood));
  ASSERT_TRUE(m);
  ASSERT_TRUE(write_marker(p, *m));
  EXPECT_EQ(corvane_testing::read_file(p), kGood);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);

  // The second write goes over the existing file. A marker with its optional members unset leaves
  // out imported_window_state and imported_launch_at_login altogether instead of writing null.
  MigrationMarkerV2 fresh;
  fresh.updated_at = 5;
  ASSERT_TRUE(write_marker(p, fresh));
  EXPECT_EQ(corvane_testing::read_file(p),
            "{\n  \"version\": 2,\n  \"completed\": false,\n  \"pending_offline_origins\": [],\n"
            "  \"auth_inherited\": false,\n  \"local_computer_imported\": false,\n  \"host_checked\": false,\n"
            "  \"legacy_webkit_cleaned\": false,\n  \"misc_settings_imported\": false,\n  \"updated_at\": 5\n}");
}

TEST(Marker, AnythingNotWhollyReadableIsNoMarker) {
  // The check on find makes a stale search text fail by name; otherwise a case could pass without
  // testing its own defect.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return s.replace(p, from.size(), to);
  };
  const std::pair<const char*, std::string> bad[] = {
      {"missing updated_at", replace(kGood, ",\n  \"updated_at\": 1700000000", "")},
      {"second closing brace", kGood + "}"},
      {"trailing text", kGood + " x"},
      {"duplicate member", replace(kGood, "\"completed\": true,", "\"completed\": true,\n  \"completed\": false,")},
      {"wrong type", replace(kGood, "\"completed\": true", "\"completed\": \"yes\"")},
      {"negative version", replace(kGood, "\"version\": 2", "\"version\": -2")},
      {"origins not texts", replace(kGood, "\"https://a.example\"", "7")},
      {"array form", "[2,true,[],false,true,true,true,true,null,null,1]"},
      {"not utf-8", replace(kGood, "a.example", "a.\xff")},
      {"empty", ""},
  };
  TempDir dir;
  for (const auto& [name, text] : bad) EXPECT_FALSE(read_marker(dir.write("bad.json", text))) << name;
  EXPECT_FALSE(read_marker(dir.path() / "missing.json"));
}

TEST(Marker, TolerantWhereItMayBe) {
  TempDir dir;
  std::string s = kGood;
  // The lengths 12 and 16 are the exact sizes of the searched texts. A wrong count would leave
  // broken JSON, and the read would fail for another reason.
  s.replace(s.find("\"version\": 2"), 12, "\"version\": 7");
  s.replace(s.find("{\n    \"w\": 1\n  }"), 16, "null");
  s.replace(s.find("\"updated_at\""), 0, "\"other\": [1],\n  ");
  auto m = read_marker(dir.write("m.json", s));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 7u);
  EXPECT_FALSE(m->imported_window_state);  // null reads as absent
  fs::path out = dir.path() / "out.json";
  ASSERT_TRUE(write_marker(out, *m));
  std::string text = corvane_testing::read_file(out);
  // An unknown version survives the round trip, while the unknown member is dropped on writing.
  EXPECT_NE(text.find("\"version\": 7"), std::string::npos);
  EXPECT_EQ(text.find("imported_window_state"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
}

TEST(Marker, WriteFailuresCarryTheirCodes) {
  TempDir dir;
  dir.write("file", "x");
  // The parent here is a regular file, so no folder can be made at that place.
  auto r = write_marker(dir.path() / "file" / "migration_v2.json", MigrationMarkerV2{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "migration_dir_failed");
  fs::create_directories(dir.path() / "d" / "migration_v2.json");  // a folder in the way
  auto r2 = write_marker(dir.path() / "d" / "migration_v2.json", MigrationMarkerV2{});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code, "migration_rename_failed");
}

// A step the file system refuses is named, the old marker stays whole, and no
// folder is left half made.
TEST(Marker, RefusedStepsKeepTheOldMarker) {
  using base::files::testing::Op;
  struct Case {
    base::files::testing::Fault fault;
    const char* code;
  } cases[] = {
      {{Op::mkdir, EACCES, "fresh"}, "migration_dir_failed"},
      {{Op::open, EMFILE, "migration_v2.tmp"}, "migration_write_failed"},
      {{Op::write, ENOSPC, "migration_v2.tmp"}, "migration_write_failed"},
      {{Op::rename, EIO, "migration_v2.json"}, "migration_rename_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + std::string(" ") + base::files::testing::op_name(c.fault.op));
    TempDir dir;
    // Only the mkdir case needs a parent that is still absent; the others write beside an existing
    // marker, which must survive.
    const bool fresh = c.fault.op == Op::mkdir;
    const fs::path path = dir.path() / (fresh ? "fresh" : ".") / "migration_v2.json";
    if (!fresh) dir.write("migration_v2.json", kGood);
    MigrationMarkerV2 next;
    next.updated_at = 5;
    base::files::testing::ScopedFaultEnv faults;
    faults.fail(c.fault);
    auto r = write_marker(path, next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, std::strerror(c.fault.error));
    // Faults are lifted before the checks, so that these look at the real file system.
    faults.clear();
    if (fresh) {
      EXPECT_FALSE(fs::exists(path.parent_path()));
    } else {
      EXPECT_EQ(corvane_testing::read_file(path), kGood);
      EXPECT_EQ(read_marker(path)->updated_at, 1700000000u);
    }
  }
}

}  // namespace
}  // namespace desktop_core::migration
