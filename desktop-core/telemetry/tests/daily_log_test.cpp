/*
 * Drives the daily log through real files in temporary folders and checks the text, names and
 * modes it leaves there. Tests that need a known day hand DailyLog the function of a Clock they
 * own, so the stamp and the file name are fixed and a new day is one addition to `now`. Files are
 * read back while the log is still open, so a record has to be on file by the time its append
 * returns. The process-wide log starts once per process: its test skips when it finds one running,
 * and the uncaught-exception test starts its own in a child process.
 */
#include "desktop-core/telemetry/daily_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace desktop_core::telemetry::logging {
namespace {

using corvane_testing::TempDir;
namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;
// 2026-01-02T03:04:05.006Z
constexpr timespec kT0{1767323045, 6'000'000};

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat is reported and the function then returns 0, which matches no
  // mode expected here. The 07777 mask keeps the set-id and sticky bits, so a comparison with 0600
  // also fails if one of those is set.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  // A last line with no newline still counts as a line, and a file that cannot be opened gives an
  // empty vector, not an error.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Times vary; the golden files hold "T" in their place.
std::string mask_times(const std::string& text) {
  // With `multiline`, ^ matches at the start of each line, so every record's stamp is masked; a
  // time inside a message stays and would show up in a comparison.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)", std::regex::multiline);
  return std::regex_replace(text, stamp, "T");
}

struct Clock {
  timespec now = kT0;
  std::function<timespec()> fn() {
    // Captures `this`, not a copy of the time, so a log already built sees a later change to
    // `now`. The Clock must therefore stay in place and outlive the log; the tests declare it
    // first.
    return [this] { return now; };
  }
};

TEST(Iso8601, Stamps) {
  EXPECT_EQ(iso8601_utc(utc_from(kT0)), "2026-01-02T03:04:05.006Z");
  // A time before 1970 is held at the epoch instead of giving a negative date.
  EXPECT_EQ(iso8601_utc(utc_from(timespec{-5, 0})), "1970-01-01T00:00:00.000Z");
  // The last nanosecond of a leap day: milliseconds are cut, not rounded, or this would read as
  // the first of March.
  EXPECT_EQ(iso8601_utc(utc_from(timespec{951782400 + 86399, 999'999'999})), "2000-02-29T23:59:59.999Z");
  // Years are padded to four digits, which keeps the stamp at a fixed width.
  EXPECT_EQ(iso8601_utc(UtcTime{9, 1, 2, 3, 4, 5, 6}), "0009-01-02T03:04:05.006Z");
}

TEST(DailyLogLine, LevelColumnCutAndMarker) {
  UtcTime t = utc_from(kT0);
  EXPECT_EQ(format_line(t, LogLevel::kInfo, "a", "m"), "2026-01-02T03:04:05.006Z INFO  a: m\n");
  EXPECT_EQ(format_line(t, LogLevel::kError, "a", "m"), "2026-01-02T03:04:05.006Z ERROR a: m\n");
  // INFO and WARN are padded to the width of ERROR, hence the two spaces before the target.
  std::string prefix = "2026-01-02T03:04:05.006Z WARN  t: ";

  // The limit counts the message alone, without stamp, level or target: kLineLimit bytes pass
  // whole, and one more brings the cut and its marker.
  std::string exact(kLineLimit, 'x');
  EXPECT_EQ(format_line(t, LogLevel::kWarn, "t", exact), prefix + exact + "\n");
  std::string over(kLineLimit + 1, 'x');
  EXPECT_EQ(format_line(t, LogLevel::kWarn, "t", over), prefix + exact + std::string(kCutMarker) + "\n");
  // "é" (two bytes) across the limit: the cut moves to its start.
  std::string wide(kLineLimit - 1, 'x');
  // The two bytes of the letter sit at offsets kLineLimit - 1 and kLineLimit. A cut at the limit
  // would keep half a character, so the kept text is one byte shorter than the limit.
  wide += "\xC3\xA9yz";
  EXPECT_EQ(format_line(t, LogLevel::kWarn, "t", wide),
            prefix + std::string(kLineLimit - 1, 'x') + std::string(kCutMarker) + "\n");
  // An address the cut leaves unfinished is not left in the clear.
  std::string addr(kLineLimit - 9, 'x');
  // Nine bytes fit after the x's: the space and "alice@ex". What is left is no longer a full
  // address, yet it still has to be redacted.
  addr += " alice@example.com";
  std::string line = format_line(t, LogLevel::kWarn, "t", addr);
  EXPECT_EQ(line.find("alice"), std::string::npos) << line;
  EXPECT_NE(line.find(" [redacted] \xE2\x80\xA6[cut]\n"), std::string::npos) << line;
}

TEST(DailyLogLevels, TextsAreReadWithoutCase) {
  // Only the five level names count, in any case. Near misses such as "warning", "fatal", an empty
  // text or a leading space fall back to info.
  const std::pair<const char*, LogLevel> cases[] = {
      {"error", LogLevel::kError}, {"Warn", LogLevel::kWarn},   {"INFO", LogLevel::kInfo},
      {"dEbUg", LogLevel::kDebug}, {"trace", LogLevel::kTrace}, {"warning", LogLevel::kInfo},
      {"fatal", LogLevel::kInfo},  {"", LogLevel::kInfo},       {" warn", LogLevel::kInfo},
  };
  for (auto [text, level] : cases) EXPECT_EQ(level_from_text(text), level) << '"' << text << '"';
}

// Records of every kind of secret, through a real file, against the golden copy.
TEST(DailyLogFile, GoldenLines) {
  TempDir dir;
  Clock c;
  DailyLog log({dir.path(), LogLevel::kInfo, false, c.fn()});
  log.append(LogLevel::kInfo, "desktop_core::net", "GET /x authorization: Bearer sk_abc.def\nnext", false);
  log.append(LogLevel::kWarn, "js", R"(reply {"token":"t0k","refreshToken":"r1","user":"u"})", false);
  log.append(LogLevel::kInfo, "js", "callback https://app/cb?state=s&code=c0de&x=1", false);
  log.append(LogLevel::kError, "js", "cfg accessToken=aa&apiKey=bb&client_secret=cc", false);
  log.append(LogLevel::kInfo, "js", "from Alice.Smith@Example.ORG, to bob@example.org.", false);
  log.append(LogLevel::kDebug, "js", "storage https://s/blob?sig=zz&e=1 postgres://u:pw@db/x", false);
  log.append(LogLevel::kInfo, "js", std::string(16380, 'y') + " carol@example.com", false);
  // The log is still open here, so this also fails if append leaves a record in a buffer.
  std::string got = mask_times(corvane_testing::read_file(dir.path() / "corvane-2026-01-02.log"));
  fs::path golden = fs::path(CORVANE_TELEMETRY_GOLDEN) / "daily_log.txt";
  // With the variable set, the golden file is rewritten from this run before it is read, so the
  // comparison below then holds by construction. Check the change to the file itself after such a
  // run.
  if (std::getenv("CORVANE_UPDATE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, corvane_testing::read_file(golden));
}

TEST(DailyLogFile, PrivateModesAndOldFilesMadePrivate) {
  TempDir dir;
  Clock c;
  fs::path old = dir.path() / "corvane-2026-01-02.log";
  // The umask can take bits off the mode given to open, so fchmod sets 0644 again; the file then
  // surely starts out readable by others.
  int fd = ::open(old.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  DailyLog log({dir.path(), LogLevel::kInfo, false, c.fn()});
  log.append(LogLevel::kInfo, "desktop_core", "one", false);
  EXPECT_EQ(mode_of(old), 0600u);
  // The same log now has to create a file, where the append before found one already there.
  c.now.tv_sec += kDay;
  ::umask(0);  // even with no umask the file is private
  log.append(LogLevel::kInfo, "desktop_core", "two", false);
  ::umask(022);
  EXPECT_EQ(mode_of(dir.path() / "corvane-2026-01-03.log"), 0600u);
}

TEST(DailyLogFile, DayCapWarningThenDrop) {
  TempDir dir;
  Clock c;
  const std::string line = format_line(utc_from(kT0), LogLevel::kInfo, "t", "abcdefgh");
  // Measured from a real formatted line, so three records fill the cap to the byte. A record that
  // ends exactly on the cap is still written; the fourth would pass it and the warning takes its
  // place.
  const uint64_t cap = line.size() * 3;
  {
    DailyLog log({dir.path(), LogLevel::kInfo, false, c.fn(), cap});
    for (int k = 0; k < 3; ++k) log.append(LogLevel::kInfo, "t", "abcdefgh", false);  // exactly the cap
    log.append(LogLevel::kInfo, "t", "abcdefgh", false);                              // the warning instead
    log.append(LogLevel::kInfo, "t", "abcdefgh", false);                              // dropped
  }
  fs::path today = dir.path() / "corvane-2026-01-02.log";
  auto lines = lines_of(today);
  // Three records and the warning, which itself goes beyond the cap; the fifth append added
  // nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "2026-01-02T03:04:05.006Z WARN  log: today's log is full; later lines are dropped");
  {
    // A restart on the same day with a full file: nothing more, no second warning.
    DailyLog log({dir.path(), LogLevel::kInfo, false, c.fn(), cap});
    // The first DailyLog is gone, so the new one has to find out from what is on disk that the day
    // is already full.
    log.append(LogLevel::kInfo, "t", "abcdefgh", false);
    EXPECT_EQ(lines_of(today).size(), 4u);
    // The next UTC day starts a new file from zero.
    c.now.tv_sec += kDay;
    log.append(LogLevel::kInfo, "t", "abcdefgh", false);
    EXPECT_EQ(lines_of(dir.path() / "corvane-2026-01-03.log").size(), 1u);
  }
}

TEST(DailyLogFile, RetentionByAgeAndTotal) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> files;  // age in seconds, size
    std::vector<bool> kept;
  };
  // Age and total size are separate rules. With three files of 60 MB the oldest goes first: 180 MB
  // is too much, 120 MB still is, 60 MB may stay. Being the newest file does not save one that is
  // nine days old, and a modification time in the future does not count as old.
  const Case cases[] = {
      {"8, 3 and 0 days", {{8 * kDay, 10}, {3 * kDay, 10}, {0, 10}}, {false, true, true}},
      {"three of 60 MB", {{300, 60'000'000}, {200, 60'000'000}, {100, 60'000'000}}, {false, false, true}},
      {"exactly a week is kept", {{7 * kDay, 10}, {10, 10}}, {true, true}},
      {"newest old by age only", {{9 * kDay, 10}}, {false}},
      {"future file kept for age", {{-kDay, 10}, {-2 * kDay, 10}}, {true, true}},
  };
  for (const auto& cs : cases) {
    TempDir dir;
    Clock c;
    c.now.tv_sec += 30 * kDay;  // today's file is not among them
    // The files get whole-second times. Left at 6 ms, the clock would make the file of exactly a
    // week 6 ms too old.
    c.now.tv_nsec = 0;
    std::vector<fs::path> paths;
    for (size_t k = 0; k < cs.files.size(); ++k) {
      fs::path p = dir.path() / ("corvane-old-" + std::to_string(k) + ".log");
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
      // Gives the file its length without writing data, so the 60 MB cases are quick. It also
      // touches the modification time, so the times are set after it.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cs.files[k].second)), 0);
      timespec times[2] = {{c.now.tv_sec - cs.files[k].first, 0}, {c.now.tv_sec - cs.files[k].first, 0}};
      ASSERT_EQ(::futimens(fd, times), 0);
      ::close(fd);
      paths.push_back(p);
    }
    DailyLog log({dir.path(), LogLevel::kInfo, false, c.fn()});
    // One append is enough to have the old files cleared out by the time it returns.
    log.append(LogLevel::kInfo, "t", "x", false);
    for (size_t k = 0; k < paths.size(); ++k) EXPECT_EQ(fs::exists(paths[k]), cs.kept[k]) << cs.name << " " << k;
  }
}

TEST(DailyLogFile, ConcurrentLinesStayWhole) {
  TempDir dir;
  // No clock is given, so the stamps are not known here and the pattern below takes any text
  // without spaces in their place.
  DailyLog log({dir.path(), LogLevel::kInfo, false, {}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log, t] {
      std::string msg = "thread " + std::to_string(t) + " " + std::string(180, 'a' + t);
      for (int k = 0; k < 500; ++k) log.append(LogLevel::kInfo, "t", msg, false);
    });
  for (auto& th : threads) th.join();
  // The files are listed, not named, because the day is not fixed and the run may cross midnight
  // into a second file.
  auto files = list_log_files(dir.path());
  ASSERT_TRUE(files);
  size_t n = 0;
  // One letter and 179 repeats of it make up the 180 each thread writes; a piece of another
  // thread's line inside would break the run.
  std::regex whole(R"(^\S+ INFO  t: thread (\d) ([a-h])\2{179}$)");
  for (const auto& f : *files)
    for (const auto& l : lines_of(f.path)) {
      ++n;
      EXPECT_TRUE(std::regex_match(l, whole)) << l.substr(0, 80);
    }
  // Eight threads with 500 records each. The pattern cannot notice a record that is missing; this
  // count does.
  EXPECT_EQ(n, 4000u);
}

// A failure inside the log (its lock held, by this thread or another) must not hang.
TEST(DailyLogFile, FatalRecordNeverWaitsForTheLock) {
  TempDir dir;
  Clock c;
  DailyLog log({dir.path(), LogLevel::kInfo, false, c.fn()});
  // Makes the day's file before the lock is taken by hand.
  log.append(LogLevel::kInfo, "t", "opened", false);
  {
    // Waiting for the lock here would block the thread on itself for good.
    auto held = log.hold();  // this thread, as if it failed mid-append
    log.append_fatal("thread 'main' boom\nframe");
  }
  std::atomic<bool> release{false}, holding{false};
  std::thread other([&] {
    auto held = log.hold();
    holding = true;
    while (!release) std::this_thread::yield();
  });
  // A bounded wait, so a thread that does not get the lock fails the test instead of hanging it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holding && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(holding);
  // `release` is set only after this returns. If the call waited for the lock, neither thread
  // could go on.
  log.append_fatal("thread 'w' bang\nframe");
  release = true;
  other.join();
  log.append_fatal("thread 'x' after\nframe");
  auto lines = lines_of(dir.path() / "corvane-2026-01-02.log");
  // The opening line and three fatal records of two lines each. Only the first line of a record is
  // stamped, so the stamped ones are at 1, 3 and 5 and their frames at 2, 4 and 6.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "2026-01-02T03:04:05.006Z ERROR panic: thread 'main' boom");
  EXPECT_EQ(lines[3], "2026-01-02T03:04:05.006Z ERROR panic: thread 'w' bang");
  EXPECT_EQ(lines[5], "2026-01-02T03:04:05.006Z ERROR panic: thread 'x' after");
}

TEST(DailyLogFile, ListingSkipsOthersAndSorts) {
  TempDir dir;
  auto make = [&](const std::string& name, int64_t mtime, size_t size) {
    fs::path p = dir.write(name, std::string(size, 'x'));
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  // Made in reverse name order with equal times, so a before b in the result shows that the name
  // breaks a tie. The older c comes first in spite of its name and size.
  make("corvane-b.log", 100, 5);
  make("corvane-a.log", 100, 5);
  make("corvane-c.log", 50, 9);
  // The files with a wrong ending or a wrong prefix are the oldest by time, so one that slipped
  // through would be at the front of the list.
  make("corvane-x.txt", 10, 1);
  make("other.log", 10, 1);
  fs::create_directory(dir.path() / "corvane-dir.log");
  auto files = list_log_files(dir.path());
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"corvane-c.log", "corvane-a.log", "corvane-b.log"}));
  // A missing folder is a failure, not an empty list.
  EXPECT_FALSE(list_log_files(dir.path() / "missing"));
}

// The process's one log: folder made private, JavaScript levels, the first init wins.
TEST(DailyLogProcess, InitOnceAndJavaScriptLines) {
  if (log_dir()) GTEST_SKIP() << "the process's log was started before this test (a repeated run)";
  TempDir dir;
  write_log_line("error", "js", "before init");  // dropped
  EXPECT_FALSE(log_dir());
  fs::path folder = dir.path() / "a" / "logs";
  // init returns something that tests true on failure, so FALSE means it worked; most other calls
  // here read the other way round.
  ASSERT_FALSE(init(folder.string(), false));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // A second init reports success but changes nothing: the folder of the first stays in use.
  ASSERT_FALSE(init((dir.path() / "second").string(), true));
  EXPECT_EQ(log_dir(), folder.string());
  EXPECT_FALSE(fs::exists(dir.path() / "second" / "x"));
  write_log_line("Warn", "renderer", "w");
  write_log_line("fatal", "renderer", "f");
  write_log_line("debug", "renderer", "not verbose");
  // The level needed depends on the target: info is enough for corvane_link, while hyper is kept
  // at warn and dropped at info.
  desktop_core::log(LogLevel::kInfo, "corvane_link::x", "core {}", 1);
  desktop_core::log(LogLevel::kInfo, "hyper::client", "library info");
  desktop_core::log(LogLevel::kWarn, "hyper::client", "library warn");
  auto files = list_log_files(folder);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(mode_of(files->front().path), 0600u);
  std::string got = mask_times(corvane_testing::read_file(files->front().path));
  EXPECT_EQ(got,
            "T WARN  renderer: w\n"
            "T INFO  renderer: f\n"
            "T INFO  corvane_link::x: core 1\n"
            "T WARN  hyper::client: library warn\n");
  dir.write("file", "x");
  // The bad folder is reported even though the log already runs, so the first-wins rule does not
  // hide it.
  EXPECT_TRUE(init((dir.path() / "file" / "sub").string(), false));  // a file in the way
}

}  // namespace
}  // namespace desktop_core::telemetry::logging

namespace desktop_core::telemetry::logging {
namespace {

// An uncaught exception on a named thread ends in the day's file as one fatal
// record, with its thread, its message and a stack trace.
TEST(DailyLogProcessDeathTest, UncaughtExceptionIsRecorded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the log starts there
  // The child runs this test again from the top; it finds the parent's folder here.
  const char* given = std::getenv("CORVANE_TEST_PANIC_DIR");
  std::optional<corvane_testing::TempDir> dir;
  // The parent makes the folder and passes it on through the environment. The child leaves `dir`
  // empty, so it neither makes a second folder nor removes this one.
  if (!given) {
    dir.emplace();
    ::setenv("CORVANE_TEST_PANIC_DIR", dir->path().c_str(), 1);
  }
  fs::path folder = fs::path(given ? given : dir->path().c_str()) / "logs";
  // The empty pattern accepts any output, and the exit with 3 after a failed init also counts as a
  // death. The checks on the file below are what prove the record was written.
  EXPECT_DEATH(
      {
        if (init(folder.string(), false)) std::_Exit(3);
        std::thread t([] {
          pthread_setname_np(pthread_self(), "worker");
          throw std::runtime_error("boom");
        });
        t.join();
      },
      "");
  auto files = list_log_files(folder);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  std::string text = mask_times(corvane_testing::read_file(files->front().path));
  // Only the start is compared, up to the first frame number, because the frames themselves depend
  // on the build.
  EXPECT_EQ(text.rfind("T ERROR panic: thread 'worker' panicked: uncaught exception: boom\n   0: ", 0), 0u)
      << text.substr(0, 200);
  ::unsetenv("CORVANE_TEST_PANIC_DIR");
}

}  // namespace
}  // namespace desktop_core::telemetry::logging
