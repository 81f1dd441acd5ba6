#include "desktop-core/net/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace desktop_core::net::transfer {

base::Result<base::files::UniqueFd> open_upload_source(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
  // A link that replaced the file since the check fails here instead of being followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::from_errno(errno);
  return base::files::UniqueFd(fd);
}

}  // namespace desktop_core::net::transfer
