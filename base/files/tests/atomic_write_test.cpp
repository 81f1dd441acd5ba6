#include "base/files/atomic_write.h"
#include "base/files/tests/fault_env.h"
#include "testing/support/support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using base::files::WriteFailure;

namespace {

struct TempDir {
  corvane_testing::TempDir dir{"files_test"};
  fs::path path = dir.path();
};

std::string slurp(const fs::path& p) { return corvane_testing::read_file(p); }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

}  // namespace

// The mode asked for is the file's, whatever the umask takes away or leaves.
TEST(AtomicWrite, ModeIsExactUnderAnyUmask) {
  TempDir dir;
  fs::path target = dir.path / "mode.json";
  struct Case {
    mode_t umask, mode;
  } cases[] = {{022, 0600}, {077, 0644}, {0, 0640}, {027, 0660}};
  for (const auto& c : cases) {
    mode_t old = ::umask(c.umask);
    auto written = base::files::write_atomic(target, "x", c.mode);
    ::umask(old);
    ASSERT_TRUE(written.ok());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
  }
}

TEST(AtomicWrite, TempNamesAreUniqueAndKeepTheStem) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    fs::path t = base::files::temp_path_for("/x/config.json");
    EXPECT_EQ(t.parent_path(), "/x");
    EXPECT_EQ(t.filename().string().rfind("config.tmp" + std::to_string(::getpid()) + "-", 0), 0u)
        << t;
    EXPECT_TRUE(seen.insert(t.string()).second) << t;
  }
  // A name without extension gets one.
  EXPECT_EQ(base::files::temp_path_for("/x/hub").filename().string().rfind("hub.tmp", 0), 0u);
}

TEST(AtomicWrite, SymlinkAtTheTempNameIsNotFollowed) {
  TempDir dir;
  fs::path target = dir.path / "hub.json";
  fs::path victim = dir.path / "victim";
  { std::ofstream(victim) << "precious"; }
  fs::path temp = dir.path / "hub.tmp1";
  fs::create_symlink(victim, temp);

  auto refused = base::files::write_atomic_via(target, temp, "secret token");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().step, WriteFailure::Step::open_temp);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(temp));  // not ours: left alone
  EXPECT_FALSE(fs::exists(target));

  // A dangling symlink is not followed either (it would create the file elsewhere).
  fs::path elsewhere = dir.path / "elsewhere";
  fs::path temp2 = dir.path / "hub.tmp2";
  fs::create_symlink(elsewhere, temp2);
  ASSERT_FALSE(base::files::write_atomic_via(target, temp2, "secret token").ok());
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST(AtomicWrite, FailedWriteRemovesTheTemp) {
  // A file-size limit makes write(2) fail with EFBIG part-way through.
  TempDir dir;
  fs::path target = dir.path / "a.json";
  { std::ofstream(target) << "old"; }
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = base::files::write_atomic(target, std::string(10000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().step, WriteFailure::Step::write);
  EXPECT_EQ(written.error().error, std::errc::file_too_large);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"a.json"});
}

// A writer killed at a random point of its loop leaves the old file or a new
// one, whole: each round the writer tells of every replacement it finished,
// and is killed only once it has done one, so the file the round ends with
// must be one of its own, never the one the round began with.
TEST(AtomicWrite, KilledWriterLeavesTheOldOrTheNewFileWhole) {
  TempDir dir;
  fs::path target = dir.path / "config.json";
  constexpr size_t kSize = 256 * 1024;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(base::files::write_atomic(target, std::string(kSize, 'a')).ok());
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      ::fcntl(done[1], F_SETFL, O_NONBLOCK);  // a full pipe must not stop the writer
      for (int i = 0;; ++i)
        if (base::files::write_atomic(target, std::string(kSize, static_cast<char>('b' + i % 20))).ok())
          (void)!::write(done[1], "r", 1);
    }
    ::close(done[1]);
    struct pollfd p {done[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the writer finished no replacement";
    char c;
    ASSERT_EQ(::read(done[0], &c, 1), 1);
    ::usleep(static_cast<useconds_t>(round * 3000));  // somewhere in a later write
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(done[0]);
    std::string s = slurp(target);
    ASSERT_EQ(s.size(), kSize);
    EXPECT_EQ(s.find_first_not_of(s[0]), std::string::npos);
    EXPECT_NE(s[0], 'a') << "the file was never replaced";
  }
}

