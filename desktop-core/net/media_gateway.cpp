#include "desktop-core/net/media_gateway.h"

#include "base/files/env.h"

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
  int fd = base::files::open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666).release();
  if (fd < 0) return {errno, std::system_category()};
  if (auto werr = base::files::write_all(fd, content)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return werr;
  }
  if (::close(fd) != 0) {
    std::error_code cerr{errno, std::system_category()};
    ::unlink(tmp.c_str());
    return cerr;
  }
  if (base::files::rename_file(tmp, dest) != 0) {
    std::error_code rerr{errno, std::system_category()};
    ::unlink(tmp.c_str());
    return rerr;
  }
  return {};
}

}  // namespace desktop_core::net::media_gateway
