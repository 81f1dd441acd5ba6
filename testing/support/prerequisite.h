#pragma once
// A suite whose prerequisites are missing (not root, no namespace, no peer CLI,
// no browser, no X server tools) skips when someone runs it by hand. The test
// command sets CORVANE_REQUIRE_PREREQUISITES=1 and installs what the suites
// need, so there the same condition fails the test with its reason: a run
// with its suites skipped must not pass.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace corvane_testing {
inline bool prerequisites_required() {
  const char* v = std::getenv("CORVANE_REQUIRE_PREREQUISITES");
  return v && *v && std::string(v) != "0";
}
}  // namespace corvane_testing

// Skips the current test with `why` (anything std::string takes), or fails it
// when the test command requires every suite to run. Returns from the function.
#define CORVANE_PREREQUISITE_MISSING(why)                                                          \
  do {                                                                                             \
    std::string corvane_why_ = (why);                                                              \
    if (::corvane_testing::prerequisites_required())                                               \
      GTEST_FAIL() << corvane_why_ << " (a prerequisite: CORVANE_REQUIRE_PREREQUISITES is set)"; \
    else                                                                                           \
      GTEST_SKIP() << corvane_why_;                                                                \
  } while (0)
