#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/files/read_file.h"

namespace {

using base::files::read_file;

TEST(ReadFile, WholeFileAndLimit) {
  char tmpl[] = "/tmp/read-file-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/a") << std::string(70000, 'x') << "end";

  auto whole = read_file(dir + "/a");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->size(), 70003u);
  EXPECT_EQ(whole->substr(70000), "end");
  auto head = read_file(dir + "/a", 5);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, "xxxxx");
  auto all = read_file(dir + "/a", base::files::kWholeFile);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 70003u);
  std::ofstream(dir + "/empty");
  auto empty = read_file(dir + "/empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  std::system(("rm -rf " + dir).c_str());
}

// Failures are errors naming the file with the system's reason, never
// exceptions: a missing file fails at open, a directory and /proc/self/mem
// (nothing mapped at offset 0) open fine and fail at read, as /proc files of
// an exited process do with ESRCH.
TEST(ReadFile, FailuresNameTheFileAndTheSystemError) {
  char tmpl[] = "/tmp/read-file-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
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
