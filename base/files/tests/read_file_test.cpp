#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/files/read_file.h"
#include "testing/support/support.h"

namespace {

using base::files::read_file;

// Failures are errors naming the file with the system's reason, never
// exceptions: a missing file fails at open, a directory and /proc/self/mem
// (nothing mapped at offset 0) open fine and fail at read, as /proc files of
// an exited process do with ESRCH.
TEST(ReadFile, FailuresNameTheFileAndTheSystemError) {
  corvane_testing::TempDir tmp("read-file");
  std::string dir = tmp.path().string();
  struct Case {
    std::string path;
    int err;
  };
  for (const Case& c : {Case{dir + "/missing", ENOENT}, Case{dir, EISDIR}, Case{"/proc/self/mem", EIO}}) {
    SCOPED_TRACE(c.path);
    auto r = read_file(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_error(), c.err);
    EXPECT_EQ(fmt::format("{}", r.error()), "read " + c.path);
    EXPECT_EQ(fmt::format("{:#}", r.error()), "read " + c.path + ": " + std::strerror(c.err));
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
