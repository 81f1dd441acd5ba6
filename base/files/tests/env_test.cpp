#include "base/files/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/support.h"

namespace fs = std::filesystem;

namespace {

TEST(FileLayer, OpensAreCloseOnExecAndRefuseALinkWhenAsked) {
  corvane_testing::TempDir dir("file_layer");
  fs::path file = dir.path() / "f";
  { std::ofstream(file) << "x"; }
  fs::create_symlink(file, dir.path() / "link");

  for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDONLY | O_NOFOLLOW}) {
    auto fd = base::files::open_file(file, flags);
    ASSERT_TRUE(fd) << std::strerror(errno);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << flags;
  }
  auto dirfd = base::files::open_file(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dirfd);
  EXPECT_NE(::fcntl(dirfd.get(), F_GETFD) & FD_CLOEXEC, 0);
  auto at = base::files::open_file_at(dirfd.get(), "f", O_RDONLY | O_NOFOLLOW);
  ASSERT_TRUE(at);
  EXPECT_NE(::fcntl(at.get(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_TRUE(base::files::open_file(dir.path() / "link", O_RDONLY));
  EXPECT_FALSE(base::files::open_file(dir.path() / "link", O_RDONLY | O_NOFOLLOW));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(base::files::open_file_at(dirfd.get(), "link", O_RDONLY | O_NOFOLLOW));
  EXPECT_EQ(errno, ELOOP);

  std::string bounded;
  ASSERT_FALSE(base::files::read_to_end(at.get(), bounded, 0));
  EXPECT_EQ(bounded, "");
}

// Links on the system: a walk goes into a linked folder only when asked and
// once however the links loop; a real path resolves them; the running program
// is found.
TEST(FileLayer, LinksInWalksAndRealPaths) {
  corvane_testing::TempDir dir("file_layer");
  const fs::path r = dir.path();
  fs::create_directories(r / "real" / "in");
  { std::ofstream(r / "real" / "in" / "f") << "x"; }
  fs::create_directory_symlink(r / "real", r / "link");
  fs::create_directory_symlink(r, r / "real" / "in" / "loop");
  auto walk = [&](bool follow) {
    std::vector<std::string> seen;
    base::files::walk_tree(r, follow, [&](const fs::path& p, const base::files::FileInfo&, int) {
      seen.push_back(p.lexically_relative(r).string());
      return base::files::Walk::descend;
    });
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  EXPECT_EQ(walk(false), (std::vector<std::string>{"link", "real", "real/in", "real/in/f", "real/in/loop"}));
  auto followed = walk(true);
  EXPECT_NE(std::find(followed.begin(), followed.end(), "link/in/f"), followed.end());
  EXPECT_LT(followed.size(), 40u);

  auto real = base::files::real_path(r / "link" / "in" / "f");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(*real, fs::canonical(r / "real" / "in" / "f"));
  EXPECT_TRUE(base::files::same_file(r / "link" / "in" / "f", r / "real" / "in" / "f"));
  auto self = base::files::self_executable();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(*self, fs::read_symlink("/proc/self/exe"));
}

// A thread may still be at work while the process exits (the daemon's login-shell
// probe is one): the file layer must still serve it after the statics are torn
// down. The executable's destructor functions run after every static destructor.
bool g_open_after_exit = false;
__attribute__((destructor)) void open_after_exit() {
  if (!g_open_after_exit) return;
  auto fd = base::files::open_file("/dev/null", O_RDONLY);
  char c;
  ::_exit(fd && base::files::read_some(fd.get(), &c, 1) == 0 ? 0 : 86);
}

TEST(FileLayer, ServesAThreadThatOutlivesTheStatics) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_open_after_exit = true;
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
