// Revealing workspace files: only this machine's, inside the workspaces
// folder after links are resolved, never hidden, never a script.
#include "desktop-core/host/reveal.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace desktop_core::host {
namespace {

namespace fs = std::filesystem;

TEST(RevealWorkspaceFile, Refusals) {
  corvane_testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path ws = root / "workspaces";
  fs::create_directories(ws / "agent" / ".hidden");
  fs::create_directories(root / "outside");
  std::ofstream(ws / "agent" / "notes.txt") << "x";
  std::ofstream(ws / "agent" / ".hidden" / "f.txt") << "x";
  std::ofstream(ws / "agent" / "run.txt") << "x";
  std::ofstream(ws / "agent" / "tool.sh") << "x";
  std::ofstream(ws / "top.txt") << "x";
  std::ofstream(root / "outside" / "secret.txt") << "x";
  fs::create_symlink(root / "outside" / "secret.txt", ws / "agent" / "escape.txt");
  fs::create_symlink(ws / "agent" / "tool.sh", ws / "agent" / "innocent.txt");
  fs::create_symlink(ws / "agent" / ".hidden" / "f.txt", ws / "agent" / "peek.txt");
  const std::vector<std::string> ids = {"c1", "m1"};
  struct Case {
    const char* name;
    std::string computer;
    fs::path file;
    std::string code, message;
  };
  const Case cases[] = {
      {"ok", " c1 ", ws / "agent" / "notes.txt", "", ""},
      {"other computer", "c2", ws / "agent" / "notes.txt", "wrong_computer",
       "workspace file belongs to a different computer and cannot be revealed locally"},
      {"script", "c1", ws / "agent" / "tool.SH ", "executable_extension_blocked",
       "revealing or launching executable scripts/installers is blocked by security policy"},
      {"top level", "c1", ws / "top.txt", "permission_denied",
       "workspace file must reside inside an agent workspace subfolder"},
      {"hidden", "c1", ws / "agent" / ".hidden" / "f.txt", "permission_denied",
       "hidden files and parent directory traversals are forbidden"},
      {"dot dot", "c1", ws / "agent" / ".." / "top.txt", "permission_denied",
       "hidden files and parent directory traversals are forbidden"},
      {"missing", "c1", ws / "agent" / "gone.txt", "workspace_file_missing",
       "target file is unavailable in the local Corvane workspace"},
      {"link out", "c1", ws / "agent" / "escape.txt", "permission_denied",
       "only files inside the local Corvane workspace directory can be revealed"},
      {"link to a script", "c1", ws / "agent" / "innocent.txt", "executable_extension_blocked",
       "target resolves to a blocked executable or installer suffix"},
      {"link to hidden", "c1", ws / "agent" / "peek.txt", "permission_denied",
       "hidden files and parent directory traversals are forbidden"},
      {"a folder", "c1", ws / "agent" / ".hidden" / ".." / ".." / "agent", "permission_denied",
       "hidden files and parent directory traversals are forbidden"},
  };
  for (const auto& c : cases) {
    auto r = resolve_workspace_file(c.computer, ids, ws, c.file.string());
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.file);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
  auto none = resolve_workspace_file("c1", ids, root / "nope", (root / "nope" / "a" / "b.txt").string());
  EXPECT_EQ(none.error().code, "workspace_root_missing");

  PlatformTools tools;
  tools.opener = "/bin/true";
  EXPECT_TRUE(reveal_workspace_file(tools, "c1", ids, ws, (ws / "agent" / "notes.txt").string()).ok());
  tools.opener = "/bin/false";
  auto failed = reveal_workspace_file(tools, "c1", ids, ws, (ws / "agent" / "notes.txt").string());
  EXPECT_EQ(failed.error().code, "reveal_failed");
  EXPECT_EQ(failed.error().message, "system error: open -R exited with 1");
}

}  // namespace
}  // namespace desktop_core::host
