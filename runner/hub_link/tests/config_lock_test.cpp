// Concurrent load-change-save of config.json from several processes.
#include "runner/config/config_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace runner::config {
namespace {

// Without the lock, two writers that each add their own link lose one of the
// two; with it every change lands.
TEST(ConfigLock, ConcurrentWritersInSeveralProcessesAllLand) {
  corvane_testing::TempDir dir;
  auto file = dir.path() / "config.json";
  constexpr int kProcs = 4, kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto r = update_config(file, [&](Config& c) -> base::Result<bool> {
          c.hubs.push_back(HubLink::make("http://hub" + std::to_string(p) + "-" + std::to_string(i)));
          return true;
        });
        if (!r) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto c = Config::load_from(file);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hubs.size(), static_cast<size_t>(kProcs * kEach));
}

TEST(ConfigLock, AFailedChangeLeavesTheFileAndAHeldLockTimesOut) {
  corvane_testing::TempDir dir;
  auto file = dir.path() / "config.json";
  ASSERT_TRUE(update_config(file, [](Config& c) -> base::Result<bool> {
    c.hubs.push_back(HubLink::make("http://kept"));
    return true;
  }));
  auto failed = update_config(file, [](Config& c) -> base::Result<bool> {
    c.hubs.clear();
    return base::make_error("hub was removed while pairing");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "hub was removed while pairing");
  EXPECT_EQ(Config::load_from(file)->hubs.size(), 1u);

  // Another holder of the lock: a bounded wait, then a clear error.
  int fd = ::open(config_lock_path(file).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r = update_config(file, [](Config&) -> base::Result<bool> { return true; }, std::chrono::milliseconds(100));
    ::_exit(!r && r.error().chain() == "config.json is locked by another process" ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(fd);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
}  // namespace runner::config
