/*
 * Publishes a cache file under its final name only after the content is written and the descriptor
 * closed; the first error met is the one returned.
 */
#include "desktop-core/net/media_gateway.h"

#include "base/files/env.h"

#include <fcntl.h>

#include <random>

namespace desktop_core::net::media_gateway {
namespace fs = std::filesystem;

fs::path temp_path_for(const fs::path& dest, uint32_t n) {
  fs::path out = dest;
  // Replaces the extension instead of adding one: "k3.png" with 7 becomes "k3.7.tmp", in the same
  // folder.
  out.replace_extension(std::to_string(n) + ".tmp");
  return out;
}

std::error_code write_cache_file(const fs::path& dir, const fs::path& dest, std::string_view content) {
  if (auto made = base::files::make_dirs(dir, 0777); !made.ok())
    return {made.error().os_error(), std::system_category()};
  thread_local std::mt19937 rng{std::random_device{}()};
  fs::path tmp = temp_path_for(dest, static_cast<uint32_t>(rng()));
  base::files::UniqueFd fd = base::files::open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return {errno, std::system_category()};
  std::error_code err = base::files::write_all(fd.get(), content);
  // Closing can report a delayed write error, so it comes before the rename.
  if (!err && fd.reset() != 0) err = {errno, std::system_category()};
  if (!err && base::files::rename_file(tmp, dest) != 0) err = {errno, std::system_category()};
  if (err) {
    fd.reset();
    (void)base::files::remove_path(tmp);
  }
  return err;
}

}  // namespace desktop_core::net::media_gateway
