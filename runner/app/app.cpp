#include "runner/app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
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
  auto p = base::files::self_executable();
  if (!p) return base::Error("locate tavik", p.error());
  return p;
}

// The launcher bundles in `apps`, counted up to the cap.
std::size_t launcher_count(const fs::path& apps) {
  std::size_t n = 0;
  std::vector<std::string> names;
  if (auto listed = base::files::list_directory(apps)) names = std::move(*listed);
  for (const auto& name : names) {
    if (n > kMaxLaunchers) break;
    if (fs::path(name).extension() == ".app") ++n;
  }
  return n;
}

base::Result<void> write_text(const fs::path& p, std::string_view text) {
  if (auto w = base::files::write_atomic(p, text, 0644); !w.ok())
    return base::sys_error(w.error().error.value(), "write {}", p.string());
  return base::ok();
}

base::Result<fs::path> build_launcher(const fs::path& apps, const std::string& name, const fs::path& bundle) {
  BASE_ASSIGN_OR_RETURN(fs::path self, running_executable());
  fs::path stage = apps / (".build-" + fresh_id());
  auto fail = [&](base::Error e) -> base::Result<fs::path> {
    (void)base::files::remove_tree(stage);
    return e;
  };
  auto made = base::files::make_dirs(stage / "Contents" / "MacOS");
  if (made) made = base::files::make_dirs(stage / "Contents" / "Resources");
  if (!made) return fail(base::sys_error(made.error().os_error(), "create {}", stage.string()));
  // A link, not a copy: a launcher costs a few bytes, however many names a caller
  // makes up. A hard link keeps the launcher's own path as the process's
  // executable; where none can be made (another file system), a symbolic one.
  const fs::path exe = stage / "Contents" / "MacOS" / name;
  auto linked = base::files::make_hard_link(self, exe);
  if (!linked) linked = base::files::make_symlink(self, exe);
  if (!linked)
    return fail(base::Error("link tavik", base::sys_error(linked.error().os_error(), "link {}", self.string())));
  if (auto r = write_text(stage / "Contents" / "Info.plist", info_plist(name)); !r) return fail(r.error());
  if (auto r = write_text(stage / "Contents" / "Resources" / "tavik-launcher", kLauncherVersion); !r)
    return fail(r.error());
  // Nothing signs the launcher: Linux checks no signature before running it.
  if (base::files::file_type(bundle, false) != base::files::FileType::none) {
    fs::path old = apps / (".old-" + fresh_id());
    if (base::files::rename_file(bundle, old) == 0) (void)base::files::remove_tree(old);
  }
  if (base::files::rename_file(stage, bundle) != 0) {
    const int err = errno;
    return fail(base::Error(fmt::format("create {}", bundle.string()), base::sys_error(err, "rename")));
  }
  return bundle / "Contents" / "MacOS" / name;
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
  const fs::path bundle = apps / (name + ".app");
  const fs::path exe = bundle / "Contents" / "MacOS" / name;
  auto self = running_executable();
  // Still this executable (an update replaces it): else it is made again.
  if (self.ok() && base::files::same_file(exe, *self)) {
    auto marker = base::files::read_file(bundle / "Contents" / "Resources" / "tavik-launcher", 64);
    if (marker.ok() && base::utf8::trim(*marker) == kLauncherVersion) return exe;
  }
  if (base::files::file_type(bundle, false) == base::files::FileType::none && launcher_count(apps) >= kMaxLaunchers) {
    config::daemon_log::write("WARN", "app",
                      fmt::format("app `{}`: no launcher ({} apps have one already); the agent runs as tavik", name,
                                  kMaxLaunchers));
    return std::nullopt;
  }
  auto built = build_launcher(apps, name, bundle);
  if (!built.ok()) {
    config::daemon_log::write("WARN", "app",
                      fmt::format("app `{}`: no launcher ({:#}); the agent runs as tavik", name, built.error()));
    return std::nullopt;
  }
  return *built;
}

std::string bundle_id(std::string_view name) {
  std::string slug;
  bool ascii = true;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!slug.empty()) slug += '-';
    slug += piece;
    piece.clear();
  };
  for (size_t pos = 0; pos < name.size();) {
    size_t at = pos;
    auto c = base::utf8::decode_at(name, pos);
    if (!c) {
      pos = at + 1;
      ascii = false;
      flush();
      continue;
    }
    if (*c >= 0x80) ascii = false;
    if (*c < 0x80 && std::isalnum(static_cast<unsigned char>(*c)))
      piece += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    else
      flush();
  }
  flush();
  std::string prefix(kLauncherIdPrefix);
  if (!slug.empty() && ascii) return prefix + "." + slug;
  auto digest = base::crypto::sha256(name);
  std::string h = base::crypto::to_hex(digest.data(), 6);
  if (!slug.empty()) return prefix + "." + slug + "-" + h;
  return prefix + ".x" + h;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string info_plist(std::string_view name) {
  std::string n = xml_escape(name);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>CFBundleExecutable</key><string>{0}</string>\n"
      "  <key>CFBundleIdentifier</key><string>{1}</string>\n"
      "  <key>CFBundleName</key><string>{0}</string>\n"
      "  <key>CFBundleDisplayName</key><string>{0}</string>\n"
      "  <key>CFBundlePackageType</key><string>APPL</string>\n"
      "  <key>CFBundleShortVersionString</key><string>{2}</string>\n"
      "  <key>CFBundleVersion</key><string>{2}</string>\n"
      "  <key>LSUIElement</key><true/>\n"
      "</dict>\n"
      "</plist>\n",
      n, xml_escape(bundle_id(name)), kLauncherVersion);
}

}  // namespace runner::app
