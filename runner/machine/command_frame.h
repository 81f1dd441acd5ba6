#pragma once
// The frame of each command a confined agent runs: the agent's shell is
// replaced by one that enters this frame and then starts the real shell. The
// command, and everything it starts, reads no file the frame hides (the
// agent's credentials and conversations), sees none of the agent's own
// variables, and (in a Landlock domain of its own) can neither trace the
// agent nor read its environment or memory through /proc.
//
// `run` is the whole of a process (`corvane-host __command-frame ...`):
// nothing of the daemon is set up first.
#include <filesystem>
#include <string>
#include <vector>

namespace runner::machine::command_frame {

inline constexpr const char* kMode = "__command-frame";

// The arguments after `kMode`: `--hide PATH`... `--unset NAME`... `-- PROGRAM ARGS...`.
// Runs PROGRAM in the frame; returns only when it cannot (126, a line on stderr).
int run(const std::vector<std::string>& args);

// Whether this kernel can make the frame (Landlock).
bool available();

// The text of a shell script that starts `shell` with its arguments in the
// frame made by `exe`, hiding `hide` and dropping `unset`.
std::string script(const std::filesystem::path& exe, const std::vector<std::filesystem::path>& hide,
                   const std::vector<std::string>& unset, const std::string& shell);

}  // namespace runner::machine::command_frame
