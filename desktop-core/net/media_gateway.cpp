#include "desktop-core/net/media_gateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

namespace desktop_core::net::media_gateway {
namespace fs = std::filesystem;

fs::path temp_path_for(const fs::path& dest, uint32_t n) {
  fs::path out = dest;
  out.replace_extension(std::to_string(n) + ".tmp");
  return out;
}

std::error_code write_cache_file(const fs::path& dir, const fs::path& dest, std::string_view content) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  thread_local std::mt19937 rng{std::random_device{}()};
  fs::path tmp = temp_path_for(dest, static_cast<uint32_t>(rng()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::system_category()};
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code werr{errno, std::system_category()};
      ::close(fd);
      ::unlink(tmp.c_str());
      return werr;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    std::error_code cerr{errno, std::system_category()};
    ::unlink(tmp.c_str());
    return cerr;
  }
  fs::rename(tmp, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return ec;
  }
  return {};
}

}  // namespace desktop_core::net::media_gateway
