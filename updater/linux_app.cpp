#include "updater/linux_app.h"

#include <cstdlib>
#include <filesystem>

#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/home.h"
#include "base/process/find_program.h"
#include "base/process/process.h"

namespace updater {

namespace {

constexpr size_t kMaxEntryBytes = 64 << 10;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string unescape_string(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (char c = v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> desktop_entry_exec(std::string_view text) {
  bool in_entry = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !line.starts_with("Exec")) continue;
    std::string_view rest = trim(line.substr(4));
    if (rest.starts_with('=')) return unescape_string(trim(rest.substr(1)));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') quoted = false;
      else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
        word += exec[++i];
      else word += c;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      // A field code stands for what the launcher passes; opening passes nothing.
      if (exec[++i] == '%') word += '%';
    } else {
      word += c;
    }
  }
  if (quoted) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  std::erase(words, std::string());
  return words;
}

std::vector<std::string> application_dirs() {
  std::vector<std::string> out;
  auto absolute = [](const char* v) { return v && v[0] == '/'; };
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (absolute(data_home)) out.push_back(std::string(data_home) + "/applications");
  else if (auto home = base::user_home()) out.push_back((*home / ".local/share/applications").string());
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string dir(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (absolute(dir.c_str())) out.push_back(dir + "/applications");
  }
  return out;
}

std::optional<LinuxApp> locate_app(const std::string& app_path, const std::string& bundle_id,
                                   const std::vector<std::string>& dirs, std::optional<std::string_view> path_value) {
  std::string entry = app_path;
  if (entry.empty()) {
    if (bundle_id.empty() || bundle_id.find('/') != std::string::npos) return std::nullopt;
    for (const auto& d : dirs) {
      std::string candidate = d + "/" + bundle_id + ".desktop";
      if (base::files::is_file(candidate)) {
        entry = candidate;
        break;
      }
    }
    if (entry.empty()) return std::nullopt;
  }
  LinuxApp app;
  if (entry.ends_with(".desktop")) {
    auto text = base::files::read_stored_file(entry, kMaxEntryBytes);
    if (!text.ok()) return std::nullopt;
    auto exec = desktop_entry_exec(*text);
    auto words = exec ? exec_words(*exec) : std::nullopt;
    if (!words || words->empty()) return std::nullopt;
    auto program = base::process::find_program((*words)[0], path_value);
    if (!program) return std::nullopt;
    app.executable = program->string();
    app.argv = std::move(*words);
    app.argv[0] = app.executable;
  } else {
    if (!entry.starts_with('/') || !base::process::can_run(entry)) return std::nullopt;
    app.executable = entry;
    app.argv = {entry};
  }
  app.package = std::filesystem::path(app.executable).filename().string();
  return app;
}

bool open_app(const LinuxApp& app) {
  if (app.argv.empty()) return false;
  // The app lives on after the updater: a session of its own, nothing of ours (the
  // toolkit's X connection included) beyond the null device; reaped if it ends first.
  base::process::Command cmd(app.executable);
  for (size_t i = 1; i < app.argv.size(); ++i) cmd.arg(app.argv[i]);
  cmd.stdin_from(base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kNull)
      .stderr_to(base::process::Stdio::kNull)
      .new_session();
  return base::process::spawn(cmd).ok();
}

bool is_installer(std::string_view name, const std::vector<std::string>& args, std::string_view package) {
  if (name != kInstallerName || package.empty()) return false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view last = a.substr(a.rfind('/') == std::string_view::npos ? 0 : a.rfind('/') + 1);
    if (last == package) return true;
    if (last.size() > package.size() && last.starts_with(package) &&
        (last[package.size()] == ':' || (last[package.size()] == '_' && last.ends_with(".deb"))))
      return true;
  }
  return false;
}

}  // namespace updater
