/*
 * Checks that the home folder and the shell come from the environment when it gives a usable
 * value, and from the user's password entry otherwise. Each test reads that entry itself, then
 * changes the variable for one scope and compares.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/home.h"
#include "testing/support/support.h"

namespace {

// Sets or unsets HOME for one scope.
struct HomeEnv : corvane_testing::ScopedEnv {
  explicit HomeEnv(const char* value) : corvane_testing::ScopedEnv("HOME", value) {}
};

TEST(UserHome, HomeVariableFirstThenThePasswordEntry) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
  // Copied, because the password entry lives in static storage that a later getpw call may
  // overwrite.
  std::string entry = pw->pw_dir;
  {
    HomeEnv env("/somewhere/else");
    EXPECT_EQ(base::user_home(), std::filesystem::path("/somewhere/else"));
  }
  for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
    HomeEnv env(unset_or_empty);
    EXPECT_EQ(base::user_home(), std::filesystem::path(entry));
  }
}

TEST(UserShell, AnAbsoluteShellVariableFirstThenThePasswordEntry) {
  const passwd* pw = ::getpwuid(::getuid());
  // Without an absolute shell in the entry the fallback cases would have no usable expected value.
  ASSERT_TRUE(pw && pw->pw_shell && *pw->pw_shell == '/');
  std::string entry = pw->pw_shell;
  struct Case {
    const char* shell;
    std::string expected;
  } cases[] = {
      {"/usr/bin/fish", "/usr/bin/fish"},
      {nullptr, entry},
      {"", entry},
      {"zsh", entry},  // not a path: nothing says where it is
  };
  for (const auto& c : cases) {
    corvane_testing::ScopedEnv env("SHELL", c.shell);
    EXPECT_EQ(base::user_shell(), std::filesystem::path(c.expected)) << (c.shell ? c.shell : "(unset)");
  }
}

}  // namespace
