#include <gtest/gtest.h>
#include <string>
#include "base/version.h"

TEST(Version, RunnerVersionIsDotted) {
  std::string v = base::runner_version();
  EXPECT_EQ(v, "0.3.31");
}
