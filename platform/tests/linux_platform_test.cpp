// The Linux platform's actions: the opener gets only its argument and the
// standard streams, quarantine as a user attribute, no login item; the memory
// platform records.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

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

TEST(LinuxPlatform, QuarantineLoginItemAndBadPaths) {
  TempDir tmp;
  LinuxPlatform p(tmp.path() / "vault");
  auto file = tmp.write("download.pdf", "x");
  auto q = p.mark_quarantined(file);
  if (q.ok()) {
    char buf[64] = {};
    ssize_t n = ::getxattr(file.c_str(), kQuarantineAttribute, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("0081;", 0), 0u);
  } else {
    EXPECT_EQ(q.error().message().rfind("io error: ", 0), 0u);  // a file system without user attributes
  }
  std::string nul = "a";
  nul.push_back('\0');
  auto bad = p.mark_quarantined(std::filesystem::path(nul));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid input: file path contains interior NUL byte");
  EXPECT_FALSE(p.login_item_enabled());
  EXPECT_EQ(p.set_login_item(true).error().message().rfind("unsupported platform capability: ", 0), 0u);
  EXPECT_EQ(quarantine_value(0x5f5e100), "0081;5f5e100;Corvane;");
  EXPECT_EQ(quarantine_value(-5), "0081;0;Corvane;");
  EXPECT_FALSE(computer_name().empty());
  EXPECT_TRUE(free_space(tmp.path()).has_value());
}

TEST(MemoryPlatform, RecordsWhatItIsAsked) {
  TempDir tmp;
  MemoryPlatform p;
  ASSERT_TRUE(p.open_url("https://a").ok());
  ASSERT_TRUE(p.reveal("/x/y").ok());
  ASSERT_TRUE(p.set_login_item(true).ok());
  EXPECT_TRUE(p.login_item_enabled());
  auto missing = p.mark_quarantined(tmp.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "io error: file does not exist: " + (tmp.path() / "nope").string());
  ASSERT_TRUE(p.mark_quarantined(tmp.write("f", "x")).ok());
  EXPECT_EQ(p.opened(), std::vector<std::string>{"https://a"});
  EXPECT_EQ(p.revealed(), std::vector<std::string>{"/x/y"});
  EXPECT_EQ(p.quarantined().size(), 1u);
}

}  // namespace
}  // namespace platform
