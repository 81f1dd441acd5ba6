// The file layer's contract, held by each Env: the system's, a FaultEnv over
// it, and the in-memory one the other suites may run on.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/lock_file.h"
#include "base/files/read_file.h"
#include "base/files/tests/env_kinds.h"

namespace fs = std::filesystem;
using base::files::FileType;
using base::files::WriteFailure;
using base::files::WriteResult;
using base::files::testing::get;
using base::files::testing::names_in;
using base::files::testing::Op;
using base::files::testing::put;
using base::files::testing::ScopedFaultEnv;

namespace {

class EveryEnv : public base::files::testing::EveryEnvTest {};
INSTANTIATE_TEST_SUITE_P(Envs, EveryEnv, ::testing::ValuesIn(base::files::testing::kEveryEnv),
                         base::files::testing::EnvParamName());

// Both forms of the replacement: what a reader sees is the same.
using Writer = WriteResult (*)(const fs::path&, std::string_view);
const std::pair<const char*, Writer> kForms[] = {
    {"synced", [](const fs::path& t, std::string_view d) { return base::files::write_atomic(t, d); }},
    {"unsynced", [](const fs::path& t, std::string_view d) { return base::files::write_atomic_unsynced(t, d); }},
};

TEST_P(EveryEnv, ReplacementIsWholeOwnerOnlyAndLeavesNoTemp) {
  for (auto [name, write] : kForms) {
    SCOPED_TRACE(name);
    fs::path dir = this->root() / name;
    ASSERT_TRUE(base::files::make_dirs(dir).ok());
    fs::path target = dir / "config.json";
    put(target, "old content that is longer");

    ASSERT_TRUE(write(target, "new").ok());
    EXPECT_EQ(get(target), "new");
    auto info = base::files::file_info(target);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->mode, 0600u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.json"});

    ASSERT_TRUE(write(target, "").ok());
    EXPECT_EQ(get(target), "");
    // A missing directory fails at the temporary and creates nothing.
    auto f = write(dir / "no" / "such" / "daemon.json", "x");
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().step, WriteFailure::Step::open_temp);
    EXPECT_EQ(f.error().error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(f.error().path.parent_path(), dir / "no" / "such");
    EXPECT_FALSE(base::files::path_exists(dir / "no"));
  }
}

TEST_P(EveryEnv, FailedRenameRemovesTheTempAndKeepsTheTarget) {
  fs::path target = this->root() / "state.json";
  // A non-empty directory cannot be replaced by a file.
  ASSERT_TRUE(base::files::make_dirs(target).ok());
  put(target / "keep", "x");
  auto r = base::files::write_atomic(target, "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, WriteFailure::Step::rename);
  EXPECT_EQ(r.error().path, target);
  EXPECT_TRUE(base::files::is_dir(target));
  EXPECT_EQ(names_in(this->root()), std::vector<std::string>{"state.json"});
}

// Every step of a replacement that can fail, with each common cause: the
// failure names its step and the system's error, the old file stays whole and
// no temporary is left behind.
TEST_P(EveryEnv, EachFailedStepOfAReplacementKeepsTheOldFileAndSaysWhy) {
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
  int round = 0;
  for (const Step& s : steps) {
    for (int err : {ENOSPC, EIO, EACCES}) {
      SCOPED_TRACE(std::string(base::files::testing::op_name(s.op)) + " " + std::strerror(err));
      fs::path dir = this->root() / std::to_string(round++);
      ASSERT_TRUE(base::files::make_dirs(dir).ok());
      fs::path target = dir / "sessions.json";
      put(target, "the old sessions, longer than the new");
      WriteResult r;
      {
        ScopedFaultEnv faults;
        faults.fail(s.op, err, "sessions");
        r = base::files::write_atomic(target, "new");
        EXPECT_EQ(faults.injected(), 1u);
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().step, s.step) << base::files::step_name(r.error().step);
      EXPECT_EQ(r.error().error.value(), err);
      if (s.names_target)
        EXPECT_EQ(r.error().path, target);
      else
        EXPECT_EQ(r.error().path.parent_path(), dir);
      EXPECT_EQ(get(target), "the old sessions, longer than the new");
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"sessions.json"});
      // The fault gone, the same call goes through.
      EXPECT_TRUE(base::files::write_atomic(target, "new").ok());
      EXPECT_EQ(get(target), "new");
    }
  }
}

TEST_P(EveryEnv, UnsyncedDirectoryAfterTheRenameIsNoFailure) {
  // The directory sync opens the directory, and here that open fails: the file
  // is replaced all the same, so the write succeeds and says what it could not do.
  fs::path target = this->root() / "daemon.json";
  put(target, "old");
  {
    ScopedFaultEnv faults;
    faults.fail(Op::open, EIO, this->root().string(), O_DIRECTORY);
    std::error_code unsynced = std::make_error_code(std::errc::interrupted);  // must be overwritten
    auto r = base::files::write_atomic(target, "new", 0600, &unsynced);
    EXPECT_TRUE(r.ok()) << base::files::step_name(r.error().step);
    EXPECT_EQ(unsynced, std::errc::io_error);
    // Without the out-parameter it is quietly a success too.
    EXPECT_TRUE(base::files::write_atomic(target, "newer").ok());
    EXPECT_EQ(faults.injected(), 2u);
  }
  EXPECT_EQ(get(target), "newer");
  EXPECT_EQ(names_in(this->root()), std::vector<std::string>{"daemon.json"});

  // A synced directory clears what an earlier call left in the out-parameter.
  std::error_code unsynced = std::make_error_code(std::errc::io_error);
  EXPECT_TRUE(base::files::write_atomic(target, "again", 0600, &unsynced).ok());
  EXPECT_FALSE(unsynced);
}

TEST_P(EveryEnv, ConcurrentWritersNeverTearTheFile) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 40;
  constexpr size_t kSize = 64 * 1024;
  for (auto [name, write] : kForms) {
    SCOPED_TRACE(name);
    fs::path dir = this->root() / name;
    ASSERT_TRUE(base::files::make_dirs(dir).ok());
    fs::path target = dir / "sessions.json";
    ASSERT_TRUE(write(target, std::string(kSize, 'a')).ok());

    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, torn{0}, reads{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w, write = write] {
        std::string payload(kSize, static_cast<char>('a' + w));
        for (int i = 0; i < kRounds; ++i)
          if (!write(target, payload).ok()) ++failures;
      });
    }
    std::thread reader([&] {
      while (!done) {
        std::string s = get(target);
        ++reads;
        if (s.size() != kSize || s.find_first_not_of(s[0]) != std::string::npos) ++torn;
      }
    });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"sessions.json"});
  }
}

TEST_P(EveryEnv, StaleTempsOfDeadWritersAreSweptOthersKept) {
  // A pid that no longer runs: a child that has exited and been reaped.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string dead = "sessions.tmp" + std::to_string(child) + "-1-0123abcd";
  put(this->root() / dead, "half");
  auto live = base::files::temp_path_for(this->root() / "config.json");  // ours: still running
  put(live, "in flight");
  for (const char* keep : {"notes.tmp", "x.tmp12-3-zzzzzzzz", "sessions.json", "y.tmp1-2-0123abcd"})
    put(this->root() / keep, "keep");  // not a temp name, or pid 1 (alive)
  // A directory is never removed.
  ASSERT_TRUE(base::files::make_dirs(this->root() / ("d.tmp" + std::to_string(child) + "-1-0123abcd")).ok());

  EXPECT_EQ(base::files::remove_stale_temps(this->root()), 1u);
  auto left = names_in(this->root());
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            (std::set<std::string>{live.filename().string(), "notes.tmp", "x.tmp12-3-zzzzzzzz", "sessions.json",
                                   "y.tmp1-2-0123abcd", "d.tmp" + std::to_string(child) + "-1-0123abcd"}));
  EXPECT_EQ(base::files::remove_stale_temps(this->root() / "missing"), 0u);
}

TEST_P(EveryEnv, WholeFileReadsAndTheirLimit) {
  fs::path a = this->root() / "a";
  put(a, std::string(70000, 'x') + "end");
  auto whole = base::files::read_file(a);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->size(), 70003u);
  EXPECT_EQ(whole->substr(70000), "end");
  auto head = base::files::read_file(a, 5);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, "xxxxx");
  put(this->root() / "empty", "");
  EXPECT_EQ(base::files::read_file(this->root() / "empty").value_or("<error>"), "");

  struct Case {
    fs::path path;
    int err;
  };
  for (const Case& c : {Case{this->root() / "missing", ENOENT}, Case{this->root(), EISDIR}}) {
    SCOPED_TRACE(c.path);
    auto r = base::files::read_file(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_error(), c.err);
    EXPECT_EQ(fmt::format("{:#}", r.error()), "read " + c.path.string() + ": " + std::strerror(c.err));
  }
}

// A read that fails at the open or part-way gives the error, never a short
// file taken for the whole one.
TEST_P(EveryEnv, FailedReadIsAnErrorNotAShortFile) {
  fs::path file = this->root() / "config.json";
  put(file, std::string(100000, 'x'));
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

// Folders: made with their parents, listed sorted, removed whole; what is in
// the way, or not empty, is an error that names the path.
TEST_P(EveryEnv, FoldersAreMadeListedAndRemoved) {
  const fs::path r = this->root();
  ASSERT_TRUE(base::files::make_dirs(r / "a" / "b" / "c").ok());
  EXPECT_TRUE(base::files::make_dirs(r / "a" / "b").ok());  // already there
  EXPECT_TRUE(base::files::make_dirs(r / "a" / "b" / "").ok());
  put(r / "a" / "f", "file");
  put(r / "a" / "b" / "g", "file");
  EXPECT_EQ(names_in(r / "a"), (std::vector<std::string>{"b", "f"}));

  auto in_the_way = base::files::make_dirs(r / "a" / "f" / "x");
  ASSERT_FALSE(in_the_way.ok());
  EXPECT_EQ(in_the_way.error().os_error(), ENOTDIR);
  EXPECT_EQ(in_the_way.error().message(), "mkdir " + (r / "a" / "f" / "x").string());
  auto listed = base::files::list_directory(r / "a" / "f");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().os_error(), ENOTDIR);
  EXPECT_EQ(base::files::list_directory(r / "nothing").error().os_error(), ENOENT);

  EXPECT_EQ(base::files::file_type(r / "a"), FileType::directory);
  EXPECT_EQ(base::files::file_type(r / "a" / "f"), FileType::regular);
  EXPECT_EQ(base::files::file_type(r / "nothing"), FileType::none);
  auto info = base::files::file_info(r / "a" / "f");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 4u);
  EXPECT_EQ(base::files::file_info(r / "nothing").error().os_error(), ENOENT);

  auto busy = base::files::remove_path(r / "a");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().os_error(), ENOTEMPTY);
  EXPECT_TRUE(base::files::remove_path(r / "a" / "f").ok());
  EXPECT_TRUE(base::files::remove_path(r / "a" / "f").ok());  // gone already
  EXPECT_TRUE(base::files::remove_tree(r / "a").ok());
  EXPECT_FALSE(base::files::path_exists(r / "a"));
  EXPECT_TRUE(base::files::remove_tree(r / "a").ok());
  EXPECT_EQ(names_in(r), std::vector<std::string>{});
}

// Calls relative to an open folder reach the names in it; a second name of a
// file is the same file; a real path is the normal one, and only of a file
// that is there. A fault on either reaches its caller.
TEST_P(EveryEnv, NamesInAnOpenFolderLinksAndRealPaths) {
  const fs::path r = this->root();
  base::files::UniqueFd dir = base::files::open_file(r, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  ASSERT_EQ(base::files::make_dir_at(dir.get(), "sub", 0755), 0);
  EXPECT_EQ(base::files::make_dir_at(dir.get(), "sub", 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(base::files::file_type(r / "sub"), FileType::directory);
  put(r / "sub" / "f", "12345");
  auto at = base::files::file_info_at(dir.get(), "sub/f", false);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->type, FileType::regular);
  EXPECT_EQ(at->size, 5u);
  EXPECT_EQ(base::files::file_info_at(dir.get(), "none").error().os_error(), ENOENT);

  ASSERT_TRUE(base::files::make_hard_link(r / "sub" / "f", r / "g").ok());
  EXPECT_EQ(get(r / "g"), "12345");
  EXPECT_TRUE(base::files::same_file(r / "g", r / "sub" / "f"));
  EXPECT_FALSE(base::files::same_file(r / "g", r / "sub"));
  EXPECT_FALSE(base::files::same_file(r / "g", r / "none"));
  EXPECT_EQ(base::files::make_hard_link(r / "sub" / "f", r / "g").error().os_error(), EEXIST);

  auto root_real = base::files::real_path(r);
  ASSERT_TRUE(root_real.ok());
  auto real = base::files::real_path(r / "sub" / ".." / "sub" / "." / "f");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(*real, *root_real / "sub" / "f");
  auto missing = base::files::real_path(r / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_EQ(missing.error().message(), "resolve " + (r / "none").string());

  ScopedFaultEnv faults;
  faults.fail(Op::mkdir, EDQUOT, "/other");
  faults.fail(Op::stat, EIO, "sub/f");
  EXPECT_EQ(base::files::make_dir_at(dir.get(), "other", 0755), -1);
  EXPECT_EQ(errno, EDQUOT);
  EXPECT_EQ(base::files::file_info_at(dir.get(), "sub/f").error().os_error(), EIO);
  EXPECT_EQ(base::files::real_path(r / "sub" / "f").error().os_error(), EIO);
  EXPECT_FALSE(base::files::path_exists(r / "other"));
}

// A walk sees every entry once with its depth, goes into a folder only when
// told, and stops when told.
TEST_P(EveryEnv, TreeWalksVisitSkipAndStop) {
  const fs::path r = this->root();
  ASSERT_TRUE(base::files::make_dirs(r / "a" / "b" / "c").ok());
  ASSERT_TRUE(base::files::make_dirs(r / "skip" / "inner").ok());
  put(r / "a" / "f", "1");
  put(r / "a" / "b" / "c" / "g", "2");
  put(r / "z", "3");
  std::vector<std::string> seen;
  base::files::walk_tree(r, false, [&](const fs::path& p, const base::files::FileInfo& info, int depth) {
    seen.push_back(p.lexically_relative(r).string() + (info.type == FileType::directory ? "/ " : " ") +
                   std::to_string(depth));
    return p.filename() == "skip" ? base::files::Walk::skip : base::files::Walk::descend;
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/ 0", "a/b/ 1", "a/b/c/ 2", "a/b/c/g 3", "a/f 1", "skip/ 0", "z 0"}));
  int visits = 0;
  base::files::walk_tree(r, false, [&](const fs::path&, const base::files::FileInfo&, int) {
    return ++visits == 2 ? base::files::Walk::stop : base::files::Walk::descend;
  });
  EXPECT_EQ(visits, 2);
  visits = 0;
  base::files::walk_tree(r / "none", false, [&](const fs::path&, const base::files::FileInfo&, int) {
    ++visits;
    return base::files::Walk::descend;
  });
  EXPECT_EQ(visits, 0);
}

// A rename replaces a file whole and moves a folder with what it holds; a file
// stays readable through a descriptor opened before it was replaced or removed.
TEST_P(EveryEnv, RenamesAndOpenFilesKeepPosixMeaning) {
  const fs::path r = this->root();
  put(r / "old", "old bytes");
  put(r / "new", "new bytes");
  base::files::UniqueFd held = base::files::open_file(r / "old", O_RDONLY);
  ASSERT_TRUE(held);
  ASSERT_EQ(base::files::rename_file(r / "new", r / "old"), 0);
  EXPECT_EQ(get(r / "old"), "new bytes");
  EXPECT_FALSE(base::files::path_exists(r / "new"));
  std::string was;
  ASSERT_FALSE(base::files::read_to_end(held.get(), was, 100));
  EXPECT_EQ(was, "old bytes");

  ASSERT_TRUE(base::files::make_dirs(r / "d" / "e").ok());
  put(r / "d" / "e" / "f", "deep");
  ASSERT_EQ(base::files::rename_file(r / "d", r / "moved"), 0);
  EXPECT_EQ(get(r / "moved" / "e" / "f"), "deep");
  EXPECT_FALSE(base::files::path_exists(r / "d"));

  ASSERT_TRUE(base::files::make_dirs(r / "full" / "x").ok());
  errno = 0;
  EXPECT_EQ(base::files::rename_file(r / "old", r / "full"), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(base::files::rename_file(r / "none", r / "old"), -1);
  EXPECT_EQ(errno, ENOENT);

  // Exclusive creation, appends, truncation.
  EXPECT_FALSE(base::files::open_file(r / "old", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_EQ(errno, EEXIST);
  {
    auto fd = base::files::open_file(r / "old", O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::files::write_all(fd.get(), "+more"));
  }
  EXPECT_EQ(get(r / "old"), "new bytes+more");
  { auto fd = base::files::open_file(r / "old", O_WRONLY | O_TRUNC); }
  EXPECT_EQ(get(r / "old"), "");
  EXPECT_TRUE(base::files::copy_file(r / "moved" / "e" / "f", r / "copy", 0600).ok());
  EXPECT_EQ(get(r / "copy"), "deep");
  EXPECT_FALSE(base::files::copy_file(r / "none", r / "copy2").ok());
}

// A walk that holds a directory open reads it and its entries through the
// descriptor; a path resolves to its real form; a descriptor seeks and shrinks.
TEST_P(EveryEnv, OpenDirectoriesResolvedPathsSeeksAndTruncation) {
  base::files::Env& env = base::files::current_env();
  const fs::path r = this->root();
  ASSERT_TRUE(base::files::make_dirs(r / "d" / "sub").ok());
  put(r / "d" / "f", "12345");
  base::files::UniqueFd dir = base::files::open_file(r / "d", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  for (int pass = 0; pass < 2; ++pass) {  // listed twice, the same both times
    auto names = base::files::list_directory_fd(dir.get(), "d");
    ASSERT_TRUE(names.ok()) << names.error().chain();
    EXPECT_EQ(*names, (std::vector<std::string>{"f", "sub"}));
  }
  struct stat st {};
  ASSERT_EQ(env.stat_at(dir.get(), "f", &st, false), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  ASSERT_EQ(env.stat_at(dir.get(), "sub", &st, true), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(env.stat_at(dir.get(), "none", &st, false), -1);
  EXPECT_EQ(errno, ENOENT);
  base::files::UniqueFd file = base::files::open_file(r / "d" / "f", O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_EQ(base::files::list_directory_fd(file.get(), "f").error().os_error(), ENOTDIR);

  auto real = base::files::real_path(r / "d" / "sub" / ".." / "." / "f");
  ASSERT_TRUE(real.ok()) << real.error().chain();
  EXPECT_EQ(*real, base::files::real_path(r).value() / "d" / "f");
  auto missing = base::files::real_path(r / "d" / "none" / "..");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_EQ(missing.error().message(), "resolve " + (r / "d" / "none" / "..").string());

  base::files::UniqueFd rw = base::files::open_file(r / "d" / "f", O_RDWR);
  ASSERT_TRUE(rw);
  EXPECT_EQ(env.lseek(rw.get(), 0, SEEK_END), 5);
  EXPECT_EQ(env.lseek(rw.get(), 1, SEEK_SET), 1);
  EXPECT_EQ(env.lseek(rw.get(), 2, SEEK_CUR), 3);
  char c = 0;
  ASSERT_EQ(env.read(rw.get(), &c, 1), 1);
  EXPECT_EQ(c, '4');
  EXPECT_EQ(env.lseek(rw.get(), -1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(env.ftruncate(rw.get(), 2), 0);
  EXPECT_EQ(get(r / "d" / "f"), "12");
  EXPECT_EQ(env.ftruncate(file.get(), 0), -1);  // opened for reading only
  EXPECT_EQ(get(r / "d" / "f"), "12");

  const struct timespec set[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(env.futimens(rw.get(), set), 0);
  EXPECT_EQ(base::files::file_info(r / "d" / "f")->mtime_ns, 1'000'000LL * 1'000'000'000);
  const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ASSERT_EQ(env.futimens(rw.get(), now), 0);
  EXPECT_GT(base::files::file_info(r / "d" / "f")->mtime_ns, 1'000'000LL * 1'000'000'000);
}

// One lock, one waiting rule: a holder makes the wait run out with a clear
// error; once it lets go the lock is taken, and held while the descriptor lives.
TEST_P(EveryEnv, ALockHolderMakesTheWaitRunOutThenTheLockIsTaken) {
  fs::path path = this->root() / "config.json.lock";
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

  auto missing = base::files::lock_within(this->root() / "no" / "x.lock", std::chrono::milliseconds(0), "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (this->root() / "no" / "x.lock").string());
}

}  // namespace
