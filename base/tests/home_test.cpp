#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/home.h"

namespace {

// Sets or unsets HOME for one scope.
class HomeEnv {
 public:
  explicit HomeEnv(const char* value) {
    if (const char* v = std::getenv("HOME")) saved_ = v;
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
  }
  ~HomeEnv() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(UserHome, HomeVariableFirstThenThePasswordEntry) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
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

}  // namespace
