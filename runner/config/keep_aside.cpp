#include "runner/config/keep_aside.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/files/env.h"
#include "runner/config/daemon_log.h"
#include "runner/config/home.h"

namespace runner::config {

namespace fs = std::filesystem;

namespace {
int env_stat(const fs::path& p, struct stat& st) { return base::files::current_env().stat(p.c_str(), &st, false); }
}  // namespace

fs::path set_aside_bad_file(const fs::path& file, std::string_view what, std::string_view why) {
  long long ms = base::Clock::system()->wall_ms();
  std::string base_name = file.filename().string() + ".bad-" + std::to_string(ms);
  fs::path aside = file.parent_path() / base_name;
  struct stat st {};
  for (int n = 1; env_stat(aside, st) == 0 || errno != ENOENT; ++n) {
    if (n > 100) break;
    aside = file.parent_path() / (base_name + "-" + std::to_string(n));
  }
  // link + unlink never replaces an existing file, unlike rename; where the
  // file system has no hard links, rename to the name just found free.
  auto& env = base::files::current_env();
  bool moved = env.link(file.c_str(), aside.c_str()) == 0
                   ? env.unlink(file.c_str()) == 0
                   : errno != EEXIST && env.rename(file.c_str(), aside.c_str()) == 0;
  if (!moved) {
    int err = errno;
    config::daemon_log::write("ERROR", "config",
                      fmt::format("{} {} does not read ({}) and could not be kept aside: {}", what,
                                  file.string(), why, base::Error::from_errno(err).message()));
    return {};
  }
  config::daemon_log::write("WARN", "config",
                    fmt::format("{} {} does not read ({}); kept it as {}", what, file.string(), why,
                                aside.string()));
  return aside;
}

StoredText read_or_keep_aside(const fs::path& file, std::string_view what, ReadRule rule) {
  StoredText out;
  auto text = read_text_file(file, rule.limit, rule.links);
  if (text.ok()) {
    out.text = std::move(*text);
  } else if (text.error().os_error() != ENOENT) {
    out.set_aside = set_aside_bad_file(file, what, fmt::format("{:#}", text.error()));
  }
  return out;
}

}  // namespace runner::config
