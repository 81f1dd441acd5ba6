// Bounded runs of short-lived tools.
#include "platform/services/run_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using platform::services::run_tool;
using platform::services::ToolRun;

// A nonzero exit is still a result, not an error: the call succeeds and the code carries the 3.
// The newline in the input lets the shell's read finish.
TEST(RunTool, CollectsOutputStatusAndInput) {
  ToolRun run;
  run.argv = {"/bin/sh", "-c", "read x; echo got $x; echo oops >&2; exit 3"};
  run.stdin_text = "secret\n";
  auto r = run_tool(run);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->out, "got secret\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_FALSE(r->success());
}

TEST(RunTool, EnvironmentChangesAndPathLookup) {
  ::setenv("RUN_TOOL_GONE", "x", 1);
  ToolRun run;
  // The second expansion prints "none" only if the variable is unset or empty, so the value set in
  // this process must not reach the child.
  run.argv = {"sh", "-c", "echo ${RUN_TOOL_SET}-${RUN_TOOL_GONE:-none}"};
  run.env = {{"RUN_TOOL_SET", "yes"}, {"RUN_TOOL_GONE", std::nullopt}};
  auto r = run_tool(run);
  ::unsetenv("RUN_TOOL_GONE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "yes-none\n");
  run.argv = {"no-such-tool-anywhere"};
  EXPECT_FALSE(run_tool(run));
}

TEST(RunTool, TimeoutKillsTheWholeGroupAndOutputIsCapped) {
  ToolRun run;
  // The tool writes 100000 bytes and then sleeps past the 300 ms limit, so the same run meets both
  // bounds: 1000 bytes are kept, and they survive the kill.
  run.argv = {"/bin/sh", "-c", "sleep 30 & yes | head -c 100000; sleep 30"};
  run.timeout = std::chrono::milliseconds(300);
  run.max_output = 1000;
  auto start = std::chrono::steady_clock::now();
  auto r = run_tool(run);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunTool, ChildGetsOnlyItsStandardStreams) {
  int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  // A descriptor below 3 would be taken for a standard stream and could not show a leak. A leaked
  // one would add a line to the listing.
  ASSERT_GE(fd, 3);
  ToolRun run;
  run.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
  auto r = run_tool(run);
  ::close(fd);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls opens to read the directory.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

}  // namespace
