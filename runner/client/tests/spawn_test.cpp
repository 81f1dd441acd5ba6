// The detached start of the daemon: a private home, the log as its output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;

TEST(SpawnDetachedDaemon, MakesAPrivateHomeAndAppendsToTheLog) {
  corvane_testing::TempDir dir("spawn");
  // None of these three levels exists yet, so the start has to create "a" and "a/b" as well as the
  // home, and the loop below can check the mode of each.
  fs::path home = dir.path() / "a" / "b" / "home";
  corvane_testing::EnvScope env;
  env.set("TAVIK_HOME", home.string());
  // The child is this test binary; it must run no test of its own.
  env.set("GTEST_FILTER", "NoSuchSuite.*");
  // With a zero umask nothing is masked off, so the owner-only modes checked below must come from
  // what the start itself asks for. The umask belongs to the whole process, which is why it is put
  // back before an assertion can leave the test.
  mode_t old = ::umask(0);
  auto first = runner::client::spawn_detached_daemon();
  auto second = runner::client::spawn_detached_daemon();
  ::umask(old);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  for (fs::path p : {dir.path() / "a", dir.path() / "a" / "b", home})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  fs::path log = home / "daemon.log";
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Both children wrote their gtest banner into the one log.
  std::string text;
  // The children are separate processes that may still be running when the calls return, so the
  // log is polled. The last text read stays in `text` for the failure message.
  ASSERT_TRUE(corvane_testing::eventually(
      [&] {
        text = corvane_testing::read_file(log);
        size_t n = 0;
        // The filter matches no test, so each child prints this banner once. Finding exactly two
        // shows that the output of both starts survived in the one file.
        for (size_t at = text.find("Running 0 tests"); at != std::string::npos; at = text.find("Running 0 tests", at + 1))
          ++n;
        return n == 2;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << text;
}

TEST(SpawnDetachedDaemon, AHomeThatCannotBeMadeIsTheError) {
  corvane_testing::TempDir dir("spawn");
  // A plain file stands where a directory is needed, so "plain-file/home" cannot be created by any
  // user, root included.
  fs::path file = dir.write("plain-file", "x");
  corvane_testing::EnvScope env;
  env.set("TAVIK_HOME", (file / "home").string());
  auto r = runner::client::spawn_detached_daemon();
  ASSERT_FALSE(r);
}

}  // namespace

namespace {

TEST(ConnectOrStart, GivesUpNamingTheLogWhenTheDaemonNeverAnswers) {
  corvane_testing::TempDir dir("spawn");
  fs::path home = dir.path() / "home";
  corvane_testing::EnvScope env;
  env.set("TAVIK_HOME", home.string());
  env.set("GTEST_FILTER", "NoSuchSuite.*");  // the started "daemon" is this binary, which ends at once
  runner::testing::Runtime rt;
  auto started = std::chrono::steady_clock::now();
  auto r = rt.run(runner::client::connect_or_start(), std::chrono::seconds(30));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon did not start; see " + (home / "daemon.log").string());
  // The child ends without ever serving, so the call has to use up its own waiting time. Returning
  // sooner would mean giving up on a daemon that is merely slow to start.
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_TRUE(fs::exists(home / "daemon.log"));
}

TEST(ConnectOrStart, AStartThatFailsIsReportedAtOnce) {
  corvane_testing::TempDir dir("spawn");
  fs::path file = dir.write("plain-file", "x");
  corvane_testing::EnvScope env;
  env.set("TAVIK_HOME", (file / "home").string());
  runner::testing::Runtime rt;
  auto started = std::chrono::steady_clock::now();
  auto r = rt.run(runner::client::connect_or_start(), std::chrono::seconds(30));
  ASSERT_FALSE(r);
  // Two seconds is far below the eight that the test above requires, so passing shows that a
  // failed start skips the wait for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(r.error().message().find("daemon did not start"), std::string::npos) << r.error();
}

}  // namespace

namespace {

TEST(ConnectFromHome, WhatTheDiscoveryFileSays) {
  corvane_testing::TempDir dir("discovery");
  corvane_testing::EnvScope env;
  env.set("TAVIK_HOME", dir.path().string());
  runner::testing::Runtime rt;
  auto missing = rt.run(runner::client::Client::connect_from_home());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "daemon is not running");
  // The home is still empty here. The short message must carry a cause beneath it, so that the
  // underlying reason is not lost.
  EXPECT_NE(missing.error().cause(), nullptr);

  // The first five texts are valid JSON without a usable port: a string, a negative number, a
  // fraction, no port at all, and an array in place of an object. Only the last fails to parse.
  struct Case {
    const char* text;
    bool syntax;  // the JSON reader's own error rather than ours
  } cases[] = {{R"({"port":"7799"})", false}, {R"({"port":-1})", false}, {R"({"port":7799.5})", false},
               {R"({"token":"t"})", false},   {R"([7799])", false},     {"{not json", true}};
  for (const auto& c : cases) {
    dir.write("daemon.json", c.text);
    auto r = rt.run(runner::client::Client::connect_from_home());
    ASSERT_FALSE(r) << c.text;
    if (c.syntax)
      EXPECT_NE(r.error().message(), "daemon.json has no port") << c.text;
    else
      EXPECT_EQ(r.error().message(), "daemon.json has no port") << c.text;
  }
}

}  // namespace

namespace {

// A daemon stopped by job control still accepts on its socket (the kernel
// completes the TCP handshake) and never answers.
TEST(ConnectFromHome, ADaemonThatDoesNotAnswerIsNamedWithItsPidAndLogAndNotReplaced) {
  corvane_testing::TempDir dir("frozen");
  corvane_testing::EnvScope env;
  env.set("TAVIK_HOME", dir.path().string());
  env.set("GTEST_FILTER", "NoSuchSuite.*");  // should a "daemon" be started, it is this binary
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing here calls accept, so connections stay in the backlog, which has to hold those of all
  // three attempts below.
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  // The port was left at zero for bind, so the kernel picked a free one. This call reads it back
  // into `addr` for the discovery file.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The doubled braces are fmt's escape for literal ones. No process with pid 4242 is needed; the
  // number only has to turn up in the message.
  dir.write("daemon.json", fmt::format(R"({{"pid":4242,"port":{},"token":"t"}})", ntohs(addr.sin_port)));
  std::string want = "the daemon (pid 4242) did not answer within 5 s; see " + (dir.path() / "daemon.log").string();
  runner::testing::Runtime rt;
  auto direct = rt.run(runner::client::Client::connect_from_home(), std::chrono::seconds(30));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), want);
  // A second try must give the same message. Had the first one removed daemon.json, this would say
  // "daemon is not running" instead.
  auto again = rt.run(runner::client::Client::connect_from_home(), std::chrono::seconds(30));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), want);
  // connect_or_start says the same and starts no second daemon beside it.
  auto started = rt.run(runner::client::connect_or_start(), std::chrono::seconds(30));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), want);
  // A start creates the log, as the tests above show, so its absence is the sign that no second
  // daemon was launched.
  EXPECT_FALSE(fs::exists(dir.path() / "daemon.log")) << "a daemon was started";
  ::close(listener);
}

}  // namespace
