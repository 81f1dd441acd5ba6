/*
 * Checks how errors gather context on their way up and how results carry them. Three small helpers
 * call one another, so a failure at the bottom passes through both propagation macros before a
 * test looks at its chain.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using base::Error;
using base::Result;

Result<std::string> read_thing(bool fail) {
  if (fail) return base::sys_error(ENOENT, "open {}", "/a/b");
  return std::string("data");
}

Result<size_t> length_of(bool fail) {
  // The context goes on before the macro returns early, so the caller gets the wrapped error; on
  // success `text` holds the plain string.
  BASE_ASSIGN_OR_RETURN(auto text, read_thing(fail).context("read {}", "/a/b"));
  return text.size();
}

Result<void> check(bool fail) {
  // Drops the size and passes on only a failure, across a change of result type from size_t to
  // void.
  BASE_TRY(length_of(fail));
  return base::ok();
}

TEST(Error, PlainFormatShowsOutermostAlternateShowsChain) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: inner");
  EXPECT_EQ(e.chain(), "outer: middle: inner");
  EXPECT_EQ(e.root().message(), "inner");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "middle");
  EXPECT_EQ(fmt::format("{:#}", Error("alone")), "alone");
}

TEST(Error, SystemErrorsCarryStrerrorAndErrno) {
  Error e = base::sys_error(ENOENT, "open {}", "/x");
  EXPECT_EQ(fmt::format("{:#}", e), std::string("open /x: ") + std::strerror(ENOENT));
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_EQ(Error("no errno").os_error(), 0);
  // The errno must still be found from the outside once another message wraps the error that holds
  // it.
  EXPECT_EQ(std::move(e).wrap("lock {}", 1).os_error(), ENOENT);
}

TEST(Error, ResultPropagatesWithContext) {
  auto ok = check(false);
  EXPECT_TRUE(ok.ok());
  auto bad = check(true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(fmt::format("{:#}", bad.error()),
            std::string("read /a/b: open /a/b: ") + std::strerror(ENOENT));
  auto n = length_of(false);
  ASSERT_TRUE(n);
  // "data" has four characters; the fallback 99 below cannot be mistaken for that length.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(length_of(true).value_or(99), 99u);
}

TEST(Error, ContextIsLazyAndOnlyOnFailure) {
  int calls = 0;
  // The callable counts its runs, so a message built on the success path would show up in `calls`.
  auto r = read_thing(false).with_context([&] {
    ++calls;
    return std::string("never");
  });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(calls, 0);
  Result<void> v = Error("x");
  // Adding context consumes the result it is called on, so it is done to a copy, and `v` must keep
  // its own one-link chain.
  Result<void> copy = v;
  EXPECT_EQ(std::move(copy).context("y").error().chain(), "y: x");
  EXPECT_EQ(v.error().chain(), "x");
}

TEST(Error, FromCurrentException) {
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    EXPECT_EQ(Error::from_current_exception().message(), "boom");
  }
  try {
    // An int has no what() to read, so a fixed message stands in.
    throw 42;
  } catch (...) {
    EXPECT_EQ(Error::from_current_exception().message(), "unknown exception");
  }
}

}  // namespace
