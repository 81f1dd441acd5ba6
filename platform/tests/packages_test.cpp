// Which package owns a file, read from dpkg's lists: a database of the test's
// own, and the machine's for a file every Debian system has.
#include "platform/packages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support/support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The base name of a matching list becomes the owner, so the cases below vary the path asked for
// and the lists searched, not the database.
TEST(DpkgOwner, TheListHoldingTheFileAsGivenOrResolved) {
  corvane_testing::TempDir dir("dpkg");
  fs::path exe = dir.write("usr/bin/tool", "#!/bin/sh\n", 0755);
  // No list names the link itself, so its case passes only when the link is resolved to exe.
  fs::create_symlink(exe, dir.path() / "usr/bin/tool-link");
  fs::path other = dir.write("usr/bin/other", "", 0755);
  // The part after the colon is dpkg's architecture mark; the expected owner is plain "tool".
  dir.write("info/tool:amd64.list", "/.\n/usr\n" + exe.string() + "\n");
  dir.write("info/tool.md5sums", exe.string() + "\n");
  // Both lines are a real path with more text after it, so only a match on the whole line rejects
  // them.
  dir.write("info/near.list", exe.string() + "-not\n" + other.string() + "x\n");
  fs::path info = dir.path() / "info";
  struct Case {
    const char* name;
    fs::path file;
    Names names;
    std::optional<std::string> owner;
  } cases[] = {
      {"the file", exe, {"tool"}, "tool"},
      {"a link to it", dir.path() / "usr/bin/tool-link", {"tool"}, "tool"},
      {"every list", exe, {}, "tool"},
      {"only the lists named", exe, {"near"}, std::nullopt},
      {"a path that only starts a line", other, {}, std::nullopt},
      {"relative", "usr/bin/tool", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dpkg_owner(c.file, c.names, info), c.owner);
  }
  EXPECT_FALSE(dpkg_owner(exe, {}, dir.path() / "missing")) << "no database";
}

TEST(DpkgOwner, TheMachinesOwnShell) {
  // ASSERT stops here, so a machine without that list fails with this message rather than with a
  // wrong owner.
  ASSERT_TRUE(fs::exists(std::string(kDpkgInfo) + "/dash.list")) << "dpkg keeps no list of dash here";
  EXPECT_EQ(dpkg_owner("/usr/bin/dash", {"dash"}), "dash");
  EXPECT_EQ(dpkg_owner("/usr/bin/dash", {}), "dash");
}

}  // namespace
}  // namespace platform
