/*
 * Checks the run-offline.sh wrapper and the re-execution of a test inside a network namespace. The
 * RunOffline tests mostly run shell command lines through capture and compare exit status and
 * merged output, so they pin the script's status codes and parts of its wording. The
 * RunTestOffline tests call the in-process checks instead: one uses loopback sockets in the
 * re-executed child, the other makes sure an ordinary host is not taken for isolated.
 */
#include "testing/support/prerequisite.h"
#include "testing/netns/offline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace corvane_testing {
namespace {

// status is the exit code, or -1 when popen failed or the shell did not exit normally.
struct Captured {
  int status;
  std::string out;
};

// The redirection is appended as text, so in "a; b" it would cover only b. Output is read to its
// end before pclose collects the status.
Captured capture(const std::string& cmd) {
  Captured c{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return c;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  int st = pclose(p);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

std::string script_cmd() { return "bash '" + run_offline_script() + "'"; }

TEST(RunOffline, ArgvWrapsTheCommand) {
  auto argv = offline_argv({"claude", "-p"});
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "bash");
  EXPECT_EQ(argv[1], run_offline_script());
  EXPECT_EQ(argv[2], "claude");
  EXPECT_EQ(argv[3], "-p");
}

TEST(RunOffline, CommandSeesOnlyLoopbackAndALocalResolver) {
  if (!offline_isolation_available()) CORVANE_PREREQUISITE_MISSING("offline isolation unavailable: " + offline_isolation_problem());
  // The single quotes keep the outer shell from expanding $CORVANE_OFFLINE, so the value printed
  // is the one set inside. tail skips the two header lines of the interface table.
  auto c = capture(script_cmd() +
                   " sh -c 'tail -n +3 /proc/self/net/dev | cut -d: -f1 | tr -d \" \"; cat /etc/resolv.conf; "
                   "echo offline=$CORVANE_OFFLINE; exit 7'");
  EXPECT_EQ(c.status, 7) << c.out;  // the command's status is passed on
  // A second interface would add a line after "lo" and fail the comparison.
  EXPECT_EQ(c.out, "lo\nnameserver 127.0.0.1\noffline=1\n");
}

TEST(RunOffline, NestsAndLeavesTheHostResolverAlone) {
  if (!offline_isolation_available()) CORVANE_PREREQUISITE_MISSING("offline isolation unavailable: " + offline_isolation_problem());
  std::ifstream before_in("/etc/resolv.conf");
  std::stringstream before;
  before << before_in.rdbuf();
  // The inner script runs inside the outer one's namespace. The host file is read by this process,
  // outside both, before and after, so a change that leaks out shows up.
  auto c = capture(script_cmd() + " " + script_cmd() + " cat /etc/resolv.conf");
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "nameserver 127.0.0.1\n");
  std::ifstream after_in("/etc/resolv.conf");
  std::stringstream after;
  after << after_in.rdbuf();
  EXPECT_EQ(before.str(), after.str());
}

TEST(RunOffline, RefusesWithoutPrivilege) {
  // Without root the script can be run directly; as root, the test must first give up its
  // privilege through setpriv.
  if (geteuid() != 0) {
    auto c = capture(script_cmd() + " echo ran");
    EXPECT_EQ(c.status, 125);
    EXPECT_EQ(c.out.find("ran"), std::string::npos);
    return;
  }
  if (system("command -v setpriv >/dev/null 2>&1") != 0) CORVANE_PREREQUISITE_MISSING("setpriv not installed");
  // A copy the other user can reach: the checkout may sit in a folder only its owner may enter.
  TempDir dir("run-offline");
  namespace fs = std::filesystem;
  fs::permissions(dir.path(), fs::perms(0755));
  fs::path copy = dir.path() / "run-offline.sh";
  fs::copy_file(run_offline_script(), copy);
  fs::permissions(copy, fs::perms(0755));
  auto c = capture("setpriv --reuid=65534 --regid=65534 --clear-groups bash '" + copy.string() + "' echo ran");
  EXPECT_EQ(c.status, 125) << c.out;
  EXPECT_NE(c.out.find("refusing to run the command"), std::string::npos) << c.out;
  // The newline ties the match to what echo prints, so "ran" inside a longer line of the message
  // does not count.
  EXPECT_EQ(c.out.find("ran\n"), std::string::npos) << c.out;
}

TEST(RunOffline, UsageWithoutCommand) {
  // Needs no isolation check: the usage error is expected with or without privilege.
  auto c = capture(script_cmd());
  EXPECT_EQ(c.status, 2);
  EXPECT_NE(c.out.find("usage"), std::string::npos);
}

// The re-executed body runs in the namespace: loopback works, nothing else exists.
TEST(RunTestOffline, BodyRunsIsolatedWithWorkingLoopback) {
  CORVANE_RUN_TEST_OFFLINE();
  ASSERT_TRUE(isolated_here()) << isolation_problem_here();
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof addr;
  // The zeroed port made bind pick a free one; this writes it back into addr for the connect.
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen backlog, so no accept is needed.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(client);
  close(server);
}

TEST(RunTestOffline, HostIsNotMistakenForANamespace) {
  if (getenv("CORVANE_OFFLINE")) GTEST_SKIP() << "the whole run is already inside a namespace";
  // A machine with a real network interface must never count as isolated.
  std::ifstream dev("/proc/self/net/dev");
  std::string all((std::istreambuf_iterator<char>(dev)), std::istreambuf_iterator<char>());
  size_t lines = std::count(all.begin(), all.end(), '\n');
  // Two header lines plus "lo" make 3; a further interface makes at least 4.
  if (lines <= 3) GTEST_SKIP() << "this machine has only loopback";
  EXPECT_FALSE(isolated_here());
  // Pins the reason to the interface check rather than the route check.
  EXPECT_NE(isolation_problem_here().find("is present"), std::string::npos);
}

}  // namespace
}  // namespace corvane_testing
