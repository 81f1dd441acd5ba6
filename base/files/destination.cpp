/*
 * Looks at what a path names and lets it through only when nothing is there or it is a regular
 * file; the other kinds are turned down with a message that names the kind.
 */
#include "base/files/destination.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files/env.h"

namespace base::files {

base::Result<void> check_replaceable(const std::filesystem::path& dest) {
  struct stat st {};
  // Not following links means a link to a regular file is still refused.
  if (current_env().stat(dest.c_str(), &st, false) != 0) {
    if (errno == ENOENT) return base::ok();
    return base::sys_error(errno, "inspect {}", dest.string());
  }
  if (S_ISREG(st.st_mode)) return base::ok();
  const char* what = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISLNK(st.st_mode)  ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "not a regular file";
  return base::make_error("{} is {}: only a regular file is replaced", dest.string(), what);
}

}  // namespace base::files
