#include "base/files/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files/atomic_write.h"
#include "base/files/lock_file.h"
#include "base/files/read_file.h"
#include "base/files/tests/fault_env.h"
#include "testing/support/support.h"

namespace fs = std::filesystem;
using base::files::WriteFailure;
using base::files::testing::Op;
using base::files::testing::ScopedFaultEnv;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Every step of a replacement that can fail, with each common cause: the
// failure names its step and the system's error, the old file stays whole and
// no temporary is left behind.
TEST(FileFaults, EachFailedStepOfAReplacementKeepsTheOldFileAndSaysWhy) {
  struct Step {
    Op op;
    WriteFailure::Step step;
    bool names_target;  // the failure names the target, not the temporary
  };
  const Step steps[] = {
      {Op::open, WriteFailure::Step::open_temp, false},
      {Op::write, WriteFailure::Step::write, false},
      {Op::fsync, WriteFailure::Step::sync, false},
      {Op::rename, WriteFailure::Step::rename, true},
  };
  for (const Step& s : steps) {
    for (int err : {ENOSPC, EIO, EACCES}) {
      SCOPED_TRACE(std::string(base::files::testing::op_name(s.op)) + " " + std::strerror(err));
      corvane_testing::TempDir dir("file_faults");
      fs::path target = dir.path() / "sessions.json";
      { std::ofstream(target) << "the old sessions, longer than the new"; }
      std::optional<WriteFailure> failure;
      {
        ScopedFaultEnv faults;
        faults.fail(s.op, err, "sessions");
        failure = base::files::write_atomic(target, "new");
        EXPECT_EQ(faults.injected(), 1u);
      }
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->step, s.step) << base::files::step_name(failure->step);
      EXPECT_EQ(failure->error.value(), err);
      if (s.names_target)
        EXPECT_EQ(failure->path, target);
      else
        EXPECT_EQ(failure->path.parent_path(), dir.path());
      EXPECT_EQ(corvane_testing::read_file(target), "the old sessions, longer than the new");
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sessions.json"});
      // The fault gone, the same call goes through.
      EXPECT_FALSE(base::files::write_atomic(target, "new"));
      EXPECT_EQ(corvane_testing::read_file(target), "new");
    }
  }
}

// A read that fails at the open or part-way gives the error, never a short
// file taken for the whole one.
TEST(FileFaults, FailedReadIsAnErrorNotAShortFile) {
  corvane_testing::TempDir dir("file_faults");
  fs::path file = dir.path() / "config.json";
  { std::ofstream(file) << std::string(100000, 'x'); }
  for (Op op : {Op::open, Op::read}) {
    for (int err : {EIO, EACCES}) {
      SCOPED_TRACE(std::string(base::files::testing::op_name(op)) + " " + std::strerror(err));
      ScopedFaultEnv faults;
      faults.fail(op, err, "config.json");
      auto r = base::files::read_file(file);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "read " + file.string());
      EXPECT_EQ(r.error().os_error(), err);
    }
  }
  auto r = base::files::read_file(file);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 100000u);
}

TEST(FileLayer, OpensAreCloseOnExecAndRefuseALinkWhenAsked) {
  corvane_testing::TempDir dir("file_layer");
  fs::path file = dir.path() / "f";
  { std::ofstream(file) << "x"; }
  fs::create_symlink(file, dir.path() / "link");

  for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDONLY | O_NOFOLLOW}) {
    auto fd = base::files::open_file(file, flags);
    ASSERT_TRUE(fd) << std::strerror(errno);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << flags;
  }
  auto dirfd = base::files::open_file(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dirfd);
  EXPECT_NE(::fcntl(dirfd.get(), F_GETFD) & FD_CLOEXEC, 0);
  auto at = base::files::open_file_at(dirfd.get(), "f", O_RDONLY | O_NOFOLLOW);
  ASSERT_TRUE(at);
  EXPECT_NE(::fcntl(at.get(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_TRUE(base::files::open_file(dir.path() / "link", O_RDONLY));
  EXPECT_FALSE(base::files::open_file(dir.path() / "link", O_RDONLY | O_NOFOLLOW));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(base::files::open_file_at(dirfd.get(), "link", O_RDONLY | O_NOFOLLOW));
  EXPECT_EQ(errno, ELOOP);

  std::string bounded;
  ASSERT_FALSE(base::files::read_to_end(at.get(), bounded, 0));
  EXPECT_EQ(bounded, "");
}

// A thread may still be at work while the process exits (the daemon's login-shell
// probe is one): the file layer must still serve it after the statics are torn
// down. The executable's destructor functions run after every static destructor.
bool g_open_after_exit = false;
__attribute__((destructor)) void open_after_exit() {
  if (!g_open_after_exit) return;
  auto fd = base::files::open_file("/dev/null", O_RDONLY);
  char c;
  ::_exit(fd && base::files::read_some(fd.get(), &c, 1) == 0 ? 0 : 86);
}

TEST(FileLayer, ServesAThreadThatOutlivesTheStatics) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_open_after_exit = true;
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// One lock, one waiting rule: a holder makes the wait run out with a clear
// error; once it lets go the lock is taken, and held while the descriptor lives.
TEST(LockFile, AHolderMakesTheWaitRunOutThenTheLockIsTaken) {
  corvane_testing::TempDir dir("lock_file");
  fs::path path = dir.path() / "config.json.lock";
  auto holder = base::files::open_lock_file(path);
  ASSERT_TRUE(holder.ok()) << holder.error();
  ASSERT_EQ(base::files::try_lock(*holder, path).value_or(false), true);

  auto start = std::chrono::steady_clock::now();
  auto refused = base::files::lock_within(path, std::chrono::milliseconds(30), "config.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "config.json is locked by another process");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  holder->reset();
  auto taken = base::files::lock_within(path, std::chrono::milliseconds(0), "config.json");
  ASSERT_TRUE(taken.ok()) << taken.error();
  auto other = base::files::open_lock_file(path);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(base::files::try_lock(*other, path).value_or(true), false);

  auto missing = base::files::lock_within(dir.path() / "no" / "x.lock", std::chrono::milliseconds(0), "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "no" / "x.lock").string());
}

}  // namespace
