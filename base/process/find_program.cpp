#include "base/process/find_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files/env.h"

namespace base::process {

namespace fs = std::filesystem;

bool can_run(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0) return false;
  base::files::UniqueFd fd = base::files::open_file(file, O_RDONLY);
  if (!fd) return true;  // executable but not readable: a binary, say
  char buf[256];
  ssize_t n = base::files::read_some(fd.get(), buf, sizeof buf);
  fd.reset();
  if (n < 3 || buf[0] != '#' || buf[1] != '!') return true;
  std::string_view line(buf + 2, static_cast<size_t>(n - 2));
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  size_t end = 0;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
  std::string interp(line.substr(0, end));
  if (!interp.empty() && interp[0] == '/') {
    struct stat ist {};
    if (::stat(interp.c_str(), &ist) != 0) return false;
  }
  return true;
}

std::vector<fs::path> path_dirs(std::optional<std::string_view> path_value) {
  std::string_view rest = path_value && !path_value->empty() ? *path_value : kDefaultPath;
  std::vector<fs::path> out;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') out.emplace_back(std::string(dir));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<fs::path> find_program(std::string_view name, const std::vector<fs::path>& dirs) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (can_run(p)) return p;
    return std::nullopt;
  }
  for (const auto& dir : dirs) {
    fs::path cand = dir / name;
    if (can_run(cand)) return cand;
  }
  return std::nullopt;
}

std::optional<fs::path> find_program(std::string_view name, std::optional<std::string_view> path_value) {
  return find_program(name, path_dirs(path_value));
}

}  // namespace base::process
