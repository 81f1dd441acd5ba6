/*
 * Checks where the runner keeps its files and how it writes them there. The home comes from the
 * environment, the brand or the user's home directory, and the directories and files made in it
 * are open to their owner alone. Private writes go to a temporary that is then renamed over the
 * target, so injected faults at each step must leave the old content whole. The log tests point
 * stderr at daemon.log, because that is where the log's writer puts its lines. Environment
 * variables, stderr and the brand are shared by the whole process, so tests that touch them work
 * on scoped or saved state or in a child process.
 */
#include "runner/config/home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files/tests/fault_env.h"
#include "runner/brand/brand.h"
#include "runner/brand/hub_url.h"
#include "runner/config/daemon_log.h"
#include "testing/support/support.h"

namespace fs = std::filesystem;

namespace {

// `path` is initialised from `dir`, so `dir` has to be declared first; swapping the two would read
// an object that is not yet constructed.
struct TempDir {
  corvane_testing::TempDir dir{"config_home"};
  fs::path path = dir.path();
};
using corvane_testing::ScopedEnv;

// Gives only the permission bits. The struct starts zeroed, so a path that cannot be examined
// gives 0 and fails a comparison with 0600 or 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string slurp(const fs::path& p) { return corvane_testing::read_file(p); }

}  // namespace

// A valid TAVIK_HOME is taken as it stands, even when empty. One that is not valid UTF-8 counts
// the same as one that is unset, and both fall through to .tavik under HOME.
TEST(Home, EnvironmentThenUserHome) {
  corvane_testing::EnvScope env_scope;
  env_scope.set("TAVIK_HOME", "/some/where");
  EXPECT_EQ(runner::config::home(), "/some/where");
  EXPECT_EQ(runner::config::log_path(), "/some/where/daemon.log");
  env_scope.set("TAVIK_HOME", "");  // set but empty: the current directory
  EXPECT_EQ(runner::config::home(), "");
  EXPECT_EQ(runner::config::log_path(), "daemon.log");
  env_scope.set("TAVIK_HOME", "/bad\xff");  // not valid UTF-8: ignored
  env_scope.set("HOME", "/home/someone");
  EXPECT_EQ(runner::config::home(), "/home/someone/.tavik");
  env_scope.unset("TAVIK_HOME");
  EXPECT_EQ(runner::config::home(), "/home/someone/.tavik");
}

TEST(Home, CreatePrivateDirsMakesOwnerOnlyDirectories) {
  TempDir dir;
  fs::path deep = dir.path / "a" / "b" / "home";
  ASSERT_TRUE(runner::config::create_private_dirs(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  // The intermediate directories were made by the same call, so they must be as private as the
  // last one.
  EXPECT_EQ(mode_of(dir.path / "a"), 0700u);
  ASSERT_TRUE(runner::config::create_private_dirs(deep).ok());  // exists: fine
  // An empty path has nothing to create and succeeds, which fits home() giving an empty path for
  // the current directory.
  EXPECT_TRUE(runner::config::create_private_dirs("").ok());

  { std::ofstream(dir.path / "file") << "x"; }
  auto r = runner::config::create_private_dirs(dir.path / "file" / "sub");
  ASSERT_FALSE(r.ok());
  // A regular file in the middle of the path is an error with the system's own code, and the file
  // is not replaced by a directory.
  EXPECT_EQ(r.error().os_error(), ENOTDIR);
}

TEST(WritePrivate, ErrorsNameTheTemporaryOrTheTarget) {
  TempDir dir;
  fs::path target = dir.path / "sessions.json";
  ASSERT_TRUE(runner::config::write_private(target, "[]").ok());
  EXPECT_EQ(slurp(target), "[]");
  EXPECT_EQ(mode_of(target), 0600u);

  auto missing = runner::config::write_private(dir.path / "nodir" / "sessions.json", "[]");
  ASSERT_FALSE(missing.ok());
  std::string msg = missing.error().message();
  // The temporary sits next to the target with its extension replaced, so sessions.json is written
  // through sessions.tmp. Searching backwards from position 0 makes this a test of the message's
  // beginning.
  EXPECT_EQ(msg.rfind("write " + (dir.path / "nodir" / "sessions.tmp").string(), 0), 0u) << msg;
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  fs::create_directory(dir.path / "busy");
  { std::ofstream(dir.path / "busy" / "x") << "x"; }
  // A file cannot be renamed over a directory, so the temporary gets written and the last step
  // fails; that is why the message names the target here.
  auto busy = runner::config::write_private(dir.path / "busy", "data");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "write " + (dir.path / "busy").string());
}

// What a writer of the runner's files reports for each failed step: the
// system's error, under the file it was writing; the old file stays whole.
TEST(WritePrivate, EachFailedStepIsReportedAndTheOldFileKept) {
  using base::files::testing::Op;
  // One row for each step of a private write, with the path its error message should carry. Every
  // row runs with three error codes, which makes twelve writes in all.
  struct Case {
    Op op;
    const char* names;  // "temp", "target", or "" for the bare system error
  } cases[] = {{Op::open, "temp"}, {Op::write, ""}, {Op::fsync, "temp"}, {Op::rename, "target"}};
  for (const Case& c : cases) {
    for (int err : {ENOSPC, EIO, EACCES}) {
      SCOPED_TRACE(std::string(base::files::testing::op_name(c.op)) + " " + std::to_string(err));
      TempDir dir;
      fs::path target = dir.path / "sessions.json";
      ASSERT_TRUE(runner::config::write_private(target, "[1]").ok());
      // Declared outside the block so that the result outlives the fault environment. The checks
      // below open and list files themselves and must not run into the injected errors.
      base::Result<void> r = base::ok();
      {
        base::files::testing::ScopedFaultEnv faults;
        faults.fail(c.op, err, "sessions");
        r = runner::config::write_private(target, "[1,2]");
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().os_error(), err);
      std::string msg = r.error().message();
      if (std::string_view(c.names) == "temp")
        EXPECT_EQ(msg.rfind("write " + (dir.path / "sessions.tmp").string(), 0), 0u) << msg;
      else if (std::string_view(c.names) == "target")
        EXPECT_EQ(msg, "write " + target.string());
      else
        EXPECT_EQ(msg, base::Error::from_errno(err).message());
      // The old text is "[1]" and the refused one "[1,2]", so even a partly replaced file would
      // show.
      EXPECT_EQ(slurp(target), "[1]");
      std::size_t files = 0;
      // Adds one for each entry other than the target. The sum must be 0, which means a failed
      // write leaves no temporary behind.
      for (auto& e : fs::directory_iterator(dir.path)) files += e.path() != target;
      EXPECT_EQ(files, 0u);
    }
  }
}

TEST(WritePrivate, UnsyncedDirectoryIsAWarningNotAFailedWrite) {
  // `daemon.json` written while the directory cannot be synced: the file is in
  // place, so the write succeeds and the daemon log says what went wrong.
  TempDir dir;
  fs::path target = dir.path / "daemon.json";
  base::files::testing::ScopedFaultEnv faults;
  // The O_DIRECTORY flag limits the fault to opening the directory for its sync; opening the
  // temporary file still works, so the write reaches its rename.
  faults.fail(base::files::testing::Op::open, EIO, dir.path.string(), O_DIRECTORY);
  ::testing::internal::CaptureStderr();
  bool written = runner::config::write_private(target, R"({"pid":1})").ok();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written) << log;
  // Exactly one injected fault proves that the sync was tried. Without this check the test could
  // pass on a write that never opened the directory.
  EXPECT_EQ(faults.injected(), 1u);
  EXPECT_EQ(slurp(target), R"({"pid":1})");
  EXPECT_NE(log.find(" WARN  config: wrote " + target.string() + " but could not sync its directory: "),
            std::string::npos)
      << log;
}

// The log is opened twice: the first call creates it, the second finds it widened to 0644 and has
// to narrow it again. Each descriptor is closed at the end of its block, before the mode is read.
TEST(OpenLog, CreatesOrNarrowsToOwnerOnly) {
  corvane_testing::EnvScope env_scope;
  TempDir dir;
  env_scope.set("TAVIK_HOME", dir.path.c_str());
  {
    auto fd = runner::config::open_log();
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_EQ(::write(fd->get(), "one\n", 4), 4);
  }
  EXPECT_EQ(mode_of(dir.path / "daemon.log"), 0600u);
  ::chmod((dir.path / "daemon.log").c_str(), 0644);
  {
    auto fd = runner::config::open_log();
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(::write(fd->get(), "two\n", 4), 4);
  }
  EXPECT_EQ(mode_of(dir.path / "daemon.log"), 0600u);
  // Both lines are there, so opening an existing log appends to it and does not truncate it.
  EXPECT_EQ(slurp(dir.path / "daemon.log"), "one\ntwo\n");
  env_scope.unset("TAVIK_HOME");
}

// The log a daemon writes for as long as it runs stays under its cap: it moves
// to daemon.log.1 in one step, both stay owner-only, lines of writers on many
// threads land whole, and the newest line is in daemon.log.
TEST(OpenLog, TheDaemonLogMovesAsideAtItsCapWithNoLineSplit) {
  corvane_testing::EnvScope env_scope;
  TempDir dir;
  env_scope.set("TAVIK_HOME", dir.path.c_str());
  const fs::path log = dir.path / "daemon.log", older = dir.path / "daemon.log.1";
  // Keeps the real stderr alive under another descriptor, so it can be put back once the test is
  // done with the log.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  {
    auto fd = runner::config::open_log();
    ASSERT_TRUE(fd.ok()) << fd.error();
    // From here on stderr is the log file. The descriptor from open_log closes at the end of the
    // block, but the duplicate keeps the file open.
    ASSERT_EQ(::dup2(fd->get(), STDERR_FILENO), STDERR_FILENO);
  }
  runner::config::keep_log_under_cap();
  const std::string body(1000, 'x');
  // A line is the 1000-byte body plus about 45 bytes of timestamp, level, target and numbers, and
  // 24000 of them come to roughly 25 million bytes.
  constexpr int kThreads = 4, kLines = 6000;  // about 24 MiB: more than two caps
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        runner::config::daemon_log::write("INFO", "test", "t" + std::to_string(t) + " " + std::to_string(i) + " " + body);
    });
  // All writers have to finish first, or one of their lines could land after the one that is meant
  // to be the newest.
  for (auto& w : writers) w.join();
  // A line written past the log's writer is counted at the next check.
  std::string raw = "raw " + body + "\n";
  ASSERT_EQ(::write(STDERR_FILENO, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  // The raw line went straight to the descriptor, so the size is checked here explicitly. If the
  // log is due it moves now, and the last line then goes to the new daemon.log.
  base::log::rotate_if_due();
  runner::config::daemon_log::write("INFO", "test", "the last line");
  base::log::rotate_at("", 0, {});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  ASSERT_TRUE(fs::exists(older));
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(older), 0600u);
  // The log moves only after it has reached the cap, so the line that crosses the cap stays in the
  // older file. The overshoot has to stay under 4096 bytes, which is less than four of these
  // lines.
  EXPECT_GE(fs::file_size(older), runner::config::kLogCap);
  EXPECT_LT(fs::file_size(older), runner::config::kLogCap + 4096);
  EXPECT_LT(fs::file_size(log), runner::config::kLogCap);
  for (const fs::path& p : {older, log}) {
    std::istringstream in(slurp(p));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      // A line counts as whole when it ends with the full body and also has a proper beginning,
      // either the raw prefix or the writer's level and target. A line torn in two would lack one
      // of them in each half.
      bool whole = line.size() > body.size() && line.compare(line.size() - body.size(), body.size(), body) == 0 &&
                   (line.rfind("raw ", 0) == 0 || line.find(" INFO  test: t") != std::string::npos);
      // The closing line has no body, so it would fail the length test above.
      if (line.find("the last line") != std::string::npos) whole = true;
      ASSERT_TRUE(whole) << p << " line " << n << ": " << line.substr(0, 80);
    }
    // An empty file would pass the loop without a single check.
    EXPECT_GT(n, 0) << p;
  }
  std::string newest = slurp(log);
  EXPECT_NE(newest.rfind("the last line\n"), std::string::npos);
  EXPECT_EQ(newest.back(), '\n');
  env_scope.unset("TAVIK_HOME");
}

// White space goes first, then the slashes at the end, and there is no second round: in the row
// that ends with slash, space, slash, only the last slash goes and the space stays. Wide and
// non-breaking spaces count as white space, and letter case is kept.
TEST(NormalizeUrl, TrimsWhiteSpaceAndTrailingSlashesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://hub.example.com/", "https://hub.example.com"},
      {"https://hub.example.com///", "https://hub.example.com"},
      {"  https://hub.example.com/ \t", "https://hub.example.com"},
      {"\u00a0https://Hub.Example.com/api/hub/\u3000", "https://Hub.Example.com/api/hub"},
      {"https://hub.example.com/ /", "https://hub.example.com/ "},
      {"", ""},
      {"///", ""},
      {" / ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::brand::normalize_url(c.in), c.out) << c.in;
  EXPECT_STREQ(runner::config::default_protocol(), "acp");
  EXPECT_STREQ(runner::config::default_transport(), "ws");
}

TEST(Home, BrandHomeWhenTheEnvironmentHasNone) {
  corvane_testing::EnvScope env_scope;
  // A fresh process: the brand slot of this one may already be filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code which step failed: 1 when the brand was refused, 2
  // when its home was not used, 3 when the environment did not win over it. Only 0 passes.
  EXPECT_EXIT(
      {
        env_scope.unset("TAVIK_HOME");
        runner::brand::Brand b = runner::brand::Brand::default_brand();
        b.home = "/opt/product/host-home";
        if (!runner::brand::set(std::move(b)).ok()) std::exit(1);
        if (runner::config::home() != "/opt/product/host-home") std::exit(2);
        env_scope.set("TAVIK_HOME", "/env/wins");
        if (runner::config::home() != "/env/wins") std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
