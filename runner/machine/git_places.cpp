#include "runner/machine/git_places.h"

#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "base/files/env.h"
#include "base/files/read_file.h"

namespace runner::machine::places {

namespace fs = std::filesystem;

namespace {

// Most of a configuration read, and most includes followed from one file.
constexpr std::size_t kMaxConfig = 256u << 10;
constexpr int kMaxDepth = 4;

// git's own test for a repository folder: HEAD beside objects and refs (or a
// `commondir` naming where they are).
bool is_git_dir(const fs::path& dir) {
  if (!base::files::is_file(dir / "HEAD")) return false;
  if (base::files::path_exists(dir / "commondir")) return true;
  return base::files::is_dir(dir / "objects") && base::files::is_dir(dir / "refs");
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  s.erase(0, i);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

fs::path expand(const std::string& value, const fs::path& base, const fs::path& home) {
  if (value.starts_with("~/")) return home / value.substr(2);
  fs::path p(value);
  return p.is_absolute() ? p : base / p;
}

// The folder a `.git` file's `gitdir:` line names, relative to the file's folder.
std::optional<fs::path> gitdir_of(const fs::path& file) {
  auto text = base::files::read_file(file, 4096);
  if (!text.ok() || !text->starts_with("gitdir:")) return std::nullopt;
  std::string v = trim(text->substr(7));
  if (auto nl = v.find('\n'); nl != std::string::npos) v = trim(v.substr(0, nl));
  if (v.empty()) return std::nullopt;
  return expand(v, file.parent_path(), {});
}

void refs_of(const fs::path& config, const fs::path& home, int depth, std::vector<fs::path>& out) {
  auto text = base::files::read_file(config, kMaxConfig);
  if (!text.ok()) return;
  std::istringstream in(*text);
  std::string line, section;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      auto end = t.find_first_of(" \"]");
      section = lower(t.substr(1, end == std::string::npos ? std::string::npos : end - 1));
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower(trim(t.substr(0, eq)));
    std::string value = trim(t.substr(eq + 1));
    if (value.empty()) continue;
    bool include = (section == "include" || section == "includeif") && key == "path";
    bool hooks = section == "core" && key == "hookspath";
    if (!include && !hooks) continue;
    fs::path p = expand(value, config.parent_path(), home).lexically_normal();
    out.push_back(p);
    if (include && depth < kMaxDepth) refs_of(p, home, depth + 1, out);
  }
}

}  // namespace

bool in_git_folder(const fs::path& path) {
  for (const auto& part : path)
    if (part == ".git") return true;
  // The names that make a folder git's: written last, they would turn files
  // written before into a repository's configuration.
  if (path.filename() == "HEAD" || path.filename() == "commondir") return true;
  for (fs::path at = path; at.has_relative_path(); at = at.parent_path())
    if (is_git_dir(at)) return true;
  return false;
}

std::vector<fs::path> git_config_refs(const fs::path& config, const fs::path& home) {
  std::vector<fs::path> out;
  refs_of(config, home, 0, out);
  return out;
}

std::vector<fs::path> repository_refs(const fs::path& path, const fs::path& home) {
  std::vector<fs::path> out;
  for (fs::path at = path.parent_path(); at.has_relative_path(); at = at.parent_path()) {
    const fs::path dot = at / ".git";
    const auto type = base::files::file_type(dot, false);
    if (type == base::files::FileType::none) continue;
    std::optional<fs::path> dir = type == base::files::FileType::directory ? std::optional(dot) : gitdir_of(dot);
    if (!dir) return out;
    refs_of(*dir / "config", home, 0, out);
    // A linked work tree's configuration is its common folder's.
    if (auto common = base::files::read_file(*dir / "commondir", 4096); common.ok()) {
      std::string c = trim(*common);
      if (auto nl = c.find('\n'); nl != std::string::npos) c = trim(c.substr(0, nl));
      if (!c.empty()) refs_of(expand(c, *dir, home) / "config", home, 0, out);
    }
    return out;
  }
  return out;
}

}  // namespace runner::machine::places
