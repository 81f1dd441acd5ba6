/*
 * Exports diagnostics archives from prepared logs and reads them back with libzip, unzip and
 * zipinfo. The fixture lays down two daily logs and a host log with secrets in them; the tests
 * pass these, or an empty folder, to write_zip and check the entries, their order and what remains
 * at the destination after a failure. Two tests install another file environment for the length of
 * one export, to rotate a log or fail a step in the middle, and have it removed before they read
 * the result. The last tests use ZipWriter alone, where add only queues a producer and finish
 * pulls the data.
 */
#include "desktop-core/telemetry/diagnostics.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files/tests/fault_env.h"
#include "desktop-core/telemetry/zip_writer.h"
#include "testing/support/support.h"

namespace desktop_core::telemetry::diagnostics {
namespace {

namespace fs = std::filesystem;
using corvane_testing::TempDir;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is the raw wait status, so an exit code of 1 shows up as 256. It is added to the text so
  // that a failed command is visible in the messages of the checks.
  int rc = ::pclose(p);
  if (rc != 0) out += "\n[exit " + std::to_string(rc) + "]";
  return out;
}

// Enough for the shell as long as the path holds no single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Every entry as libzip reads it back.
std::vector<std::pair<std::string, std::string>> read_back(const fs::path& zip_path) {
  // ZIP_CHECKCONS makes libzip check the archive's structure more strictly on opening, so each
  // call to this function is also a test of the archive.
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return; the null case is handled below.
  EXPECT_NE(z, nullptr) << "libzip error " << err;
  std::vector<std::pair<std::string, std::string>> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string body(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, body.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    // The name belongs to the open archive, so it is copied into the pair before zip_close.
    out.emplace_back(st.name, body);
  }
  zip_close(z);
  return out;
}

ClientContext client() {
  // Sets nothing about the device or the system version, which is why info.json is expected to
  // hold null for both.
  ClientContext c;
  c.version = "2.3.4";
  c.channel = "website";
  c.locale = "en";
  c.build = 77;
  return c;
}

// The export's moment, from the core's clock.
constexpr int64_t kExportMs = 1'767'323'045'006;
// Each sits in the fixture's logs in another form: a bearer token, a mail address, a password pair
// and a URL's code parameter. The password is in the host log's first line, which the tail leaves
// out.
constexpr const char* kSecrets[] = {"sk_live_SECRET1", "alice@example.com", "hunter2pw", "c0decode"};

class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() {
    logs_ = dir_.path() / "logs";
    fs::create_directories(logs_);
    // 250 warning lines over two daily logs, with secrets among them.
    std::string a, b;
    // 150 warnings and one error here, 99 warnings in the second log: 250 lines to collect before
    // the host log adds its own.
    for (int k = 0; k < 150; ++k) a += "2026-01-01T00:00:00.000Z WARN  js: w" + std::to_string(k) + "\n";
    a += "2026-01-01T00:00:01.000Z INFO  js: authorization: Bearer sk_live_SECRET1\n";
    a += "2026-01-01T00:00:02.000Z ERROR js: mail from alice@example.com failed\n";
    for (int k = 150; k < 249; ++k) b += "2026-01-02T00:00:00.000Z WARN  js: w" + std::to_string(k) + "\n";
    b += "2026-01-02T00:00:00.000Z INFO  js: a line ending WARN";  // no space after: not collected
    // The modification times are fixed, so the older log comes first whatever the speed of the
    // test.
    write_dated("corvane-2026-01-01.log", a, 100);
    write_dated("corvane-2026-01-02.log", b, 200);
    // A host log one byte over the tail.
    std::string host = "FIRST LINE password=hunter2pw\n";
    std::string fill_line = "2026-01-02T00:00:00.000Z INFO  daemon: ok ?code=c0decode&x=1\n";
    while (host.size() + fill_line.size() < kHostLogTail + 1 - 40) host += fill_line;
    // These 40 bytes are what the loop above leaves room for: it ends with at most kHostLogTail -
    // 40 bytes in `host`. The padding count in the next statement therefore cannot drop below zero
    // and wrap.
    host += "2026-01-02T00:00:00.000Z FATAL daemon: x";
    host.append(kHostLogTail + 1 - host.size() - 1, 'z');
    host += "\n";
    host_ = dir_.write("host/daemon.log", host);
    // One byte too many is the smallest size that has to be cut. The tail then starts inside the
    // first line, so the rest of that line has to go too.
    EXPECT_EQ(fs::file_size(host_), kHostLogTail + 1);
  }
  void write_dated(const std::string& name, const std::string& body, int64_t mtime) {
    fs::path p = dir_.write("logs/" + name, body);
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }

  TempDir dir_;
  fs::path logs_;
  fs::path host_;
};

TEST_F(DiagnosticsTest, ArchiveChecksOutAndHoldsNoSecret) {
  fs::path dest = dir_.path() / "out" / "diag.zip";
  // write_zip does not make the destination's folder, so it has to exist.
  fs::create_directories(dest.parent_path());
  ASSERT_TRUE(write_zip(dest, logs_, host_, client(), kExportMs));
  std::string test = sh("unzip -t " + quoted(dest) + " 2>&1");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  std::string info = sh("zipinfo " + quoted(dest) + " 2>&1");
  // One row of zipinfo's listing. The groups are the permissions, the compression method and the
  // name; header and total lines do not match and are skipped.
  std::regex row(R"((\S+)\s+\S+\s+unx\s+\d+\s+\S+\s+(\S+)\s+\S+\s+\S+\s+(\S+))");
  std::vector<std::string> names;
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    EXPECT_EQ(m[1], "-rw-r--r--") << line;
    EXPECT_EQ(m[2], "defN") << line;
    names.push_back(m[3]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"info.json", "logs/corvane-2026-01-01.log", "logs/corvane-2026-01-02.log",
                                             "logs/corvane-host-daemon.log", "recent-errors.log"}))
      << info;
  // Prints the unpacked text of all entries in one stream, so the search for secrets also covers
  // info.json and the collected errors. In the compressed file it would find nothing either way.
  std::string all = sh("unzip -p " + quoted(dest));
  for (const char* s : kSecrets) EXPECT_EQ(all.find(s), std::string::npos) << s;

  auto entries = read_back(dest);
  ASSERT_EQ(entries.size(), 5u);
  auto j = nlohmann::json::parse(entries[0].second);
  EXPECT_EQ(j["arch"], build_arch());
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_TRUE(j["device_model"].is_null());
  EXPECT_TRUE(j["os_version"].is_null());
  EXPECT_EQ(j["build"], 77);
  EXPECT_EQ(j["exported_at"], "2026-01-02T03:04:05.006Z");
  EXPECT_NE(entries[0].second.back(), '\n');
  const std::string& host = entries[3].second;
  // The note comes first and the next line starts with a stamp, so no piece of the cut line is
  // left between them.
  EXPECT_EQ(host.rfind("# truncated to tail of daemon.log\n2026-", 0), 0u) << host.substr(0, 80);
  EXPECT_EQ(host.find("FIRST LINE"), std::string::npos);
  // The last 200 warning and error lines, in copy order.
  std::istringstream recent(entries[4].second);
  std::vector<std::string> lines;
  for (std::string l; std::getline(recent, l);) lines.push_back(l);
  // There are 251 candidates and the last 200 are kept: w51 to w149, the mail error, w150 to w248
  // and the host's FATAL line. That puts w248 at index 198 and FATAL at 199.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back().rfind("2026-01-02T00:00:00.000Z FATAL daemon: x", 0), 0u);
  EXPECT_EQ(lines[198], "2026-01-02T00:00:00.000Z WARN  js: w248");
  // The address is replaced by a tag and the rest of the line stays readable.
  EXPECT_NE(entries[4].second.find("ERROR js: mail from <email:"), std::string::npos);
}

TEST_F(DiagnosticsTest, ExactTailIsCopiedWholeAndEmptyFolderStillExports) {
  // Exactly the limit, one byte less than in the fixture, so the log goes in unchanged and without
  // the note about truncation.
  fs::path host = dir_.write("h2/daemon.log", std::string(kHostLogTail - 1, 'a') + "\n");
  fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  fs::path dest = dir_.path() / "e.zip";
  ASSERT_TRUE(write_zip(dest, empty, host, client(), kExportMs));
  auto entries = read_back(dest);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].first, "logs/corvane-host-daemon.log");
  EXPECT_EQ(entries[1].second.size(), kHostLogTail);
  // The entry for recent errors is there even when nothing was collected.
  EXPECT_EQ(entries[2].second, "");
  // No host log at all: no entry, no failure.
  ASSERT_TRUE(write_zip(dest, empty, dir_.path() / "none.log", client(), kExportMs));
  // Only info.json and the recent errors. The second export went to the same path, so it also
  // replaced the first archive.
  EXPECT_EQ(read_back(dest).size(), 2u);
}

// A log of just over `kHostLogTail` bytes: `first` as its first line, which the
// tail leaves out, and `last` as its last.
std::string over_the_tail(const std::string& first, const std::string& last) {
  std::string text = first + "\n";
  // 42 bytes long, which makes the result 23 to 64 bytes longer than the tail. The first lines
  // used here take 10 bytes with their newline, so the cut always removes them whole.
  const std::string fill = "2026-01-03T00:00:00.000Z INFO  daemon: ok\n";
  while (text.size() + fill.size() + last.size() + 1 <= kHostLogTail + 64) text += fill;
  return text + last + "\n";
}

// The daemon's rotated log goes in beside the current one, oldest first, each
// cut to its tail, and the error lines of both are collected in that order.
TEST_F(DiagnosticsTest, RotatedHostLogGoesInBeforeTheCurrentOne) {
  const std::string old_error = "2026-01-03T00:00:00.000Z ERROR daemon: older";
  const std::string new_error = "2026-01-04T00:00:00.000Z ERROR daemon: newer";
  struct Case {
    const char* name;
    bool current, older;
    std::vector<std::string> logs;    // the host entries, in archive order
    std::vector<std::string> errors;  // the recent errors, in order
  } cases[] = {
      {"both", true, true, {"logs/corvane-host-daemon.log.1", "logs/corvane-host-daemon.log"}, {old_error, new_error}},
      {"only the current", true, false, {"logs/corvane-host-daemon.log"}, {new_error}},
      {"only the rotated", false, true, {"logs/corvane-host-daemon.log.1"}, {old_error}},
  };
  fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so a log left by one case is not found by the next.
    std::string folder = "rot" + std::to_string(n++);
    fs::create_directories(dir_.path() / folder);
    fs::path host = dir_.path() / folder / "daemon.log";
    if (c.current) dir_.write(folder + "/daemon.log", over_the_tail("NEW FIRST", new_error));
    if (c.older) dir_.write(folder + "/daemon.log.1", over_the_tail("OLD FIRST", old_error));
    fs::path dest = dir_.path() / folder / "d.zip";
    ASSERT_TRUE(write_zip(dest, empty, host, client(), kExportMs));
    auto entries = read_back(dest);
    // The host logs stand between info.json at the front and recent-errors.log at the end.
    ASSERT_EQ(entries.size(), c.logs.size() + 2);
    EXPECT_EQ(entries.front().first, "info.json");
    EXPECT_EQ(entries.back().first, "recent-errors.log");
    for (size_t i = 0; i < c.logs.size(); ++i) {
      const auto& [name, body] = entries[i + 1];
      EXPECT_EQ(name, c.logs[i]);
      // Takes the file's own name out of the entry's name: "logs/corvane-host-daemon.log.1" gives
      // "daemon.log.1", which the note has to mention.
      std::string file = name.substr(name.find("daemon.log"));
      std::string preface = "# truncated to tail of " + file + "\n";
      EXPECT_EQ(body.rfind(preface + "2026-", 0), 0u) << body.substr(0, 80);
      // The limit applies to the copied text; the note comes on top of it.
      EXPECT_LE(body.size(), preface.size() + kHostLogTail);
      EXPECT_EQ(body.find("FIRST"), std::string::npos);
    }
    std::string want;
    for (const auto& e : c.errors) want += e + "\n";
    // Compares the whole entry, so a filler line at INFO or a changed order would fail.
    EXPECT_EQ(entries.back().second, want);
  }
}

// Renames the host log aside and starts a new one right after the export opens
// it: the rotation lands between the opens of the two logs.
class RotatingEnv : public base::files::EnvWrapper {
 public:
  // install_env runs in the initialiser of the last member, when log_ and rotated_ are already
  // set, because open_at may be called from then on. It returns the environment that the
  // destructor puts back.
  explicit RotatingEnv(fs::path log)
      : EnvWrapper(base::files::posix_env()), log_(std::move(log)), previous_(base::files::install_env(this)) {}
  ~RotatingEnv() override { base::files::install_env(previous_); }
  int open_at(int dirfd, const char* path, int flags, mode_t mode) override {
    // The real open comes first, so the descriptor stays on the old file when its name moves.
    int fd = base::files::posix_env().open_at(dirfd, path, flags, mode);
    // Acts once, on the first open of this path that succeeds. The path is compared as the caller
    // gives it, so an open relative to a folder would not match.
    if (fd >= 0 && !rotated_ && fs::path(path) == log_) {
      rotated_ = true;
      fs::path older = log_;
      older += ".1";
      // Replaces the daemon.log.1 that was there, so its "rotated earlier" line is gone before the
      // export can open it.
      fs::rename(log_, older);
      std::ofstream(log_) << "2026-01-05T00:00:00.000Z ERROR daemon: after the rotation\n";
    }
    return fd;
  }
  bool rotated() const { return rotated_; }

 private:
  fs::path log_;
  bool rotated_ = false;
  base::files::Env* previous_;
};

// A rotation between the two opens makes the rotated name point at the file
// already opened as the current log: it goes in once, not twice.
TEST_F(DiagnosticsTest, LogRotatedDuringTheExportIsTakenOnce) {
  fs::path host = dir_.write("rotating/daemon.log", "2026-01-04T00:00:00.000Z ERROR daemon: current\n");
  dir_.write("rotating/daemon.log.1", "2026-01-03T00:00:00.000Z ERROR daemon: rotated earlier\n");
  fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  fs::path dest = dir_.path() / "rotating" / "d.zip";
  {
    // The block ends the rotation's environment before the archive is read back.
    RotatingEnv env(host);
    ASSERT_TRUE(write_zip(dest, empty, host, client(), kExportMs));
    ASSERT_TRUE(env.rotated());
  }
  auto entries = read_back(dest);
  // info.json, one host log and the recent errors. Taking the rotated name as a second file would
  // make it four and repeat the error line.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"logs/corvane-host-daemon.log",
                                                             "2026-01-04T00:00:00.000Z ERROR daemon: current\n"}));
  EXPECT_EQ(entries[2].second, "2026-01-04T00:00:00.000Z ERROR daemon: current\n");
}

// A failed export leaves the file that was at the destination as it was.
TEST_F(DiagnosticsTest, FailedExportKeepsWhatWasThere) {
  fs::path dest = dir_.write("keep/diag.zip", "previous archive");
  // The log folder does not exist, so the export fails on its input while the destination itself
  // is fine.
  auto r = write_zip(dest, dir_.path() / "no-such-folder", host_, client(), kExportMs);
  ASSERT_FALSE(r);
  EXPECT_EQ(corvane_testing::read_file(dest), "previous archive");
  // A single file in the folder means that no temporary file was left beside the archive.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
  // A destination folder that does not exist: the error, and nothing made.
  auto missing = write_zip(dir_.path() / "nope" / "d.zip", logs_, host_, client(), kExportMs);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir_.path() / "nope"));
  // An existing destination is replaced on success.
  ASSERT_TRUE(write_zip(dest, logs_, host_, client(), kExportMs));
  EXPECT_EQ(read_back(dest).size(), 5u);
}

// A disk that fills or fails at any step of the export: the error, the
// archive that was there kept, no part file left.
TEST_F(DiagnosticsTest, FailedStepOfTheExportKeepsWhatWasThere) {
  using base::files::testing::Op;
  fs::path dest = dir_.write("keep/diag.zip", "previous archive");
  struct Case {
    Op op;
    int error;
    // Words the error has to contain for that step, so a failure is reported with what was being
    // done and not only with the system's reason.
    std::string says;
  } cases[] = {{Op::open, EACCES, "create "}, {Op::write, ENOSPC, "write archive"},
               {Op::fsync, EIO, "sync "}, {Op::rename, EIO, "rename to "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::files::testing::op_name(c.op));
    // Declared outside the block so that the result outlives the injected faults; the checks below
    // then use a file system that works again.
    base::Result<void> r = base::ok();
    {
      base::files::testing::ScopedFaultEnv faults;
      faults.fail(c.op, c.error, "diag.zip");
      r = write_zip(dest, logs_, host_, client(), kExportMs);
      // Shows that the fault was really met, and that the export did not fail for some other
      // reason.
      EXPECT_GE(faults.injected(), 1u);
    }
    ASSERT_FALSE(r);
    std::string text = fmt::format("{:#}", r.error());
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find(std::strerror(c.error)), std::string::npos) << text;
    EXPECT_EQ(corvane_testing::read_file(dest), "previous archive");
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
  }
}

// Only a regular file (or nothing) at the destination is replaced: a FIFO,
// socket, device, folder or link stays as it was and the export says why.
TEST_F(DiagnosticsTest, DestinationThatIsNoRegularFileIsRefused) {
  fs::path at = dir_.path() / "dests";
  fs::create_directories(at / "folder");
  ASSERT_EQ(::mkfifo((at / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (at / "sock").string();
  // sun_path is a short fixed array and the copy below includes the terminating null, so the path
  // must be strictly shorter.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  fs::path target = dir_.write("dests/target.zip", "kept");
  fs::create_symlink(target, at / "link");
  std::vector<std::pair<std::string, std::string>> cases = {
      {"folder", "a folder"}, {"fifo", "a FIFO"}, {"sock", "a socket"}, {"link", "a symbolic link"}};
  // Making a device node needs the right to; where it is given, one is tried too.
  if (::mknod((at / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) cases.emplace_back("null", "a device");
  for (const auto& [name, what] : cases) {
    SCOPED_TRACE(name);
    fs::path dest = at / name;
    // symlink_status looks at the link itself. Following it would report a regular file and miss a
    // link that was replaced.
    auto type = fs::symlink_status(dest).type();
    auto r = write_zip(dest, logs_, host_, client(), kExportMs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), dest.string() + " is " + what + ": only a regular file is replaced");
    EXPECT_EQ(fs::symlink_status(dest).type(), type);
  }
  ::close(sock);
  // The export did not write through the link to the file behind it.
  EXPECT_EQ(corvane_testing::read_file(target), "kept");
  // Nothing left beside them either.
  size_t n = std::distance(fs::directory_iterator(at), fs::directory_iterator());
  // One node for each case and target.zip: five, or six where the device could be made, since that
  // adds a case too.
  EXPECT_EQ(n, cases.size() + 1);
}

// Pieces of `n` bytes of `c`, `count` of them, then the end.
ZipWriter::Producer pieces(size_t n, char c, int count) {
  return [n, c, count](std::string& out) mutable -> base::Result<void> {
    // The end is told by leaving `out` empty, so the producer counts on getting an empty string
    // each time. `count` is the lambda's own copy; with 0 the first call is already the end.
    if (count-- > 0) out.append(n, c);
    return base::ok();
  };
}

TEST(ZipWriter, DatesOutsideTheDosRangeAndEmptyEntries) {
  TempDir dir;
  fs::path p = dir.path() / "t.zip";
  // Zip's DOS times begin in 1980 and count in steps of two seconds. So 1970 is raised to the
  // first of January 1980, and 07:08:09 comes back as 07:08:08.
  for (UtcTime t : {UtcTime{1970, 1, 1, 0, 0, 0, 0}, UtcTime{2026, 5, 6, 7, 8, 9, 0}}) {
    // Both rounds use the same path; in the first there is nothing to remove, which is no error.
    fs::remove(p);
    {
      auto z = ZipWriter::create(p, t);
      ASSERT_TRUE(z) << z.error();
      ASSERT_TRUE(z->add("empty", pieces(0, 'e', 0)));
      // Three pieces of 1 MiB, to be joined into one entry of 3 MiB.
      ASSERT_TRUE(z->add("big", pieces(1 << 20, 'q', 3)));
      ASSERT_TRUE(z->finish());
    }
    auto entries = read_back(p);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, "");
    EXPECT_EQ(entries[1].second, std::string(3u << 20, 'q'));
    std::string info = sh("zipinfo -T " + quoted(p) + " 2>&1");
    EXPECT_NE(info.find(t.year == 1970 ? "19800101.000000" : "20260506.070808"), std::string::npos) << info;
  }
}

// Entries are pulled in the order added, one piece at a time; a producer's
// error fails the archive with that error and leaves no file behind.
TEST(ZipWriter, EntriesArePulledInOrderAndAFailureLeavesNothing) {
  TempDir dir;
  fs::path p = dir.path() / "o.zip";
  std::vector<std::string> calls;
  {
    auto z = ZipWriter::create(p, UtcTime{2026, 1, 1, 0, 0, 0, 0});
    ASSERT_TRUE(z);
    for (const char* name : {"a", "b"}) {
      // The init capture `n` lives in the lambda and counts its calls: 0 and 1 give a piece, 2
      // leaves `out` empty and ends the entry.
      ASSERT_TRUE(z->add(name, [&calls, name, n = 0](std::string& out) mutable -> base::Result<void> {
        calls.push_back(std::string(name) + std::to_string(n));
        if (n++ < 2) out = std::string(name) + "!";
        return base::ok();
      }));
    }
    EXPECT_TRUE(calls.empty()) << "nothing is read before the archive is written";
    ASSERT_TRUE(z->finish());
  }
  // Three calls for each entry, the third being the end, and b is not asked before a has finished.
  EXPECT_EQ(calls, (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1", "b2"}));
  auto entries = read_back(p);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"b", "b!b!"}));

  fs::path q = dir.path() / "f.zip";
  {
    auto z = ZipWriter::create(q, UtcTime{2026, 1, 1, 0, 0, 0, 0});
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->add("ok", pieces(10, 'k', 1)));
    // Gives text and an error in the same call; the error decides, and the text does not save the
    // archive.
    ASSERT_TRUE(z->add("bad", [](std::string& out) -> base::Result<void> {
      out = "partial";
      return base::make_error("read log: Input/output error");
    }));
    auto r = z->finish();
    ASSERT_FALSE(r);
    // The producer's message comes through unchanged, with nothing put before it.
    EXPECT_EQ(r.error().message(), "read log: Input/output error");
  }
  // Counted after the writer is gone, so this covers f.zip and any temporary file of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "only o.zip";
}

}  // namespace
}  // namespace desktop_core::telemetry::diagnostics
