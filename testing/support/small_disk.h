#pragma once
// A real, small file system for a test: a tmpfs of `size` mounted on a fresh
// folder, unmounted (lazily: a child may still use it) when the object goes.
// Mounting needs root in a mount namespace of the test's own: put
// CORVANE_RUN_TEST_OFFLINE() first in the test, which runs it again in one.
//
// Thread safety: one owner; `free_bytes` from any thread.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/support/support.h"

namespace corvane_testing {

class SmallDisk {
 public:
  // `size` as tmpfs takes it ("2m", "96k"); `more` adds mount options ("nr_inodes=64").
  explicit SmallDisk(const std::string& size, const std::string& more = {}) {
    std::string opts = "size=" + size + ",mode=0700" + (more.empty() ? "" : "," + more);
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
    if (!mounted_) why_ = std::string("mount a tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::filesystem::path path() const { return dir_.path(); }
  std::uint64_t free_bytes() const {
    struct statvfs v {};
    if (::statvfs(dir_.path().c_str(), &v) != 0) return 0;
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  }

 private:
  TempDir dir_{"small-disk"};
  bool mounted_ = false;
  std::string why_;
};

}  // namespace corvane_testing
