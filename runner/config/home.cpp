#include "runner/config/home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files/atomic_write.h"
#include "base/home.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "runner/brand/brand.h"
#include "runner/config/daemon_log.h"
#include "base/utf8.h"

namespace runner::config {
namespace fs = std::filesystem;

namespace {

}  // namespace

fs::path home() {
  if (const char* v = std::getenv("TAVIK_HOME"); v && base::utf8::valid(v)) return fs::path(v);
  if (const auto& brand_home = brand::get().home) return *brand_home;
  return base::user_home().value_or(".") / ".tavik";
}

base::Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return base::ok();
  auto& env = base::files::current_env();
  struct stat st {};
  if (env.stat(dir.c_str(), &st, true) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return base::Error::from_errno(ENOTDIR);
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) BASE_TRY(create_private_dirs(parent));
  if (env.mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Error::from_errno(errno);
  return base::ok();
}

namespace {

base::Result<void> write_result(const base::files::WriteResult& written) {
  using Step = base::files::WriteFailure::Step;
  if (written.ok()) return base::ok();
  const base::files::WriteFailure* failure = &written.error();
  int err = failure->error.value();
  switch (failure->step) {
    case Step::write:
      return base::Error::from_errno(err);
    case Step::open_temp:
    case Step::sync:
    case Step::rename:
      return base::sys_error(err, "write {}", failure->path.string());
  }
  return base::Error::from_errno(err);
}

}  // namespace

base::Result<void> write_private(const fs::path& path, std::string_view data) {
  std::error_code unsynced;
  auto written = base::files::write_atomic(path, data, 0600, &unsynced);
  if (written.ok() && unsynced)
    config::daemon_log::write("WARN", "config",
                      fmt::format("wrote {} but could not sync its directory: {}", path.string(),
                                  base::Error::from_errno(unsynced.value()).message()));
  return write_result(written);
}

base::Result<void> write_private_unsynced(const fs::path& path, std::string_view data) {
  return write_result(base::files::write_atomic_unsynced(path, data, 0600));
}

base::Result<std::string> read_text_file(const fs::path& file, std::size_t limit, base::files::Links links) {
  BASE_ASSIGN_OR_RETURN(std::string text, base::files::read_stored_file(file, limit, links));
  if (!base::utf8::valid(text))
    return base::Error(fmt::format("read {}", file.string()),
                       base::Error("stream did not contain valid UTF-8"));
  return text;
}

fs::path log_path() { return home() / "daemon.log"; }

base::Result<base::files::UniqueFd> open_log() {
  fs::path p = log_path();
  base::files::UniqueFd fd = base::files::open_file(p, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return base::Error::from_errno(errno);
  if (::fchmod(fd.get(), 0600) != 0) return base::Error::from_errno(errno);
  return fd;
}

void keep_log_under_cap() {
  base::log::rotate_at(log_path().string(), kLogCap, [] {
    auto fd = open_log();
    return fd ? fd->release() : -1;
  });
}

}  // namespace runner::config
