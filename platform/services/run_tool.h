#pragma once
// Runs a short-lived tool (systemctl, a downloaded executable's
// --version, the installed host's own commands) and collects what it says,
// bounded in time and output. The child gets standard input from the null
// device or a given text, its two output pipes, and no other descriptor; it
// leads its own process group, which is killed when the time runs out, and it
// is killed when this process ends.
//
// Blocking; any thread. Keeps no state.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::services {

struct ToolRun {
  std::vector<std::string> argv;  // argv[0] is a path or a name looked up in PATH
  std::map<std::string, std::optional<std::string>> env;  // set (value) or remove (none)
  std::optional<std::string> stdin_text;  // none: the null device
  std::chrono::milliseconds timeout{30000};
  std::size_t max_output = 1u << 20;  // per stream; the rest is read and dropped
};

struct ToolResult {
  std::optional<int> code;  // exit status, when it exited
  int signal = 0;           // the signal that ended it
  bool timed_out = false;   // killed because the time ran out
  std::string out, err;
  bool success() const { return code && *code == 0; }
  // "exit status: 1", "signal: 9", "timed out after 30 s".
  std::string describe() const;
};

// Errors: the start failure ("No such file or directory" and the like).
base::Result<ToolResult> run_tool(const ToolRun& run);

}  // namespace platform::services
