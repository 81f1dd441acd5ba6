// End-to-end: the real daemon with fake-claude as its agent, for what the daemon
// owes the agent and the clients around it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner/session/tests/e2e_support.h"

namespace {

using namespace runner::testing;

// fd number -> link target, from /proc/<pid>/fd.
std::map<int, std::string> open_fds(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    auto target = fs::read_symlink(it->path(), lec);
    out[std::stoi(it->path().filename().string())] = lec ? "?" : target.string();
  }
  return out;
}

// An agent gets its standard streams and nothing of the daemon's: not the
// listening socket (which would keep the port bound after the daemon), not a
// client's connection.
// Descriptors of `pid` from 3 up that would survive an exec.
std::vector<std::string> inheritable_fds(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& [fd, target] : open_fds(pid)) {
    if (fd < 3) continue;
    std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    auto at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    if (!(flags & O_CLOEXEC)) out.push_back(std::to_string(fd) + " -> " + target);
  }
  return out;
}

TEST_F(SessionE2E, AgentHoldsOnlyItsStandardStreams) {
  set_script({{"turns", {{{{"text", "warm"}}}}}});
  start_daemon();
  auto c = connect();
  auto second = connect();  // another client, so a live connection exists besides the prompting one
  std::string id = create(*c)["id"];
  prompt(*c, id, "hi", "t1");
  ASSERT_TRUE(c->until_ended("t1")) << testing::PrintToString(c->kinds());

  // The agent stays warm after its turn, with both clients still connected.
  auto pids = agent_pids();
  ASSERT_EQ(pids.size(), 1u);
  auto fds = open_fds(pids[0]);
  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << testing::PrintToString(fds);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fds[i].rfind("pipe:", 0), 0u) << i << " " << fds[i];
  // Beyond those, only what the fake opened itself: its script and its log.
  for (const auto& [fd, target] : fds) {
    if (fd < 3) continue;
    EXPECT_TRUE(target == agent_log.string() || target == script.string())
        << "agent inherited fd " << fd << " -> " << target;
  }
  EXPECT_TRUE(c->request("ping").ok());
  EXPECT_TRUE(second->request("ping").ok());
  // And the daemon opens everything close-on-exec in the first place: the
  // listener, the clients' sockets, the agent's pipes, the lock file.
  EXPECT_EQ(inheritable_fds(daemon->pid()), std::vector<std::string>{});
}

TEST_F(SessionE2E, UploadChecksItsSessionThenItsParameters) {
  start_daemon();
  auto c = connect();
  std::string id = create(*c)["id"];
  auto r = c->request("session.upload_file", {{"session_id", id}, {"path", "a.txt"}, {"data", "aGk="}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "missing parameter `upload_url`");
  auto unknown = c->request("session.upload_file", {{"session_id", "nope"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no session `nope`");
  EXPECT_TRUE(c->request("ping").ok());
}

}  // namespace
