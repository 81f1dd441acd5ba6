#include "desktop-core/net/transfer.h"

#include "base/files/env.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace desktop_core::net::transfer {

base::Result<base::files::UniqueFd> open_upload_source(const std::filesystem::path& path) {
  struct stat st {};
  if (base::files::current_env().stat(path.c_str(), &st, false) != 0) return base::Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
  // A link that replaced the file since the check fails here instead of being followed.
  base::files::UniqueFd fd = base::files::open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return base::Error::from_errno(errno);
  return fd;
}

}  // namespace desktop_core::net::transfer
