#include "base/files/read_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/files/unique_fd.h"

namespace base::files {

std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  UniqueFd fd(raw);
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace base::files
