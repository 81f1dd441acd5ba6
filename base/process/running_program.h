#pragma once
// Which program a process runs, as /proc says: the path it was started from
// and whether that path still holds it. An upgrade or a self-update that puts
// a new file in place leaves the running process on the old one: the kernel
// then marks the link " (deleted)", or (a hard link moved aside) the path
// names another file.
//
// Reads /proc only; thread-safe.
#include <filesystem>
#include <optional>
#include <string>

namespace base::process {

struct RunningProgram {
  std::filesystem::path path;  // without the kernel's " (deleted)" mark
  bool replaced = false;       // `path` no longer holds the file the process runs
};

// The link text of `{proc_root}/{pid}/exe` read as a program, `exe` being that
// link (its stat gives the running file). A path that really ends in
// " (deleted)" is kept whole.
RunningProgram program_of_link(const std::string& link_text, const std::filesystem::path& exe);

// None when the link cannot be read: another user's process, a kernel thread,
// a process that ended. `pid` 0 is this process.
std::optional<RunningProgram> running_program(int pid, const std::filesystem::path& proc_root = "/proc");

}  // namespace base::process
