#pragma once
// A suite whose prerequisites are missing (not root, no namespace, no peer CLI,
// no browser, no X server tools) skips when someone runs it by hand. The test
// command sets CORVANE_REQUIRE_PREREQUISITES=1 and installs what the suites
// need, so there the same condition fails the test with its reason: a run
// with its suites skipped must not pass.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/process/find_program.h"

namespace corvane_testing {
inline bool prerequisites_required() {
  const char* v = std::getenv("CORVANE_REQUIRE_PREREQUISITES");
  return v && *v && std::string(v) != "0";
}

// A prerequisite program found the way the host finds one, over this
// process's PATH.
inline std::optional<std::filesystem::path> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  return base::process::find_program(name, path ? std::optional<std::string_view>(path) : std::nullopt);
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
