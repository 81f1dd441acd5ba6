// The Linux platform's actions: the opener gets only its argument and the
// standard streams, a download's origin as a user attribute; the memory
// platform records.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace platform {
namespace {

using corvane_testing::TempDir;

TEST(LinuxPlatform, OpenerGetsItsArgumentAndNoStrayDescriptors) {
  TempDir tmp;
  auto out = tmp.path() / "seen.txt";
  auto script = tmp.write("opener.sh",
                          "#!/bin/sh\n{ echo \"$@\"; ls -1 /proc/$$/fd; } > '" + out.string() +
                              "'\n[ \"$1\" = fail ] && exit 3\nexit 0\n",
                          0755);
  int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec: must not reach the child
  ASSERT_GE(stray, 3);
  LinuxPlatform p(tmp.path() / "vault", {script.string()});
  ASSERT_TRUE(p.open_url("https://corvane.app/x?y=1").ok());
  ::close(stray);
  std::string seen = corvane_testing::read_file(out);
  EXPECT_EQ(seen.substr(0, seen.find('\n')), "https://corvane.app/x?y=1");
  // One descriptor a line; no pipeline, so the shell holds no pipe of its own
  // that could take the stray one's number while `ls` looks.
  std::string fds = "\n" + seen.substr(seen.find('\n') + 1);
  EXPECT_EQ(fds.find("\n" + std::to_string(stray) + "\n"), std::string::npos) << fds;
  auto failed = p.open_url("fail");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "system error: open url exited with exit status: 3");
  ASSERT_TRUE(p.reveal(tmp.path() / "dir" / "file.txt").ok());
  seen = corvane_testing::read_file(out);
  EXPECT_EQ(seen.substr(0, seen.find('\n')), (tmp.path() / "dir").string());
}

// A download is noted with its origin as browsers note it on Linux; nothing of
// macOS (its quarantine attribute) is written.
TEST(LinuxPlatform, OriginOfADownloadAndBadPaths) {
  TempDir tmp;
  LinuxPlatform p(tmp.path() / "vault");
  auto file = tmp.write("download.pdf", "x");
  ASSERT_TRUE(p.mark_downloaded(file, "/_media/files/k1").ok());
  char buf[64] = {};
  ssize_t n = ::getxattr(file.c_str(), kOriginAttribute, buf, sizeof buf);
  if (n >= 0) EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "/_media/files/k1");
  else EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);  // no user attributes here
  EXPECT_LT(::getxattr(file.c_str(), "user.com.apple.quarantine", buf, sizeof buf), 0);
  std::string nul = "a";
  nul.push_back('\0');
  auto bad = p.mark_downloaded(std::filesystem::path(nul), "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid input: file path contains interior NUL byte");
  EXPECT_FALSE(p.mark_downloaded(tmp.path() / "missing", "x").ok());
  EXPECT_FALSE(computer_name().empty());
  EXPECT_TRUE(free_space(tmp.path()).has_value());
}

TEST(MemoryPlatform, RecordsWhatItIsAsked) {
  TempDir tmp;
  MemoryPlatform p;
  ASSERT_TRUE(p.open_url("https://a").ok());
  ASSERT_TRUE(p.reveal("/x/y").ok());
  auto missing = p.mark_downloaded(tmp.path() / "nope", "o");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "io error: file does not exist: " + (tmp.path() / "nope").string());
  ASSERT_TRUE(p.mark_downloaded(tmp.write("f", "x"), "o").ok());
  EXPECT_EQ(p.opened(), std::vector<std::string>{"https://a"});
  EXPECT_EQ(p.revealed(), std::vector<std::string>{"/x/y"});
  EXPECT_EQ(p.downloaded(), (std::map<std::string, std::string>{{(tmp.path() / "f").string(), "o"}}));
}

}  // namespace
}  // namespace platform
