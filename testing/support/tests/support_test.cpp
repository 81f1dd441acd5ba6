/*
 * Checks the support helpers by their visible effects: the environment after a scope ends, the
 * files on disk, elapsed time, and the failure or abort a helper raises. The environment tests use
 * variable names of their own and set the starting state first, because the whole process shares
 * one environment. The prerequisite test changes its switch through ScopedEnv, so it also relies
 * on the restoring behaviour tested at the top.
 */
#include "testing/support/support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/support/prerequisite.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace corvane_testing {
namespace {

using namespace std::chrono_literals;

TEST(ScopedEnv, RestoresTheOldValueOrUnsets) {
  ::setenv("CORVANE_SUPPORT_T_SET", "before", 1);
  ::unsetenv("CORVANE_SUPPORT_T_UNSET");
  {
    ScopedEnv a("CORVANE_SUPPORT_T_SET", "during");
    ScopedEnv b("CORVANE_SUPPORT_T_UNSET", "during");
    ScopedEnv c("CORVANE_SUPPORT_T_SET2", std::nullopt);
    EXPECT_STREQ(::getenv("CORVANE_SUPPORT_T_SET"), "during");
    EXPECT_STREQ(::getenv("CORVANE_SUPPORT_T_UNSET"), "during");
    // Unsetting midway must not disturb what the destructor restores, since the old value was
    // taken once, at construction.
    b.set(std::nullopt);
    EXPECT_EQ(::getenv("CORVANE_SUPPORT_T_UNSET"), nullptr);
    a.set("again");
    EXPECT_STREQ(::getenv("CORVANE_SUPPORT_T_SET"), "again");
  }
  EXPECT_STREQ(::getenv("CORVANE_SUPPORT_T_SET"), "before");
  EXPECT_EQ(::getenv("CORVANE_SUPPORT_T_UNSET"), nullptr);
  EXPECT_EQ(::getenv("CORVANE_SUPPORT_T_SET2"), nullptr);
  // An empty value is a value, and is restored as one.
  ::setenv("CORVANE_SUPPORT_T_SET", "", 1);
  { ScopedEnv a("CORVANE_SUPPORT_T_SET", std::nullopt); }
  // The assert stops the test on a null pointer, telling an unset variable apart from one restored
  // as empty.
  ASSERT_NE(::getenv("CORVANE_SUPPORT_T_SET"), nullptr);
  EXPECT_STREQ(::getenv("CORVANE_SUPPORT_T_SET"), "");
  ::unsetenv("CORVANE_SUPPORT_T_SET");
}

TEST(EnvScope, PutsEveryVariableBackLastChangeFirst) {
  ::setenv("CORVANE_SUPPORT_T_A", "a0", 1);
  ::unsetenv("CORVANE_SUPPORT_T_B");
  {
    EnvScope env;
    env.set("CORVANE_SUPPORT_T_A", "a1");
    env.set("CORVANE_SUPPORT_T_B", "b1");
    // A second change to the same variable saves "a1", not "a0"; only undoing the changes in
    // reverse order ends at "a0".
    env.set("CORVANE_SUPPORT_T_A", "a2");
    env.unset("CORVANE_SUPPORT_T_A");
    EXPECT_EQ(::getenv("CORVANE_SUPPORT_T_A"), nullptr);
    EXPECT_STREQ(::getenv("CORVANE_SUPPORT_T_B"), "b1");
  }
  EXPECT_STREQ(::getenv("CORVANE_SUPPORT_T_A"), "a0");
  EXPECT_EQ(::getenv("CORVANE_SUPPORT_T_B"), nullptr);
  ::unsetenv("CORVANE_SUPPORT_T_A");
}

TEST(TempDir, IsFreshAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    // One stem for both directories shows that the random suffix alone keeps them apart.
    TempDir a("support-t"), b("support-t");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    auto f = a.write("deep/er/file", "body", 0600);
    EXPECT_EQ(read_file(f), "body");
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The path is copied out because `a` is gone by the time its removal is checked.
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ReadFile, MissingFileIsNothing) {
  TempDir d;
  EXPECT_EQ(try_read_file(d.path() / "none"), std::nullopt);
  EXPECT_EQ(read_file(d.path() / "none"), "");
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a".
  d.write("bin", std::string("a\0b", 3));
  EXPECT_EQ(read_file(d.path() / "bin"), std::string("a\0b", 3));
}

TEST(Eventually, HoldsOnceThePredicateDoesAndGivesUpAtTheDeadline) {
  std::atomic<bool> flag{false};
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  EXPECT_TRUE(eventually([&] { return flag.load(); }, 10s));
  t.join();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(eventually([] { return false; }, 50ms));
  // Only the lower bound is checked, as a loaded machine may overshoot the deadline by any amount.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace corvane_testing

namespace corvane_testing {
namespace {

TEST(GetWithinDeathTest, AFutureThatNeverCompletesEndsTheRunWithAMessage) {
  // The threadsafe style runs the test binary afresh for the death check instead of continuing in
  // a plain fork, which is risky once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::promise<int> ready;
  ready.set_value(7);
  auto f = ready.get_future();
  EXPECT_EQ(get_within(f, std::chrono::milliseconds(10)), 7);
  EXPECT_DEATH(
      {
        std::promise<int> never;
        get_within(never.get_future(), std::chrono::milliseconds(20), "the never future");
      },
      "the never future did not complete within 20 ms");
}

// The macro returns from the function it stands in, so it gets a void function of its own and the
// calling test carries on.
void lacks_a_widget() { CORVANE_PREREQUISITE_MISSING("no widget here"); }

// In the test command a missing prerequisite fails the test with its reason;
// "0" or an empty value is the by-hand default (a skip).
TEST(Prerequisite, FailsWhereTheTestCommandRequiresIt) {
  ScopedEnv required("CORVANE_REQUIRE_PREREQUISITES", "1");
  EXPECT_TRUE(prerequisites_required());
  // The expected failure is caught here and does not count against this test; the text need only
  // be part of the message.
  EXPECT_FATAL_FAILURE(lacks_a_widget(), "no widget here (a prerequisite: CORVANE_REQUIRE_PREREQUISITES is set)");
  for (const char* off : {"0", ""}) {
    // Wrapping in std::string makes "" set an empty variable, a different case from the unset one
    // below.
    required.set(std::string(off));
    EXPECT_FALSE(prerequisites_required()) << off;
  }
  required.set(std::nullopt);
  EXPECT_FALSE(prerequisites_required());
}

}  // namespace
}  // namespace corvane_testing
