#include "base/process/running_program.h"

#include "base/files/env.h"

namespace base::process {

namespace fs = std::filesystem;

RunningProgram program_of_link(const std::string& link_text, const fs::path& exe) {
  constexpr std::string_view kDeleted = " (deleted)";
  RunningProgram out{fs::path(link_text), false};
  bool marked = link_text.ends_with(kDeleted);
  if (marked && !files::path_exists(out.path))
    out.path = fs::path(link_text.substr(0, link_text.size() - kDeleted.size()));
  // The running file against what the path names now: a mark alone is not
  // trusted, nor its absence (a file moved aside under a new name keeps none).
  auto running = files::file_info(exe);
  auto on_disk = files::file_info(out.path);
  if (!running.ok() || !on_disk.ok())
    out.replaced = marked || !on_disk.ok();
  else
    out.replaced = running->dev != on_disk->dev || running->ino != on_disk->ino;
  return out;
}

std::optional<RunningProgram> running_program(int pid, const fs::path& proc_root) {
  fs::path exe = proc_root / (pid == 0 ? std::string("self") : std::to_string(pid)) / "exe";
  auto text = files::read_link(exe);
  if (!text.ok() || text->empty()) return std::nullopt;
  return program_of_link(text->string(), exe);
}

}  // namespace base::process
