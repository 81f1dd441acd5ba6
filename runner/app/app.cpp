#include "runner/app/app.h"

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files/env.h"
#include "base/process/running_program.h"
#include "base/utf8.h"
#include "runner/brand/brand.h"
#include "runner/config/daemon_log.h"
#include "runner/config/home.h"

namespace runner::app {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_hidden_modes{false};
std::mutex g_build;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A fresh id for staging names: 32 lower-case hex digits.
std::string fresh_id() {
  std::string id = base::crypto::uuid_v4();
  std::erase(id, '-');
  return id;
}

base::Result<fs::path> running_executable() {
  auto p = base::process::running_program(0);
  if (!p) return base::Error("locate tavik: /proc/self/exe cannot be read");
  return std::move(p->path);
}

// The launchers in `apps`, counted up to the cap: its plain names (a staging
// name is hidden, an older version's bundle a folder).
std::size_t launcher_count(const fs::path& apps) {
  auto names = base::files::list_directory(apps);
  if (!names.ok()) return 0;
  std::size_t n = 0;
  for (const auto& name : *names) {
    if (n > kMaxLaunchers) break;
    if (!name.starts_with('.') && base::files::file_type(apps / name, false) != base::files::FileType::directory) ++n;
  }
  return n;
}

base::Result<fs::path> build_launcher(const fs::path& apps, const fs::path& exe) {
  BASE_ASSIGN_OR_RETURN(fs::path self, running_executable());
  BASE_TRY(base::files::make_dirs(apps, 0700));
  fs::path stage = apps / (".build-" + fresh_id());
  // A link, not a copy: a launcher costs a few bytes, however many names a caller
  // makes up. A hard link keeps the launcher's own path as the process's
  // executable; where none can be made (another file system), a symbolic one.
  if (base::files::current_env().link(self.c_str(), stage.c_str()) != 0) {
    if (auto r = base::files::make_symlink(self, stage); !r) return base::Error("link tavik", std::move(r).error());
  }
  if (base::files::rename_file(stage, exe) != 0) {
    auto e = base::sys_error(errno, "rename {}", stage.string());
    (void)base::files::remove_path(stage);
    return base::Error(fmt::format("create {}", exe.string()), std::move(e));
  }
  // The bundle an older version made for this name has no use on Linux.
  fs::path bundle = apps / (exe.filename().string() + ".app");
  if (base::files::file_type(bundle, false) == base::files::FileType::directory) (void)base::files::remove_tree(bundle);
  return exe;
}

}  // namespace

void mark_hidden_modes() { g_hidden_modes.store(true); }
bool hidden_modes() { return g_hidden_modes.load(); }

base::Result<std::optional<std::string>> validate(std::string_view name) {
  std::string_view t = base::utf8::trim(name);
  std::string lower;
  for (char c : t) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (t.empty() || lower == "tavik") return std::optional<std::string>();
  if (base::utf8::char_count(t) > kMaxAppNameChars)
    return base::make_error("`app_name` is at most {} characters", kMaxAppNameChars);
  bool bad = t.front() == '.' || t.find('/') != std::string_view::npos || t.find(':') != std::string_view::npos;
  for (size_t pos = 0; !bad && pos < t.size();) {
    auto c = base::utf8::decode_at(t, pos);
    if (!c || is_control(*c)) bad = true;
  }
  if (bad) return base::Error("`app_name` cannot start with `.` or contain `/`, `:` or control characters");
  return std::optional<std::string>(std::string(t));
}

std::pair<std::string, std::vector<std::string>> wrap(const std::string& program,
                                                      const std::optional<std::string>& app) {
  if (app) {
    if (auto l = launcher(*app)) return {l->string(), {"__hold", program}};
  }
  return {program, {}};
}

std::optional<fs::path> launcher(const std::string& name) {
  if (!hidden_modes()) return std::nullopt;
  if (const auto& l = brand::get().launcher) return *l;
  std::lock_guard lk(g_build);
  const fs::path apps = config::home() / "apps";
  const fs::path exe = apps / name;
  // Still this executable (an update replaces it): else it is made again.
  auto self = running_executable();
  auto now = base::files::file_info(exe), ours = self.ok() ? base::files::file_info(*self) : now;
  if (self.ok() && now.ok() && ours.ok() && now->dev == ours->dev && now->ino == ours->ino) return exe;
  if (base::files::file_type(exe, false) == base::files::FileType::none && launcher_count(apps) >= kMaxLaunchers) {
    config::daemon_log::write("WARN", "app",
                      fmt::format("app `{}`: no launcher ({} apps have one already); the agent runs as tavik", name,
                                  kMaxLaunchers));
    return std::nullopt;
  }
  auto built = build_launcher(apps, exe);
  if (!built.ok()) {
    config::daemon_log::write("WARN", "app",
                      fmt::format("app `{}`: no launcher ({:#}); the agent runs as tavik", name, built.error()));
    return std::nullopt;
  }
  return *built;
}

}  // namespace runner::app
