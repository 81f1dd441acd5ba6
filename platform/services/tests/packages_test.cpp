// Which package owns a file, asked of the real dpkg-query: over a database of
// the test's own, and the machine's for a file every Debian system has.
#include "platform/services/packages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/services/tests/dpkg_admin.h"
#include "testing/support/support.h"

namespace platform::services {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Two packages share the first database: "tool" lists the file itself, while "near" lists only
// longer paths that begin with a real file's path. A match therefore has to cover a whole line of
// a list, and the names given limit which lists are looked at.
TEST(DpkgOwner, TheListHoldingTheFileAsGivenOrResolved) {
  corvane_testing::TempDir dir("dpkg");
  fs::path exe = dir.write("usr/bin/tool", "#!/bin/sh\n", 0755);
  fs::create_symlink(exe, dir.path() / "usr/bin/tool-link");
  fs::path other = dir.write("usr/bin/other", "", 0755);
  fs::path info = testing::dpkg_admin(dir.path() / "dpkg",
                                      {{"tool", {exe.string()}}, {"near", {exe.string() + "-not", other.string() + "x"}}});
  // A path with a pattern's characters matches only itself.
  fs::path starred = dir.write("usr/bin/t*", "", 0755);
  // Both a plain name and one with a literal star are listed, so the lookups below show the star
  // taken as a character.
  testing::dpkg_admin(dir.path() / "dpkg2", {{"star", {(dir.path() / "usr/bin/tool").string(), starred.string()}}});
  struct Case {
    const char* name;
    fs::path file;
    // Empty means every list; otherwise only these packages are asked, so {"near"} finds no owner
    // for a file that "tool" lists.
    Names names;
    std::optional<std::string> owner;
  } cases[] = {
      {"the file", exe, {"tool"}, "tool"},
      {"a link to it", dir.path() / "usr/bin/tool-link", {"tool"}, "tool"},
      {"every list", exe, {}, "tool"},
      {"only the lists named", exe, {"near"}, std::nullopt},
      {"a path that only starts a line", other, {}, std::nullopt},
      {"relative", "usr/bin/tool", {}, std::nullopt},
      {"a name that is an option", exe, {"--help"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dpkg_owner(c.file, c.names, info), c.owner);
  }
  EXPECT_FALSE(dpkg_owner(exe, {}, dir.path() / "missing")) << "no database";
  EXPECT_EQ(dpkg_owner(starred, {}, dir.path() / "dpkg2"), "star");
  // As a pattern, "t?" would match the listed "t*", so an answer here would mean the path had been
  // expanded.
  EXPECT_FALSE(dpkg_owner(dir.path() / "usr/bin/t?", {}, dir.path() / "dpkg2")) << "a pattern is no path";
}

// Relies on a machine whose dpkg database has dash and whose /bin/sh resolves to it.
TEST(DpkgOwner, TheMachinesOwnShell) {
  EXPECT_EQ(dpkg_owner("/usr/bin/dash", {"dash"}), "dash");
  EXPECT_EQ(dpkg_owner("/usr/bin/dash", {}), "dash");
  EXPECT_EQ(dpkg_owner("/bin/sh", {}), "dash") << "a link dpkg diverted, resolved";
}

}  // namespace
}  // namespace platform::services
