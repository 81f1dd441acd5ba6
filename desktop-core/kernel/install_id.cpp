#include "desktop-core/kernel/install_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/crypto.h"
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/utf8.h"

namespace desktop_core {

namespace {

// A real identifier is 45 bytes at most; a larger file is not one.
constexpr size_t kMaxFile = 4096;

std::optional<std::string> read_small(const std::filesystem::path& file) {
  base::files::UniqueFd fd = base::files::open_file(file, O_RDONLY | O_NOCTTY);
  if (!fd) return std::nullopt;
  std::string out;
  // One byte past the bound tells a file that is too long.
  if (base::files::read_to_end(fd.get(), out, kMaxFile + 1) || out.size() > kMaxFile) return std::nullopt;
  return out;
}

}  // namespace

std::string load_install_id(const std::filesystem::path& file) {
  if (auto text = read_small(file); text && base::utf8::valid(*text))
    if (auto id = base::crypto::canonical_uuid(base::utf8::trim(*text))) return *id;
  std::string fresh = base::crypto::uuid_v4();
  if (file.has_parent_path()) (void)base::files::make_dirs(file.parent_path());
  // Replaced whole, so a crash mid-write never leaves a torn id for the next start.
  (void)base::files::write_atomic(file, fresh, 0600);
  return fresh;
}

}  // namespace desktop_core
