#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/files/read_file.h"
#include "testing/support/support.h"

namespace {

using base::files::read_file;

TEST(ReadFile, WholeFileLimitAndFailuresAreNothingNotExceptions) {
  corvane_testing::TempDir tmp("read-file");
  std::string dir = tmp.path().string();
  std::ofstream(dir + "/a") << std::string(20000, 'x') << "end";

  auto whole = read_file(dir + "/a");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 20003u);
  EXPECT_EQ(whole->substr(20000), "end");
  EXPECT_EQ(read_file(dir + "/a", 5), std::optional<std::string>("xxxxx"));

  EXPECT_FALSE(read_file(dir + "/missing"));
  // A read that fails after a good open (here EISDIR, for /proc files of an
  // exited process ESRCH) is nothing too; stream buffers throw here instead.
  EXPECT_FALSE(read_file(dir));
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
