/*
 * Creates owner-only directories and reads and writes JSON files, passing failures on with their
 * system cause. The two ways to make a directory differ: private_dir fails when the mode cannot be
 * set, while write_private carries on.
 */
#include "product/private_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/files/env.h"
#include "base/files/atomic_write.h"
#include "base/files/read_file.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/utf8.h"

namespace product {

namespace fs = std::filesystem;

namespace {

// A code with value 0 has no errno to carry, so its text is kept instead.
base::Error from_code(const std::error_code& ec) {
  return ec.value() ? base::Error::from_errno(ec.value()) : base::Error(ec.message());
}

}  // namespace

base::Result<void> private_dir(const fs::path& dir) {
  auto made = base::files::make_dirs(dir);
  // Checked before the mode is set, so that a plain file at this path is reported and not given
  // mode 0700.
  if (made && !base::files::is_dir(dir)) made = base::sys_error(ENOTDIR, "mkdir {}", dir.string());
  if (!made) return base::Error(fmt::format("create {}", dir.string()), base::Error::from_errno(made.error().os_error()));
  if (auto narrowed = base::files::set_mode(dir, 0700); !narrowed)
    return base::Error(fmt::format("restrict {}", dir.string()), base::Error::from_errno(narrowed.error().os_error()));
  return {};
}

base::Result<void> write_private(const fs::path& target, const nlohmann::json& value) {
  // Refuses paths that end in a slash, such as "state/", as they name no file.
  if (target.empty() || !target.has_filename()) return base::Error("no parent directory");
  fs::path parent = target.parent_path();
  // A bare "power.json" goes to the current directory, which is then narrowed as well.
  fs::path dir = parent.empty() ? fs::path(".") : parent;
  if (auto made = base::files::make_dirs(dir); !made) return base::Error::from_errno(made.error().os_error());
  (void)base::files::set_mode(dir, 0700);  // narrowing is best effort; the file itself is 0600
  std::string text = base::json::dump_pretty(value);
  if (auto w = base::files::write_atomic(target, text, 0600); !w.ok()) return from_code(w.error().error);
  return {};
}

base::Result<std::optional<nlohmann::json>> read_json(const fs::path& path) {
  // Never blocks (a FIFO in its place) nor reads past the bound (a link to /dev/zero).
  auto text = base::files::read_stored_file(path, kMaxJsonFile);
  if (!text) {
    // Only ENOENT means absent; a permission error, for one, stays an error, so callers do not
    // mistake an unreadable file for a new one.
    if (text.error().os_error() == ENOENT) return std::optional<nlohmann::json>();
    return base::Error(fmt::format("read {}", path.string()), text.error().root());
  }
  if (!base::utf8::valid(*text))
    return base::Error(fmt::format("read {}", path.string()),
                       base::Error("stream did not contain valid UTF-8"));
  auto v = base::json::parse_value(*text);
  if (!v) return base::Error(fmt::format("parse {}", path.string()), std::move(v).error());
  return std::optional<nlohmann::json>(std::move(*v));
}

}  // namespace product
