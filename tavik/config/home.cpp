#include "tavik/config/home.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/atomic_write.h"
#include "tavik/brand/brand.h"
#include "tavik/config/daemon_log.h"
#include "base/utf8.h"

namespace tavik::config {
namespace fs = std::filesystem;

namespace {

fs::path user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return ".";
}

}  // namespace

fs::path home() {
  if (const char* v = std::getenv("TAVIK_HOME"); v && base::utf8::valid(v)) return fs::path(v);
  if (const auto& brand_home = brand::get().home) return *brand_home;
  return user_home() / ".tavik";
}

base::Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return base::ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return base::Error::from_errno(ENOTDIR);
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) BASE_TRY(create_private_dirs(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Error::from_errno(errno);
  return base::ok();
}

base::Result<void> write_private(const fs::path& path, std::string_view data) {
  using Step = base::files::WriteFailure::Step;
  std::error_code unsynced;
  auto failure = base::files::write_atomic(path, data, 0600, &unsynced);
  if (!failure) {
    if (unsynced)
      daemon_log::write("WARN", "config",
                        fmt::format("wrote {} but could not sync its directory: {}", path.string(),
                                    base::Error::from_errno(unsynced.value()).message()));
    return base::ok();
  }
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

fs::path set_aside_bad_file(const fs::path& file, std::string_view what, std::string_view why) {
  using namespace std::chrono;
  long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::string base_name = file.filename().string() + ".bad-" + std::to_string(ms);
  fs::path aside = file.parent_path() / base_name;
  for (int n = 1; ::access(aside.c_str(), F_OK) == 0 || errno != ENOENT; ++n) {
    if (n > 100) break;
    aside = file.parent_path() / (base_name + "-" + std::to_string(n));
  }
  // link + unlink never replaces an existing file, unlike rename; where the
  // file system has no hard links, rename to the name just found free.
  bool moved = ::link(file.c_str(), aside.c_str()) == 0
                   ? ::unlink(file.c_str()) == 0
                   : errno != EEXIST && ::rename(file.c_str(), aside.c_str()) == 0;
  if (!moved) {
    int err = errno;
    daemon_log::write("ERROR", "config",
                      fmt::format("{} {} does not read ({}) and could not be kept aside: {}", what,
                                  file.string(), why, base::Error::from_errno(err).message()));
    return {};
  }
  daemon_log::write("WARN", "config",
                    fmt::format("{} {} does not read ({}); kept it as {}", what, file.string(), why,
                                aside.string()));
  return aside;
}

base::Result<std::string> read_text_file(const fs::path& file) {
  base::files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::sys_error(errno, "read {}", file.string());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::sys_error(errno, "read {}", file.string());
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!base::utf8::valid(text))
    return base::Error(fmt::format("read {}", file.string()),
                       base::Error("stream did not contain valid UTF-8"));
  return text;
}

fs::path log_path() { return home() / "daemon.log"; }

base::Result<base::files::UniqueFd> open_log() {
  fs::path p = log_path();
  base::files::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Error::from_errno(errno);
  if (::fchmod(fd.get(), 0600) != 0) return base::Error::from_errno(errno);
  return fd;
}

}  // namespace tavik::config
