/*
 * Cache writes and upload opens run against real temporary directories, and each write test checks
 * both the result and which names are left behind. The write tests follow one path: create the
 * folder, write a `.tmp` beside the target, rename it over the target. Failures come from the real
 * file system, from a process file-size limit, or from an injected fault. The last test checks
 * that an upload source must be a regular file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files/tests/fault_env.h"
#include "desktop-core/net/media_gateway.h"
#include "desktop-core/net/transfer.h"

namespace {

namespace fs = std::filesystem;
namespace media = desktop_core::net::media_gateway;
using desktop_core::net::transfer::open_upload_source;

struct TempDir {
  fs::path path;
  TempDir() {
    // `mkdtemp` overwrites the six X's in place, so the template needs to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "net-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The `error_code` overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before tests compare whole
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MediaCacheWrite, TempNamesReplaceTheExtension) {
  EXPECT_EQ(media::temp_path_for("/c/k3.png", 7), "/c/k3.7.tmp");
  EXPECT_EQ(media::temp_path_for("/c/k3", 7), "/c/k3.7.tmp");
  EXPECT_EQ(media::temp_path_for("/c/.hidden", 7), "/c/.hidden.7.tmp");
}

TEST(MediaCacheWrite, CreatesTheDirectoryAndReplacesWhole) {
  TempDir t;
  auto dir = t.path / "a" / "media_cache";
  EXPECT_FALSE(media::write_cache_file(dir, dir / "k.png", "first"));
  // Opened before the second write: this reader still sees "first" only if the new content arrives
  // by rename, not by truncating the same file.
  std::ifstream old_reader(dir / "k.png", std::ios::binary);
  EXPECT_FALSE(media::write_cache_file(dir, dir / "k.png", "second"));
  std::string old_content((std::istreambuf_iterator<char>(old_reader)), {});
  EXPECT_EQ(old_content, "first");
  EXPECT_EQ(slurp(dir / "k.png"), "second");
  EXPECT_FALSE(media::write_cache_file(dir, dir / "e.bin", ""));
  EXPECT_EQ(fs::file_size(dir / "e.bin"), 0u);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"e.bin", "k.png"}));
}

TEST(MediaCacheWrite, FailedRenameOrWriteLeavesNoTemporary) {
  TempDir t;
  fs::create_directories(t.path / "k.png" / "inside");  // rename onto a non-empty directory fails
  EXPECT_TRUE(media::write_cache_file(t.path, t.path / "k.png", "data"));
  EXPECT_EQ(entries(t.path), (std::vector<std::string>{"k.png"}));
  // A file-size limit makes write(2) fail part-way through: the .tmp must go too,
  // since the cache trim never deletes one.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process; ignored, the oversized write fails with EFBIG
  // instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Just the soft limit drops, so the old value can be restored without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 10000 bytes against a limit of 4096, so the failure comes after the temporary already exists.
  auto err = media::write_cache_file(t.path, t.path / "big.bin", std::string(10000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, std::errc::file_too_large);
  EXPECT_EQ(entries(t.path), (std::vector<std::string>{"k.png"}));
}

// Whichever step the file system refuses, the caller hears why and nothing is
// left behind: neither a temporary nor a half-made folder.
TEST(MediaCacheWrite, EachRefusedStepIsReportedAndLeavesNothing) {
  using base::files::testing::Op;
  const base::files::testing::Fault faults_of_each_step[] = {
      {Op::mkdir, EACCES, "media_cache"},
      {Op::open, EMFILE, ".tmp"},
      {Op::write, ENOSPC, ".tmp"},
      {Op::rename, EXDEV, "k.png"},
  };
  for (const auto& fault : faults_of_each_step) {
    SCOPED_TRACE(base::files::testing::op_name(fault.op));
    TempDir t;
    auto dir = t.path / "media_cache";
    // The mkdir fault needs the folder absent; the later steps get it ready-made, so that their
    // own fault is the one reached.
    const bool fresh = fault.op == Op::mkdir;
    if (!fresh) fs::create_directories(dir);
    base::files::testing::ScopedFaultEnv faults;
    faults.fail(fault);
    EXPECT_EQ(media::write_cache_file(dir, dir / "k.png", "data"), std::error_code(fault.error, std::system_category()));
    // Proves the fault really fired, so the error above is not from some other cause.
    EXPECT_GE(faults.injected(), 1u);
    faults.clear();
    EXPECT_EQ(entries(t.path), fresh ? std::vector<std::string>{} : std::vector<std::string>{"media_cache"});
    if (!fresh) {
      EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
  }
}

TEST(MediaCacheWrite, ConcurrentWritersOfOneFileLeaveOneWholeVersion) {
  TempDir t;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // Each thread writes a single letter of its own, 50000 times over.
      for (int k = 0; k < 20; ++k) media::write_cache_file(t.path, t.path / "k.png", std::string(50000, 'a' + i));
    });
  for (auto& th : ts) th.join();
  auto content = slurp(t.path / "k.png");
  ASSERT_EQ(content.size(), 50000u);
  // Bytes from two writers in one file would show up as a second letter.
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  EXPECT_EQ(entries(t.path), (std::vector<std::string>{"k.png"}));
}

TEST(UploadOpen, OpensRegularFilesOnly) {
  TempDir t;
  { std::ofstream(t.path / "f.txt") << "payload"; }
  fs::create_symlink(t.path / "f.txt", t.path / "link");
  fs::create_directory(t.path / "d");
  auto fd = open_upload_source(t.path / "f.txt");
  ASSERT_TRUE(fd.ok());
  char buf[16] = {};
  // "payload" is seven bytes; the zeroed buffer leaves it terminated for the string comparison.
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "payload");
  // The link is refused even though it points at the regular file opened above.
  for (auto p : {t.path / "link", t.path / "d"}) {
    auto r = open_upload_source(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "not a regular file");
  }
  auto missing = open_upload_source(t.path / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

}  // namespace
