#include "base/files/atomic_write.h"
#include "base/files/tests/fault_env.h"
#include "testing/support/support.h"

#include <gtest/gtest.h>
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

// Both forms of the replacement: what a reader sees is the same.
using Writer = std::optional<WriteFailure> (*)(const fs::path&, std::string_view);
const std::pair<const char*, Writer> kForms[] = {
    {"synced", [](const fs::path& t, std::string_view d) { return base::files::write_atomic(t, d); }},
    {"unsynced", [](const fs::path& t, std::string_view d) { return base::files::write_atomic_unsynced(t, d); }},
};

TEST(AtomicWrite, ReplacesWholeFileWithOwnerOnlyModeAndLeavesNoTemp) {
  for (auto [name, write] : kForms) {
    TempDir dir;
    fs::path target = dir.path / "config.json";
    { std::ofstream(target) << "old content that is longer"; }
    ::chmod(target.c_str(), 0644);

    ASSERT_FALSE(write(target, "new")) << name;
    EXPECT_EQ(slurp(target), "new") << name;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"config.json"}) << name;

    ASSERT_FALSE(write(target, "")) << name;
    EXPECT_EQ(slurp(target), "") << name;
    // A missing directory fails at the temporary and creates nothing.
    auto f = write(dir.path / "no" / "such" / "daemon.json", "x");
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->step, WriteFailure::Step::open_temp) << name;
    EXPECT_FALSE(fs::exists(dir.path / "no")) << name;
  }
}

// The mode asked for is the file's, whatever the umask takes away or leaves.
TEST(AtomicWrite, ModeIsExactUnderAnyUmask) {
  TempDir dir;
  fs::path target = dir.path / "mode.json";
  struct Case {
    mode_t umask, mode;
  } cases[] = {{022, 0600}, {077, 0644}, {0, 0640}, {027, 0660}};
  for (const auto& c : cases) {
    mode_t old = ::umask(c.umask);
    auto failure = base::files::write_atomic(target, "x", c.mode);
    ::umask(old);
    ASSERT_FALSE(failure);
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

TEST(AtomicWrite, MissingDirectoryFailsOpeningTheTemp) {
  TempDir dir;
  fs::path target = dir.path / "missing" / "sessions.json";
  auto failure = base::files::write_atomic(target, "x");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, WriteFailure::Step::open_temp);
  EXPECT_EQ(failure->path.parent_path(), target.parent_path());
  EXPECT_EQ(failure->error, std::errc::no_such_file_or_directory);
}

TEST(AtomicWrite, SymlinkAtTheTempNameIsNotFollowed) {
  TempDir dir;
  fs::path target = dir.path / "hub.json";
  fs::path victim = dir.path / "victim";
  { std::ofstream(victim) << "precious"; }
  fs::path temp = dir.path / "hub.tmp1";
  fs::create_symlink(victim, temp);

  auto failure = base::files::write_atomic_via(target, temp, "secret token");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, WriteFailure::Step::open_temp);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(temp));  // not ours: left alone
  EXPECT_FALSE(fs::exists(target));

  // A dangling symlink is not followed either (it would create the file elsewhere).
  fs::path elsewhere = dir.path / "elsewhere";
  fs::path temp2 = dir.path / "hub.tmp2";
  fs::create_symlink(elsewhere, temp2);
  ASSERT_TRUE(base::files::write_atomic_via(target, temp2, "secret token"));
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST(AtomicWrite, FailedRenameRemovesTheTempAndKeepsTheTarget) {
  TempDir dir;
  fs::path target = dir.path / "state.json";
  fs::create_directory(target);  // a non-empty directory cannot be replaced by a file
  { std::ofstream(target / "keep") << "x"; }
  auto failure = base::files::write_atomic(target, "data");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, WriteFailure::Step::rename);
  EXPECT_EQ(failure->path, target);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"state.json"});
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
  auto failure = base::files::write_atomic(target, std::string(10000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, WriteFailure::Step::write);
  EXPECT_EQ(failure->error, std::errc::file_too_large);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"a.json"});
}

TEST(AtomicWrite, UnsyncedDirectoryAfterTheRenameIsNoFailure) {
  // The directory sync opens the directory, and here that open fails: the file
  // is replaced all the same, so the write succeeds and says what it could not do.
  TempDir dir;
  fs::path target = dir.path / "daemon.json";
  { std::ofstream(target) << "old"; }
  {
    base::files::testing::ScopedFaultEnv faults;
    faults.fail(base::files::testing::Op::open, EIO, dir.path.string(), O_DIRECTORY);
    std::error_code unsynced = std::make_error_code(std::errc::interrupted);  // must be overwritten
    auto failure = base::files::write_atomic(target, "new", 0600, &unsynced);
    EXPECT_FALSE(failure) << base::files::step_name(failure->step);
    EXPECT_EQ(unsynced, std::errc::io_error);
    // Without the out-parameter it is quietly a success too.
    EXPECT_FALSE(base::files::write_atomic(target, "newer"));
    EXPECT_EQ(faults.injected(), 2u);
  }
  EXPECT_EQ(slurp(target), "newer");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"daemon.json"});

  // A synced directory clears what an earlier call left in the out-parameter.
  std::error_code unsynced = std::make_error_code(std::errc::io_error);
  EXPECT_FALSE(base::files::write_atomic(target, "again", 0600, &unsynced));
  EXPECT_FALSE(unsynced);
}

TEST(AtomicWrite, ConcurrentWritersNeverTearTheFile) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 40;
  constexpr size_t kSize = 64 * 1024;
  for (auto [name, write] : kForms) {
    SCOPED_TRACE(name);
    TempDir dir;
    fs::path target = dir.path / "sessions.json";
    ASSERT_FALSE(write(target, std::string(kSize, 'a')));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w, write = write] {
        std::string payload(kSize, static_cast<char>('a' + w));
        for (int i = 0; i < kRounds; ++i)
          if (write(target, payload)) ++failures;
      });
    }
    std::thread reader([&] {
      while (!done) {
        std::string s = slurp(target);
        if (s.size() != kSize || s.find_first_not_of(s[0]) != std::string::npos) ++torn;
      }
    });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"sessions.json"});
  }
}

TEST(AtomicWrite, KilledWriterLeavesTheOldOrTheNewFileWhole) {
  TempDir dir;
  fs::path target = dir.path / "config.json";
  constexpr size_t kSize = 256 * 1024;
  ASSERT_FALSE(base::files::write_atomic(target, std::string(kSize, 'a')));
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) base::files::write_atomic(target, std::string(kSize, 'b' + i % 20));
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string s = slurp(target);
    ASSERT_EQ(s.size(), kSize) << "round " << round;
    EXPECT_EQ(s.find_first_not_of(s[0]), std::string::npos) << "round " << round;
  }
}

namespace {

TEST(AtomicWrite, StaleTempsOfDeadWritersAreSweptOthersKept) {
  TempDir dir;
  // A writer that died: fork a child, take a temp name in it, let it exit.
  pid_t child = ::fork();
  if (child == 0) {
    std::ofstream(base::files::temp_path_for(dir.path / "sessions.json")) << "half";
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto live = base::files::temp_path_for(dir.path / "config.json");  // ours: still running
  std::ofstream(live) << "in flight";
  for (const char* keep : {"notes.tmp", "x.tmp12-3-zzzzzzzz", "sessions.json", "y.tmp1-2-0123abcd"})
    std::ofstream(dir.path / keep) << "keep";  // not a temp name, or pid 1 (alive)
  fs::create_directory(dir.path / "d.tmp999999-1-0123abcd");  // a directory is never removed

  EXPECT_EQ(base::files::remove_stale_temps(dir.path), 1u);
  std::set<std::string> left;
  for (auto& n : entries(dir.path)) left.insert(n);
  EXPECT_EQ(left, (std::set<std::string>{live.filename().string(), "notes.tmp", "x.tmp12-3-zzzzzzzz", "sessions.json",
                                         "y.tmp1-2-0123abcd", "d.tmp999999-1-0123abcd"}));
  EXPECT_EQ(base::files::remove_stale_temps(dir.path / "missing"), 0u);
}

}  // namespace
