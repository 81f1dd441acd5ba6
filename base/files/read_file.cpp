#include "base/files/read_file.h"

#include <cerrno>
#include <fcntl.h>

#include "base/files/env.h"
#include "base/files/unique_fd.h"

namespace base::files {

base::Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd = open_file(path, O_RDONLY);
  if (!fd) return base::sys_error(errno, "read {}", path.string());
  std::string out;
  if (auto ec = read_to_end(fd.get(), out, limit)) return base::sys_error(ec.value(), "read {}", path.string());
  return out;
}

}  // namespace base::files
