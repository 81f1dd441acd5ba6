/*
 * Reads files into strings through open_file and read_to_end; read_file cuts off at its limit,
 * while read_stored_file checks type and size on the open descriptor and the size again after
 * reading.
 */
#include "base/files/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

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

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

base::Result<std::string> read_stored_file(const std::filesystem::path& path, std::size_t limit, Links links) {
  // O_NOCTTY keeps a terminal at this path from becoming the controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
  UniqueFd fd = open_file(path, flags);
  if (!fd) return base::sys_error(errno, "read {}", path.string());
  struct stat st {};
  // Asking the descriptor, not the path, judges the same file that is read, even if the name is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::sys_error(errno, "read {}", path.string());
  if (!S_ISREG(st.st_mode))
    return base::Error(fmt::format("read {}", path.string()), base::Error(std::string(kind_of(st.st_mode))));
  auto too_big = [&] {
    return base::Error(fmt::format("read {}", path.string()),
                       base::Error(fmt::format("larger than {} bytes", limit)));
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_big();
  std::string out;
  // Comes after the size check, so the reservation asks for no more than `limit` bytes.
  out.reserve(static_cast<std::size_t>(st.st_size));
  // One byte past the bound tells a file that grew since fstat.
  std::size_t cap = limit == kWholeFile ? limit : limit + 1;
  if (auto ec = read_to_end(fd.get(), out, cap)) return base::sys_error(ec.value(), "read {}", path.string());
  // With a limit of 10, a file grown to 15 bytes yields 11 and is refused, while exactly 10
  // passes. For kWholeFile the extra byte would wrap the cap to 0.
  if (out.size() > limit) return too_big();
  return out;
}

}  // namespace base::files
