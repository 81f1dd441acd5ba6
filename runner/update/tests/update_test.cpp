// Self-update against a loopback release location of the test's own.
#include "runner/update/update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files/tests/fault_env.h"
#include "runner/update/tests/release_server.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using corvane_testing::EnvScope;
using corvane_testing::read_file;
using corvane_testing::TempDir;
using runner::update::testing::ReleaseServer;

// Carries the result out of the coroutine. The optional lets `T` be a type without a default
// constructor, such as a Result.
template <typename T>
boost::asio::awaitable<void> into(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
// Drives one coroutine to its end on a private io_context. `io.run()` returns once the spawned
// coroutine has finished, so `out` is filled by then; an exception is rethrown out of `io.run()`
// and reaches the test before `out` is read.
template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, into(std::move(op), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}
// The same for operations without a result, where there is nothing to carry out.
void run(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

class UpdateTest : public ::testing::Test {
 protected:
  // The brand is shared by the whole process, so it is set once for the suite. It names no release
  // location, which leaves TAVIK_RELEASES_BASE as the only source, and its version 0.3.31 is the
  // one that published releases are compared with.
  static void SetUpTestSuite() {
    runner::brand::Brand b = runner::brand::Brand::default_brand();
    b.cli_name = "corvane-host";
    b.display_name = "Corvane Host";
    b.releases.reset();
    b.product = runner::brand::Product{"corvane-host", "0.3.31"};
    ASSERT_TRUE(runner::brand::set(b));
  }
  // The two extra slashes make each test depend on `release_base` trimming them; the paths the
  // server sees would otherwise start with more than one slash.
  void SetUp() override { env.set("TAVIK_RELEASES_BASE", server.base() + "//"); }

  std::string exe_path() const { return "/download/v0.4.0/corvane-host-" + runner::update::target_label(); }
  // An executable that says `says` to --version and exits with `code`.
  static std::string release(const std::string& says, int code = 0) {
    // `install_checked` wants both exit code 0 and the version in the output, so the two
    // parameters can each spoil one condition.
    return "#!/bin/sh\necho corvane-host " + says + "\nexit " + std::to_string(code) + "\n";
  }
  void publish(const std::string& body, const std::string& sums) {
    server.ok(exe_path(), body);
    server.ok(exe_path() + ".sha256", sums);
  }
  // Writes the old program anew on each call, so every round of a loop starts from the same state
  // even if the round before changed the file.
  fs::path old_exe() {
    auto p = dir.write("bin/corvane-host", "#!/bin/sh\necho corvane-host 0.3.31\n", 0755);
    return fs::canonical(p);
  }
  // The staging file is created beside the executable under a dotted name, and directory_iterator
  // lists dotted names, so one left behind shows up here.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "bin"))
      if (e.path().filename() != "corvane-host") out.push_back(e.path().filename().string());
    return out;
  }

  ReleaseServer server;
  TempDir dir;
  EnvScope env;
};

// Parts compare as numbers, so 0.3.10 is above 0.3.9, and a longer version wins over its own
// prefix. `1.0.0-beta` is read as 1.0, because the part `0-beta` is not a number, and `v1` is read
// as nothing, which is below every version.
TEST(Versions, NewerCompares) {
  struct Case { const char* a; const char* b; bool newer; };
  for (const auto& c : {Case{"0.3.10", "0.3.9", true}, Case{"0.3.31", "0.3.31", false}, Case{"0.4", "0.3.31", true},
                        Case{"0.3.31.1", "0.3.31", true}, Case{"1.0.0-beta", "0.9", true}, Case{"v1", "0.1", false},
                        Case{"0.3.30", "0.3.31", false}})
    EXPECT_EQ(runner::update::newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(runner::update::parse("1.2.x.4"), (std::vector<std::uint64_t>{1, 2}));
}

// Plain http is accepted for loopback hosts alone. `127.0.0.1.example` begins like a loopback
// address but is a host name, so it must be refused.
TEST(Urls, HttpsOnlyExceptLoopback) {
  struct Case { const char* url; bool ok; };
  for (const auto& c : {Case{"https://releases.example/x", true}, Case{"HTTPS://releases.example", true},
                        Case{"http://127.0.0.1:8080/x", true}, Case{"http://localhost/x", true},
                        Case{"http://[::1]:9/x", true}, Case{"http://releases.example/x", false},
                        Case{"http://127.0.0.1.example/x", false}, Case{"ftp://releases.example/x", false},
                        Case{"file:///etc/passwd", false}, Case{"not a url", false}})
    EXPECT_EQ(runner::update::allowed_url(c.url), c.ok) << c.url;
}

TEST(RelaunchArgs, KeepsParentPidAndPort) {
  using V = std::vector<std::string>;
  // The token and its value are dropped with the word `daemon`. Both spellings of an option are
  // kept as they were written.
  EXPECT_EQ(runner::update::kept_daemon_args({"daemon", "--parent-pid", "42", "--token", "s", "--port=7000"}),
            (V{"--parent-pid", "42", "--port=7000"}));
  EXPECT_EQ(runner::update::kept_daemon_args({"daemon", "--port", "9", "--parent-pid=1"}),
            (V{"--port", "9", "--parent-pid=1"}));
  // A `--port` at the end has no value. Passed on, it would make the new daemon's command line
  // incomplete, so it is dropped.
  EXPECT_TRUE(runner::update::kept_daemon_args({"daemon", "--port"}).empty());
}

// The variable wins over the brand. Without a usable one the brand decides, and the suite's brand
// has no release location, so the update is declined with a message for the user.
TEST_F(UpdateTest, ReleaseBaseComesFromTheEnvironmentOrTheBrand) {
  auto b = runner::update::release_base();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, server.base());
  env.set("TAVIK_RELEASES_BASE", "");
  auto none = runner::update::release_base();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Corvane Host is updated with the app it came with, not on its own");
  auto check = run(runner::update::check_latest());
  ASSERT_FALSE(check);
  // The check must stop at the missing location, before any connection is made.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateTest, LatestReleaseFromTheLocationHeader) {
  struct Case { std::string head; std::string latest; std::string error; };
  // The tag is the last path segment of Location, without a trailing slash and without any leading
  // `v`. A tag that does not start with a number is quoted in the error. A reply without Location,
  // or with a control character in it, counts as no release and shows the HTTP status.
  std::vector<Case> cases = {
      {"HTTP/1.1 302 Found\r\nLocation: https://r.example/tag/v0.3.32/", "0.3.32", ""},
      {"HTTP/1.1 302 Found\r\nLocation: /tag/vv0.3.32", "0.3.32", ""},
      {"HTTP/1.1 302 Found\r\nLocation: https://r.example/tag/latest", "", "unexpected release tag `latest`"},
      {"HTTP/1.1 200 OK", "", "no latest release (HTTP 200 OK)"},
      {"HTTP/1.1 404 Not Found", "", "no latest release (HTTP 404 Not Found)"},
      {"HTTP/1.1 302 Found\r\nLocation: https://r.example/tag/v0.4\x01", "", "no latest release (HTTP 302 Found)"},
  };
  for (const auto& c : cases) {
    server.route("/latest", {c.head, ""});
    auto r = run(runner::update::check_latest());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.head << ": " << r.error().chain();
      EXPECT_EQ(r->latest, c.latest);
      EXPECT_EQ(r->current, "0.3.31");
      EXPECT_TRUE(r->newer);
    } else {
      ASSERT_FALSE(r) << c.head;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The server sees the program name and running version as the user agent, both taken from the
  // suite's brand.
  EXPECT_EQ(server.last_agent(), "corvane-host/0.3.31");
}

TEST_F(UpdateTest, ReplacesTheExecutableWithACheckedRelease) {
  fs::path target = old_exe();
  std::string body = release("0.4.0");
  // Upper-case digest followed by the file name, behind a redirect.
  std::string sum = base::crypto::sha256_hex(body);
  // The code computes its digest in lower case, so this passes only if the published one is
  // lowered before they are compared.
  std::transform(sum.begin(), sum.end(), sum.begin(), ::toupper);
  // The Location is relative, so the download has to go on with the absolute URL made from it. The
  // checksum is still asked for beside the first URL, not beside the redirected one.
  server.route(exe_path(), {"HTTP/1.1 302 Found\r\nLocation: /files/exe", ""});
  server.ok("/files/exe", body);
  server.ok(exe_path() + ".sha256", sum + "  corvane-host\n");
  auto r = run(runner::update::download_and_replace_at("0.4.0", target));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, target);
  EXPECT_EQ(read_file(target), body);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The staging file is created with mode 0700, so 0755 here shows that the mode was widened
  // before the file took the old one's place.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(leftovers().empty());
}

// What dpkg installed is updated by the package manager: nothing is fetched
// and the file stays (dpkg's own `dash`, which every Debian system has).
TEST_F(UpdateTest, APackagedExecutableIsLeftToItsPackage) {
  fs::path target = "/usr/bin/dash";
  std::string before = read_file(target);
  // The package lookup comes before the download, which is why the empty request list below can be
  // demanded.
  auto r = run(runner::update::download_and_replace_at("0.4.0", target));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is installed by the package `dash`; it is updated with the package"),
            std::string::npos)
      << r.error().message();
  EXPECT_TRUE(server.requests().empty()) << "nothing is downloaded";
  EXPECT_EQ(read_file(target), before);
}

TEST_F(UpdateTest, BadReleasesKeepTheOldExecutable) {
  // A case without `sums` publishes the true digest of its body. Such a case passes the checksum
  // and is refused only by the trial run: one prints 0.3.99 where 0.4.0 was asked for, the other
  // prints the right version but exits with 1.
  struct Case { std::string body; std::optional<std::string> sums; std::string error; };
  std::string good = release("0.4.0");
  std::vector<Case> cases = {
      {good, std::string(64, '0'), "checksum mismatch for "},
      {good, std::string(""), "checksum mismatch for "},
      {release("0.3.99"), std::nullopt, "the downloaded Corvane Host does not run here (corvane-host 0.3.99)"},
      {release("0.4.0", 1), std::nullopt, "the downloaded Corvane Host does not run here (corvane-host 0.4.0)"},
  };
  for (const auto& c : cases) {
    fs::path target = old_exe();
    std::string before = read_file(target);
    publish(c.body, c.sums.value_or(base::crypto::sha256_hex(c.body)));
    auto r = run(runner::update::download_and_replace_at("0.4.0", target));
    ASSERT_FALSE(r) << c.error;
    // Only the beginning is compared, because a checksum message ends in the URL, and that holds
    // the server's base.
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(read_file(target), before);
    EXPECT_TRUE(leftovers().empty()) << c.error;
  }
}

// A file step of the update that fails (the staging file, its sync, the
// replacement itself) is an error that names it, keeps the old executable and
// leaves no staging file behind.
TEST_F(UpdateTest, AFailedFileStepKeepsTheOldExecutable) {
  using base::files::testing::Op;
  // Each fault is tied to one operation and one part of a path. The staging file's directory is
  // followed by a dot, as in `bin/.corvane-host.update-123`, so `bin/corvane-host` fits the target
  // and not the staging file.
  struct Case {
    Op op;
    const char* path_part;
    std::string error;
  } cases[] = {
      {Op::open, ".corvane-host.update-", "write "},
      {Op::fsync, ".corvane-host.update-", "write "},
      {Op::rename, "bin/corvane-host", "replace "},
  };
  std::string body = release("0.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_part);
    fs::path target = old_exe();
    std::string before = read_file(target);
    publish(body, base::crypto::sha256_hex(body));
    // Declared outside the block because the faults have to be lifted before the files are read
    // back and the directory is listed.
    base::Result<fs::path> r = base::Error("not run");
    {
      base::files::testing::ScopedFaultEnv faults;
      faults.fail(c.op, ENOSPC, c.path_part);
      r = run(runner::update::download_and_replace_at("0.4.0", target));
      // Exactly one injected fault shows that the intended step was reached and that the update
      // did not go on to try it again.
      EXPECT_EQ(faults.injected(), 1u);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().chain();
    // The message names the step, and the system's reason must still be found further down the
    // chain.
    EXPECT_NE(r.error().chain().find(std::strerror(ENOSPC)), std::string::npos) << r.error().chain();
    EXPECT_EQ(read_file(target), before);
    EXPECT_TRUE(leftovers().empty());
  }
}

// Peak resident memory of this process since the last reset, in bytes.
std::uint64_t peak_rss() {
  std::string status = read_file("/proc/self/status");
  // The line reads like `VmHWM:   12345 kB`. Six characters are skipped, stoull passes over the
  // blanks and stops at the unit, and kB becomes bytes by the factor 1024. Without the line the
  // result is 0.
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}
// Writing 5 to clear_refs sets VmHWM back to the present resident size. Without that, a higher
// peak from an earlier test would hide whatever the download adds. False if the file cannot be
// opened or written.
bool reset_peak_rss() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A body over the 512 MiB bound is refused whether its length is declared
// (before any of it arrives) or not (at the bound), and memory stays flat:
// the download goes to the staging file, never into memory.
TEST_F(UpdateTest, AnOversizedReleaseIsRefusedWithFlatMemory) {
  for (bool declared : {true, false}) {
    fs::path target = old_exe();
    std::string before = read_file(target);
    // 600 MiB is 629145600 bytes, above the bound of 536870912.
    server.generated(exe_path(), 600u << 20, declared);
    // Not reached in this loop: the checksum is fetched only after the executable has arrived in
    // full.
    server.ok(exe_path() + ".sha256", std::string(64, '0'));
    ASSERT_TRUE(reset_peak_rss());
    std::uint64_t start = peak_rss();
    auto r = run(runner::update::download_and_replace_at("0.4.0", target));
    std::uint64_t grew = peak_rss() - start;
    ASSERT_FALSE(r) << declared;
    EXPECT_EQ(r.error().chain(), "download " + server.base() + exe_path() + ": the reply is larger than 536870912 bytes");
    // When the length is not declared, about 512 MiB arrive before the refusal. Growth under 64
    // MiB therefore rules out that the body was collected in memory.
    EXPECT_LT(grew, 64u << 20) << "declared " << declared;
    EXPECT_EQ(read_file(target), before);
    EXPECT_TRUE(leftovers().empty());
  }
  // A good release of some size still installs through the same way.
  fs::path target = old_exe();
  // The 3 MiB of filler stand in a shell comment after the `exit` line, so the script still runs
  // and prints its version.
  std::string body = release("0.4.0") + "#" + std::string(3u << 20, 'p') + "\n";
  publish(body, base::crypto::sha256_hex(body));
  auto r = run(runner::update::download_and_replace_at("0.4.0", target));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read_file(target), body);
}

TEST_F(UpdateTest, RedirectAwayFromHttpsIsRefused) {
  fs::path target = old_exe();
  // The first hop is allowed as loopback. The second is plain http to another host, and the error
  // must name that address below the URL first asked for.
  server.route(exe_path(), {"HTTP/1.1 302 Found\r\nLocation: http://releases.example/exe", ""});
  auto r = run(runner::update::download_and_replace_at("0.4.0", target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "download " + server.base() + exe_path() +
                                   ": http://releases.example/exe is not an https address");
  // With such a base the check is refused before any request, so the message stands alone, without
  // the `check for updates` layer that a failed request gets.
  env.set("TAVIK_RELEASES_BASE", "http://releases.example");
  auto check = run(runner::update::check_latest());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "http://releases.example/latest is not an https address");
}

TEST_F(UpdateTest, MissingReleaseNamesTheStatus) {
  fs::path target = old_exe();
  // Nothing was published, so the server answers 404. The reply's status must end up in the
  // message.
  auto r = run(runner::update::download_and_replace_at("0.4.0", target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download " + server.base() + exe_path() + ": HTTP 404 Not Found");
}

TEST(WaitForExit, ReturnsForNoPidAndForAGoneProcess) {
  auto start = std::chrono::steady_clock::now();
  run(runner::update::wait_for_exit(0));
  // The child leaves through `_exit`, so it does not run the exit handlers or flush the buffers it
  // copied from the test process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped before this call. A zombie still answers signal 0 and would keep the
  // wait going until it runs out.
  run(runner::update::wait_for_exit(child));
  // A wait that runs out takes about 10 seconds (100 polls of 100 ms), so the 5 second bound tells
  // a real return from a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
