// The detached start of the daemon: a private home, the log as its output.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tavik/client/client.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;

TEST(SpawnDetachedDaemon, MakesAPrivateHomeAndAppendsToTheLog) {
  corvane_testing::TempDir dir("spawn");
  fs::path home = dir.path() / "a" / "b" / "home";
  corvane_testing::EnvScope env;
  env.set("TAVIK_HOME", home.string());
  // The child is this test binary; it must run no test of its own.
  env.set("GTEST_FILTER", "NoSuchSuite.*");
  mode_t old = ::umask(0);
  auto first = tavik::client::spawn_detached_daemon();
  auto second = tavik::client::spawn_detached_daemon();
  ::umask(old);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  for (fs::path p : {dir.path() / "a", dir.path() / "a" / "b", home})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  fs::path log = home / "daemon.log";
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Both children wrote their gtest banner into the one log.
  std::string text;
  ASSERT_TRUE(corvane_testing::eventually(
      [&] {
        text = corvane_testing::read_file(log);
        size_t n = 0;
        for (size_t at = text.find("Running 0 tests"); at != std::string::npos; at = text.find("Running 0 tests", at + 1))
          ++n;
        return n == 2;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << text;
}

TEST(SpawnDetachedDaemon, AHomeThatCannotBeMadeIsTheError) {
  corvane_testing::TempDir dir("spawn");
  fs::path file = dir.write("plain-file", "x");
  corvane_testing::EnvScope env;
  env.set("TAVIK_HOME", (file / "home").string());
  auto r = tavik::client::spawn_detached_daemon();
  ASSERT_FALSE(r);
}

}  // namespace
