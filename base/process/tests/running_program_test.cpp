#include "base/process/running_program.h"

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using base::process::running_program;

// A process running a copy of sleep, then the copy's path dealt with as an
// upgrade, a removal or a move deals with it.
TEST(RunningProgram, SaysWhenThePathNoLongerHoldsTheRunningFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool replaced;
  } cases[] = {
      {"untouched", [](const fs::path&) {}, false},
      {"a new file renamed over it", [](const fs::path& p) {
         fs::copy_file("/bin/sleep", p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       }, true},
      {"removed", [](const fs::path& p) { fs::remove(p); }, true},
      // The old file kept under another name: the kernel marks nothing.
      {"kept aside, a new one in its place", [](const fs::path& p) {
         fs::create_hard_link(p, p.string() + ".old");
         fs::remove(p);
         fs::copy_file("/bin/sleep", p);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_testing::TempDir d;
    fs::path exe = d.path() / "prog";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    base::process::Command cmd(exe.string());
    cmd.arg("300").kill_on_drop();
    auto child = base::process::spawn(cmd);
    ASSERT_TRUE(child);
    c.change(exe);
    auto p = running_program(child->pid());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, exe);  // never with the kernel's mark
    EXPECT_EQ(p->replaced, c.replaced);
  }
  EXPECT_FALSE(running_program(0)->replaced);
  EXPECT_FALSE(running_program(-5));
}

}  // namespace
